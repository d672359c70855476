// A local object-storage emulator on loopback: serves buckets from a folder,
// checks version-4 signatures, and injects faults on request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace oss_emulator {

struct EmulatorOptions {
  std::string rootDir;  // each subfolder is a bucket; files below it are objects
  std::string accessKeyId = "LTAI5tEmulatorAccessKey1";     // 24 bytes
  std::string accessKeySecret = "EmulatorSecretKey0123456789abc";  // 30 bytes
  std::string region = "cn-hangzhou";
  std::string host = "127.0.0.1";  // loopback only
  int port = 0;                    // 0: the OS picks one
  bool allowUnsigned = false;      // let unsigned requests through (benchmark peers only)
  // Hash every object in the background after start, so that the first request
  // for a large object does not wait for its checksum (the standalone program).
  bool warmUp = false;
  // When set, start() opens this file for appending (creating it) and every
  // answered request adds one line to it, written at once (format: README).
  std::string accessLogPath;
};

// Faults, switched per key at run time. Error answers (errorStatus) also apply
// to listings whose prefix equals `key`; the other kinds shape object answers only.
struct Fault {
  std::string key;  // object key the fault applies to
  // Drop the connection after this many body bytes of each matching GET (-1: off).
  int64_t dropAfterBytes = -1;
  int dropCount = 1;  // how many responses to drop before behaving again
  // Answer this status (e.g. 503) for the next `errorCount` requests of the key.
  int errorStatus = 0;
  int errorCount = 0;
  bool flipByte = false;      // flip one body byte while sending the true CRC header
  int flipCount = -1;         // how many GET bodies to corrupt (-1: every one)
  bool omitCrc = false;       // leave out x-oss-hash-crc64ecma
  // Send this text, byte for byte, as the x-oss-hash-crc64ecma value of HEAD
  // and GET answers instead of the true CRC (nullopt: off; omitCrc wins).
  // Nothing is checked: CR or LF in it break the header block as a hostile
  // server's would.
  std::optional<std::string> crcHeaderOverride;
  int64_t throttleBytesPerSecond = 0;  // 0: full speed
  // The pace applies from this body byte on; the bytes before it go at full
  // speed (a fast start, then a crawl).
  int64_t throttleAfterBytes = 0;
  int throttleCount = -1;  // how many GET bodies to pace (-1: every one)
  // Send Content-MD5 (Base64 of the MD5 of the whole object) with HEAD and
  // GET answers; with omitCrc the MD5 is then the only checksum.
  bool sendContentMd5 = false;
  // Send this text, byte for byte, as the Content-MD5 value instead (nullopt: off).
  std::optional<std::string> contentMd5Override;
  // Wait this long before answering each HEAD or GET of the key, as a far
  // server's round trip would (0: off).
  int answerDelayMs = 0;
  // Replace the object's content (new ETag) after this many body bytes were sent (-1: off).
  int64_t replaceAfterBytes = -1;
  std::string replacement;    // the new content
  bool ignoreRange = false;   // answer ranged GETs with 200 and the whole object
  // Ranged GETs keep the Content-Range asked for, but their Content-Length
  // and body fall this many bytes short of it (0: off).
  int64_t shortenRangedBodyBy = 0;
  // Ranged GETs state a total this many bytes above the object's size in
  // their Content-Range; headers, length and body stay true (0: off).
  int64_t overstateRangeTotalBy = 0;
  // The next kinds also shape listings whose prefix equals `key`.
  // Send "Content-Encoding: <this>" with HEAD, GET and listing answers; the
  // body stays as it is, not encoded (empty: off).
  std::string contentEncoding;
  // Add this many headers "x-oss-meta-pad-<n>", each with a value of
  // padHeaderBytes bytes, to HEAD, GET and listing answers (0: off).
  int padHeaderCount = 0;
  int64_t padHeaderBytes = 1;
  // Listing pages and error documents carry this many blanks before their
  // closing tag: still a valid document, sent in pieces and never held
  // whole (0: off).
  int64_t padXmlBytes = 0;
};

struct LoggedRequest {
  std::string method;
  std::string bucket;
  std::string key;    // decoded
  std::string query;  // raw query string
  std::string range;  // Range header, if any
  int status = 0;
  std::string requestId;  // the x-oss-request-id answered
  std::vector<std::pair<std::string, std::string>> headers;  // request headers as received
};

// Thread safety: every method may be called from any thread while requests are
// served; start() and stop() from one thread at a time.
class Emulator {
 public:
  explicit Emulator(EmulatorOptions options);
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Starts serving on a background thread; returns false when it cannot bind,
  // when the host is not a loopback address or when the access log cannot be
  // opened (lastError() tells why).
  bool start();
  std::string lastError() const;
  void stop();
  int port() const;
  // "127.0.0.1:<port>", for VARNOK_OSS_ENDPOINT.
  std::string endpoint() const;

  // Creates or replaces an object (folders made as needed). A key ending in "/"
  // is a folder marker, stored as the file ".folder-marker" in that folder.
  // The new content is written beside the target and renamed over it, so GETs
  // already running keep sending the old content. Returns false when the key
  // cannot be stored (segments "", ".", ".." or ".folder-marker", or a file
  // standing where a folder must go).
  bool putObject(const std::string& bucket, const std::string& key, const std::string& content);
  // The file that holds `key` (it may not exist), as UTF-8 text with the
  // system's separators, or "" when the key cannot be stored on disk.
  std::string objectPath(const std::string& bucket, const std::string& key) const;
  // The storage class `key` of `bucket` is listed and served with
  // ("Standard" until set; setting "Standard" again forgets the key). An
  // object of class Archive, ColdArchive or DeepColdArchive answers GET with
  // 403 InvalidObjectState unless `restored`; HEAD and listings answer as for
  // any object, and a restored object keeps its class. The class belongs to
  // the key: it stays across putObject() and clearFaults().
  void setStorageClass(const std::string& bucket, const std::string& key,
                       const std::string& storageClass, bool restored = false);
  // Replaces any fault set earlier for the same key.
  void setFault(const Fault& fault);
  void clearFaults();
  // Makes listing page N (1-based) of every listing fail with 500 (0: off),
  // `count` times (-1: until switched off).
  void failListingPage(int page, int count = -1);
  // Answers the next `count` listing requests, whatever their page, with
  // 503 SlowDown, as a service that throttles does (0: off).
  void slowDownListings(int count);
  // Answers listings of `bucket` whose prefix parameter equals `prefix` with
  // these bodies verbatim (200, application/xml), for tests of hostile
  // listings. The other parameters are still checked but shape nothing.
  // Page 1 answers the request without a continuation token, page N the token
  // "N" (so page N-1 names N as its NextContinuationToken); any other token
  // gets 400 InvalidArgument. failListingPage and an errorStatus fault on the
  // prefix still apply. Empty `xmlPages` removes the override; clearFaults()
  // removes every override.
  void setListingOverride(const std::string& bucket, const std::string& prefix,
                          std::vector<std::string> xmlPages);

  // Every request answered so far, in order of arrival (thread-safe copy).
  std::vector<LoggedRequest> requests() const;
  void clearRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace oss_emulator
