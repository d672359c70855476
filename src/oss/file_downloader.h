// The resumable, verified multipart file downloader.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "base/retry.h"
#include "oss/flight_control.h"
#include "oss/part_layout.h"

namespace varnok::platform {
class FileSystem;
}

namespace varnok::oss {

class Client;

struct FileDownloaderOptions {
  // Objects up to this size are fetched in one request; larger ones in parts
  // (fetchesInParts) of at most this size (see partSizeFor), or of the size
  // their record gives.
  int64_t partSize = kPartSize;  // bytes
  // The most parts fetched at once: a download starts with up to
  // kStartInFlight and keeps as many in flight as the link needs
  // (FlightGauge), up to this.
  int parallel = kStartInFlight;
  // A multipart download keeps a resume record beside its temporary file
  // (checkpointPathFor) and a later call continues from it; off, it starts
  // over every time and writes no record.
  bool resumable = false;
  // CRC-64 of the data compared with the service's value (when it sends one),
  // and parts and prefixes restored from a record re-read and checked before
  // they count.
  bool verifyData = true;
  bool useTempFile = true;      // write through a temporary file, rename when verified
  // Bytes a transfer gathers before writing them; progress is reported per
  // write. 0: 1 MiB.
  size_t writeBuffer = 0;
  // Bytes a part in flight grows by before the record names its new prefix,
  // so that an interruption costs at most about this much (plus the write
  // buffer) per part in flight. A call that fails or is cancelled records
  // every prefix as it stands. 0: 2 MiB.
  int64_t prefixStep = 0;
  // When set, told of every failed request of an object fetched in one
  // request: the gauge of the caller that keeps several such objects in
  // flight. Not owned; must outlive the downloader's calls.
  FlightGauge* singleFlight = nullptr;
};

// (increment, transferred, total), all in bytes. Never called twice at once.
using ProgressFn = std::function<void(int64_t increment, int64_t transferred, int64_t total)>;

// The finished, verified file of a download as it is about to be renamed
// into place (a rename keeps its size and modification time).
struct PlacedFile {
  int64_t size = 0;      // bytes
  int64_t modified = 0;  // nanoseconds since 1970 (UTC)
  std::string etag;      // of the version, with its quotes
  uint64_t crc64 = 0;    // of its bytes
};

struct DownloadRequest {
  std::string bucket;
  std::string key;
  ProgressFn progress;  // may be empty
  // The size the listing reported, when known. An object that fits in one part
  // is then fetched with one plain GET and no metadata request.
  std::optional<int64_t> sizeHint;
  // The temporary file: a path that belongs to the program (the caller has
  // made sure no object of its own is stored there). Empty: the destination
  // made absolute with ".temp" appended. Its record is the same path with
  // ".vvcp" appended (checkpointPathFor).
  std::string workPath;
  // Called once the file is complete and verified, just before it is renamed
  // into place (the rename may still fail), on the calling thread. Not called
  // when the file's stamp cannot be taken. May be empty.
  std::function<void(const PlacedFile&)> beforePlacing = nullptr;
};

struct DownloadResult {
  int64_t written = 0;  // bytes written by this call
  std::string etag;     // of the version now in place, with its quotes
  uint64_t crc64 = 0;   // CRC-64 of the bytes now in place
};

// Thread safety: one downloadFile call at a time per downloader.
class FileDownloader {
 public:
  // GETs of one part, or of an object fetched in one request, per round of a
  // downloadFile call: 4 requests, pauses of 200, 400 and 800 ms (each
  // shortened by up to half at random), through the client's sleeper.
  // Retries, one owner per level: the client retries a HEAD
  // (Client::kRequestRetry); this downloader owns every GET and retries it
  // (this policy), each re-request continuing from the byte where the
  // previous one stopped; the caller (the download task) owns the attempts at
  // a whole file. Worst case of GET requests for one part: 4 per downloadFile
  // call, doubled when the object is replaced during the call (the one
  // start-over), times the caller's attempts at the file (5 in the download
  // task): 20, or 40 when the object is replaced under every attempt.
  static constexpr RetryPolicy kPartRetry{4, std::chrono::milliseconds(200), true};

  // Every file operation goes through `fileSystem`. Both `client` and
  // `fileSystem` must outlive the downloader.
  FileDownloader(const Client& client, platform::FileSystem& fileSystem,
                 FileDownloaderOptions options);
  ~FileDownloader();
  FileDownloader(const FileDownloader&) = delete;
  FileDownloader& operator=(const FileDownloader&) = delete;

  // Downloads one object to `destination`, which stays untouched until the
  // object is complete and verified (a checksum or size that does not match
  // fails as Corrupt). On failure the temporary file and its record stay for a
  // later call to resume, unless they could only repeat the failure; the error
  // text contains its cause, and its kind is the cause's (Transient for a
  // connection that kept failing, LocalIO for the file system, ...). Returns
  // the cancellation error unchanged when `ctx` is cancelled. Progress
  // reports come one at a time, under a lock the workers share: the callback
  // must be quick and must not call back into the downloader.
  [[nodiscard]] Result<DownloadResult> downloadFile(const CancelContext& ctx,
                                                    const DownloadRequest& request,
                                                    const std::string& destination);

 private:
  const Client& client_;
  platform::FileSystem& fs_;
  FileDownloaderOptions options_;
  // The parts in flight: one gauge for all multipart calls of the downloader,
  // so that the next big object begins where the last one got to.
  std::unique_ptr<FlightGauge> partFlight_;
};

}  // namespace varnok::oss
