// What the emulator's parts share: the state behind Emulator (Impl), the
// object store's cache and key mapping, and small text and time helpers.
// Internal to the emulator library; tests use emulator.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "oss_emulator/emulator.h"
#include "oss_emulator/http_server.h"
#include "oss_emulator/os_shim.h"

namespace oss_emulator {

namespace fs = std::filesystem;

inline constexpr size_t kMaxKeyBytes = 1023;

using Headers = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------- text and time helpers (helpers.cpp)

bool equalsIgnoreCase(std::string_view a, std::string_view b);
std::string_view trim(std::string_view s);
// A non-negative decimal of at most 18 digits, without sign; nullopt otherwise.
std::optional<int64_t> parseDecimal(std::string_view s);
std::string hexUpper(uint64_t v, int digits);
std::string xmlEscape(std::string_view s);
// `urlSafe`: the URL alphabet ("-", "_") without padding.
std::string base64Encode(std::string_view in, bool urlSafe);

int64_t nowSeconds();
// RFC 1123, as in Date and Last-Modified.
std::string httpDate(int64_t t);
std::string isoDate(int64_t t);
// `text` read as UTC with `format`, in strptime's notation but only %a, %b,
// %d, %m, %Y, %H, %M and %S; nullopt unless all of it matches.
std::optional<int64_t> parseTime(const std::string& text, const char* format);

// A path from UTF-8 text, and a path as UTF-8 text with "/" between its parts
// (on Windows a narrow path goes through the ANSI code page instead).
fs::path pathFromUtf8(std::string_view text);
std::string utf8Path(const fs::path& path);

// ---------------------------------------------------------------- objects on disk (object_store.cpp)

// Bucket names as the service accepts them, except that short names are
// allowed too (handy in tests): lower-case letters, digits and "-", starting
// and ending with a letter or digit, at most 63 characters.
bool validBucketName(std::string_view name);

struct StatSig {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, mtimeNs = 0, ctimeNs = 0;
  bool operator==(const StatSig&) const = default;
};

struct ObjectMeta {
  int64_t size = 0;
  int64_t mtime = 0;  // Unix seconds
  uint64_t crc = 0;
  std::string etag;  // with the quotes
};

// Checksums of object files, recomputed whenever a file's identity, size or
// times change. Thread-safe; one computation per file at a time.
class MetaCache {
 public:
  // Metadata of the open regular file `file` (stat `st`) at `path`.
  std::optional<ObjectMeta> get(const std::string& path, os::NativeFile file, const os::FileStat& st,
                                const std::atomic<bool>* stop = nullptr);
  // The metadata known for `path` while its stat still is `st`; nullopt when
  // it must be computed (by get) first. Lets a listing skip opening every file.
  std::optional<ObjectMeta> known(const std::string& path, const os::FileStat& st);

  // Records the checksum of content just written (saves reading it back).
  void put(const std::string& path, const os::FileStat& st, uint64_t crc);

 private:
  struct Slot {
    std::mutex mutex;
    bool valid = false;  // guarded by mutex
    StatSig sig;         // guarded by mutex
    ObjectMeta meta;     // guarded by mutex
  };

  std::shared_ptr<Slot> slotFor(const std::string& path);

  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Slot>> slots_;  // guarded by mutex_
};

// The file that holds `key` below `bucketDir`; nullopt when the key cannot be
// stored on disk.
std::optional<fs::path> keyPath(const fs::path& bucketDir, std::string_view key);
// The same file relative to the bucket's folder, "/"-separated.
std::optional<std::string> keyRelativePath(std::string_view key);

// Every key in the bucket that starts with `prefix`, in byte order. The walk
// starts at the deepest folder the prefix names, so listing a small folder of a
// large bucket stays cheap.
std::vector<std::string> collectKeys(const fs::path& bucketDir, const std::string& prefix);

// Sorted key lists of recent listings, so that the pages after the first of a
// long listing do not walk and sort the folder again (at 100,000 keys a walk
// costs about as much as serving a thousand pages from the list). A listing's
// first page (no continuation token) always walks afresh, so files changed on
// disk between listings are seen; a write through the emulator drops every
// list. Pages of one listing may miss files changed behind the emulator's back
// after its first page, as the service promises nothing about objects written
// during a listing. Thread-safe.
class KeyListCache {
 public:
  using Keys = std::shared_ptr<const std::vector<std::string>>;

  // collectKeys(bucketDir, prefix), from the cache unless `fresh`.
  Keys get(const fs::path& bucketDir, const std::string& prefix, bool fresh);
  // Called after every write through the emulator.
  void invalidate();

 private:
  // Lists kept at once; each listing in flight needs one.
  static constexpr size_t kMaxEntries = 16;
  struct Entry {
    std::string bucketDir;
    std::string prefix;
    uint64_t generation = 0;  // of the cache when the walk began
    Keys keys;
  };

  std::mutex mutex_;
  uint64_t generation_ = 0;     // guarded by mutex_; counts invalidate()
  std::vector<Entry> entries_;  // guarded by mutex_; least recently used first
};

// Writes `content` beside `target` and renames it over the target.
bool writeAtomically(const fs::path& target, std::string_view content, os::FileStat* st);

// ---------------------------------------------------------------- replies (replies.cpp)

// One line of the access log, with its line feed: method, status, Range header
// ("-" without one) and the target (the decoded key, or "?" and the raw query
// when the request names no key), separated by blanks. Bytes that could break
// the line apart (blanks, control bytes, bytes from 0x7F) are written %XX, and
// so are "%" and "?" in the key and "%" in the method and range (a range of
// "-" itself is written "%2D").
std::string accessLogLine(const LoggedRequest& entry);

// The error code the service uses for a status, for injected errors.
std::string codeForStatus(int status);

// The header lines (each ending in CRLF) that `fault` adds to the answers it
// shapes: its Content-Encoding and padding headers.
std::string faultHeaders(const Fault& fault);

struct ErrorReply {
  int status = 0;
  std::string code;
  std::string message;
  Headers extra;  // further XML elements
};

// ---------------------------------------------------------------- the emulator

// Request routing and the public API are in emulator.cpp; each other part
// defines its own members in its own file.
struct Emulator::Impl {
  explicit Impl(EmulatorOptions o);

  EmulatorOptions options;
  fs::path root;
  HttpServer server;
  MetaCache cache;
  KeyListCache keyLists;
  uint64_t requestIdSeed = 0;
  std::atomic<uint64_t> requestCounter{0};
  std::string lastError;
  bool running = false;

  std::atomic<bool> warmStop{false};
  std::jthread warmThread;

  mutable std::mutex faultMutex;
  std::map<std::string, Fault> faults;  // guarded by faultMutex
  int failPage = 0;                     // guarded by faultMutex
  int failPageCount = -1;               // guarded by faultMutex
  int slowDownCount = 0;                // guarded by faultMutex
  // Verbatim listing pages by (bucket, prefix); guarded by faultMutex.
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> listingOverrides;

  // Objects of a storage class other than Standard, by (bucket, key).
  struct StorageState {
    std::string storageClass;
    bool restored = false;
  };
  mutable std::mutex classMutex;
  std::map<std::pair<std::string, std::string>, StorageState> storageClasses;  // guarded by classMutex
  // The state of `key` in `bucket`: Standard unless set.
  StorageState storageOf(const std::string& bucket, const std::string& key) const;

  // The signing key of the day in keyDay ("YYYYMMDD"): the day and the
  // region are all it depends on, so it is derived once a day, not per request.
  std::mutex keyMutex;
  std::string keyDay;      // guarded by keyMutex
  std::string signingKey;  // guarded by keyMutex

  mutable std::mutex logMutex;
  std::vector<LoggedRequest> log;  // guarded by logMutex
  // The access log file, open while options.accessLogPath is set and the
  // emulator has started; written under logMutex so its lines keep the
  // order of `log`.
  std::unique_ptr<os::File> accessLog;

  // What one request is about, filled in as the handler learns it.
  struct Exchange {
    const HttpRequest* req = nullptr;
    HttpConnection* conn = nullptr;
    std::string requestId;
    std::string bucket;
    std::string key;
    std::string rawQuery;
    Headers query;
    bool head = false;
    bool logged = false;
    LoggedRequest entry;
  };

  // emulator.cpp
  void handle(const HttpRequest& req, HttpConnection& conn);
  // authorization.cpp: false when an error reply went out.
  bool authorize(Exchange& ex);
  // listing.cpp
  void serveBucketList(Exchange& ex);
  void serveListing(Exchange& ex, const fs::path& bucketDir);
  // object_reads.cpp
  void serveObject(Exchange& ex, const fs::path& bucketDir);
  // The pace `throttle` (bytes per second, 0: none) applies from body byte
  // `throttleFrom` on.
  bool sendBody(Exchange& ex, os::NativeFile file, const fs::path& path, int64_t offset, int64_t length,
                int64_t dropAt, int64_t flipAt, int64_t replaceAt, const std::string& replacement,
                int64_t throttle, int64_t throttleFrom);
  // object_store.cpp
  void replaceObject(const fs::path& path, const std::string& content);
  void warmUpAll();

  // replies.cpp
  std::string newRequestId();
  void record(Exchange& ex, int status);
  // Appends "# sent <bytes> <its request's line>" to the access log once an
  // object body ended, completely or not.
  void logSent(const Exchange& ex, int64_t bytes);
  // Writes `line` to the open access log; the caller holds logMutex.
  void appendToAccessLog(const std::string& line);
  std::string headBlock(const Exchange& ex, int status, int64_t contentLength) const;
  // `shape`, when given, adds its headers and blanks (faultHeaders, padXmlBytes).
  void sendError(Exchange& ex, const ErrorReply& e, const Fault* shape = nullptr);
  // A 200 answer with an XML body (headers only for HEAD).
  void sendXml(Exchange& ex, const std::string& xml, const Fault* shape = nullptr);
  // Sends `xml` as the body of an answer whose head (status line and headers,
  // without the blank line) is given, with `padBytes` blanks before its
  // closing tag, streamed in pieces.
  void sendDocument(Exchange& ex, std::string head, const std::string& xml, int64_t padBytes);
};

}  // namespace oss_emulator
