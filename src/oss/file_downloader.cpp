#include "oss/file_downloader.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "oss/checkpoint.h"
#include "oss/client.h"
#include "oss/crc64.h"
#include "platform/filesystem.h"

namespace varnok::oss {
namespace {

constexpr int64_t kDefaultPartSize = 31457280;
// Bytes read at once when a restored part is verified against its record.
constexpr size_t kVerifyChunk = 1 << 20;

std::string crcText(uint64_t value) { return std::to_string(value); }

std::string describeMeta(const ObjectMeta& meta) {
  return "ETag " + meta.etag + ", " + std::to_string(meta.size) + " bytes";
}

// A checksum that exists but cannot be read cannot vouch for any bytes: the
// download fails as it would for a mismatch, rather than passing unchecked.
std::unexpected<Error> crcUnreadable(const std::string& key) {
  return fail("oss: " + key + ": the service's CRC-64 header is not a decimal number",
              ErrorKind::Corrupt);
}

std::unexpected<Error> crcMismatch(const std::string& key, uint64_t computed, uint64_t service) {
  return fail("oss: CRC-64 mismatch for " + key + ": crc64 of the downloaded data " +
                  crcText(computed) + ", the service reports " + crcText(service),
              ErrorKind::Corrupt);
}

// Bytes of the object still to fetch into one stretch of the file.
struct Span {
  int64_t index = -1;          // part number; -1 for an object fetched in one request
  int64_t start = 0;           // first byte of the stretch
  int64_t pos = 0;             // next byte to write
  std::optional<int64_t> end;  // exclusive; unknown before a one-request object's first answer
  uint64_t crc = 0;            // of the bytes [start, pos)
};

// Delivers progress reports one at a time, with the running total of the call.
// Bytes count once they are written, as they arrive on any of the parts in
// flight; a re-request continues from the first byte not yet written, so no
// byte counts twice.
class ProgressReporter {
 public:
  explicit ProgressReporter(const ProgressFn& fn) : fn_(fn) {}

  // Starts a count over an object of `total` bytes with `restored` bytes
  // already present; reports those once when there are any.
  void begin(int64_t restored, int64_t total) {
    std::scoped_lock lock(mu_);
    total_ = total;
    transferred_ = restored;
    if (restored > 0 && fn_) fn_(restored, transferred_, total_);
  }

  // The size the service answered with, when it differs from the one expected.
  void setTotal(int64_t total) {
    std::scoped_lock lock(mu_);
    total_ = total;
  }

  // Reports `bytes` bytes just written.
  void add(int64_t bytes) {
    // Held while calling so that two workers never run the callback at once;
    // the callback must not call back into the downloader.
    std::scoped_lock lock(mu_);
    transferred_ += bytes;
    if (fn_) fn_(bytes, transferred_, total_);
  }

 private:
  const ProgressFn& fn_;
  std::mutex mu_;
  int64_t total_ = 0;        // guarded by mu_
  int64_t transferred_ = 0;  // guarded by mu_
};

// One downloadFile call: its paths, its progress and the rounds of a multipart
// download.
class Download {
 public:
  Download(const Client& client, const DownloaderOptions& options, const CancelContext& ctx,
           const DownloadRequest& request)
      : client_(client), options_(options), ctx_(ctx), request_(request),
        fs_(options.fileSystem != nullptr ? *options.fileSystem : platform::defaultFileSystem()),
        progress_(request.progress) {}

  Result<DownloadResult> run(const std::string& destination);

 private:
  enum class Outcome { Done, Changed };

  Result<Outcome> single();
  Result<Outcome> multipart(const ObjectMeta& meta);
  // The temporary file of a multipart download, with the parts a matching
  // record lists and its bytes confirm; a fresh empty file when there are none.
  struct WorkFile {
    std::unique_ptr<platform::RandomAccessFile> file;
    std::map<int64_t, uint64_t> parts;
  };
  Result<WorkFile> openWorkFile(const ObjectMeta& meta);
  Result<std::unique_ptr<platform::RandomAccessFile>> createWorkFile();
  Result<void> verifyParts(const ObjectMeta& meta, platform::RandomAccessFile& file,
                           std::map<int64_t, uint64_t>& parts);
  Result<Outcome> attempt();
  Result<void> fetch(Span& span, std::optional<ObjectMeta>& version,
                     platform::RandomAccessFile& file, const CancelContext& stop, bool& changed);
  // `file` is still open when its bytes have not been flushed to disk yet.
  Result<DownloadResult> finish(std::unique_ptr<platform::RandomAccessFile> file);
  void discardWork();
  Error notCancelled(const Error& err) const {
    return ctx_.cancelled() ? cancelledError() : err;
  }

  int64_t partSize() const { return options_.partSize > 0 ? options_.partSize : kDefaultPartSize; }
  bool checkpointing() const { return !options_.checkpointDir.empty(); }

  const Client& client_;
  const DownloaderOptions& options_;
  const CancelContext& ctx_;
  const DownloadRequest& request_;
  platform::FileSystem& fs_;
  ProgressReporter progress_;
  std::string destination_;  // absolute
  std::string workPath_;     // the temporary file, or the destination without one
  std::string recordPath_;
  int64_t written_ = 0;  // bytes of the final content written by this call
};

Result<DownloadResult> Download::run(const std::string& destination) {
  auto absolute = fs_.absolutePath(destination);
  if (!absolute) return fail(absolute.error());
  destination_ = *absolute;
  if (!options_.useTempFile) {
    workPath_ = destination_;
  } else if (request_.workPath.empty()) {
    workPath_ = destination_ + ".temp";
  } else {
    auto work = fs_.absolutePath(request_.workPath);
    if (!work) return fail(work.error());
    workPath_ = *work;
  }
  // The record lives beside the temporary file rather than in the checkpoint
  // folder: the download task removes that folder (and everything in it) on
  // every way out, and a record must outlive it to let a later run resume.
  recordPath_ = checkpointPathFor(workPath_);
  if (ctx_.cancelled()) return fail(cancelledError());
  // The rename at the end could never put the file in place: fail before a
  // single byte is fetched.
  auto standing = fs_.pathKind(destination_);
  if (!standing) return fail(standing.error());
  if (*standing == platform::PathKind::Folder) {
    return fail(destination_ + ": a folder stands where the file must be stored",
                ErrorKind::LocalIO);
  }

  for (int round = 0; round < 2; ++round) {
    Result<Outcome> outcome = attempt();
    if (!outcome) {
      // A temporary file without its record holds nothing a later call could
      // resume: it would only lie about as an empty or partial file. After an
      // interrupt it stays, as every work file does then.
      auto record = fs_.pathKind(recordPath_);
      if (options_.useTempFile && !isCancelled(outcome.error()) && record &&
          *record == platform::PathKind::None) {
        (void)fs_.removeFile(workPath_);
      }
      return fail(outcome.error());
    }
    if (*outcome == Outcome::Done) return finish(nullptr);
    // The object was replaced while we read it. Bytes of two versions must
    // never meet in one file, so everything written so far goes, and the
    // download starts over once against the new version.
    discardWork();
    written_ = 0;
  }
  return fail("oss: object " + request_.key + " changed during download, again after a restart",
              ErrorKind::PreconditionFailed);
}

Result<Download::Outcome> Download::attempt() {
  // A size known from the listing saves the metadata request for the many
  // small objects; the response itself then tells the real size.
  if (request_.sizeHint && *request_.sizeHint <= partSize()) {
    progress_.begin(0, *request_.sizeHint);
    return single();
  }
  auto meta = client_.headObject(request_.bucket, request_.key, ctx_);
  if (!meta) return fail(notCancelled(meta.error()));
  if (meta->size <= partSize()) {
    progress_.begin(0, meta->size);
    return single();
  }
  return multipart(*meta);
}

// A new empty temporary file. Whatever stands at its path is the program's own
// (the caller chose the path so): a leftover file, or a link someone planted,
// which goes rather than being written through.
Result<std::unique_ptr<platform::RandomAccessFile>> Download::createWorkFile() {
  if (options_.useTempFile) {
    if (auto removed = fs_.removeFile(workPath_); !removed) return fail(removed.error());
    return fs_.createNewFile(workPath_);
  }
  // Without a temporary file the destination itself is written: a link there
  // is replaced as well.
  auto kind = fs_.pathKind(workPath_);
  if (!kind) return fail(kind.error());
  if (*kind == platform::PathKind::File) {
    auto opened = fs_.openExistingFile(workPath_);
    if (!opened) return fail(opened.error());
    if (auto cut = (*opened)->truncate(0); !cut) return fail(cut.error());
    return opened;
  }
  if (*kind != platform::PathKind::None) {
    if (auto removed = fs_.removeFile(workPath_); !removed) return fail(removed.error());
  }
  return fs_.createNewFile(workPath_);
}

// The whole object in one plain GET, written from offset 0 with a running
// CRC; a broken answer is continued from where it broke.
Result<Download::Outcome> Download::single() {
  // A record left by an earlier multipart attempt no longer describes the
  // file we are about to rewrite from its start.
  (void)fs_.removeFile(recordPath_);
  auto opened = createWorkFile();
  if (!opened) return fail(opened.error());
  auto& file = **opened;

  Span span;
  std::optional<ObjectMeta> version;
  bool changed = false;
  auto fetched = fetch(span, version, file, ctx_, changed);
  if (changed) return Outcome::Changed;
  if (!fetched) return fail(fetched.error());

  if (options_.verifyData && (version->crc64Unreadable ||
                              (version->crc64 && span.crc != *version->crc64))) {
    opened->reset();
    (void)fs_.removeFile(workPath_);
    if (version->crc64Unreadable) return crcUnreadable(request_.key);
    return crcMismatch(request_.key, span.crc, *version->crc64);
  }
  written_ = span.pos;
  // Not flushed before the rename: an object of one request is cheap to fetch
  // again, and a flush per file would cost more than the transfer itself when
  // tens of thousands of small files arrive. After a crash of the whole system
  // journaling file systems leave such a file short rather than filled with
  // wrong bytes, so the size test fetches it again.
  opened->reset();
  return Outcome::Done;
}

// Closes the finished file and puts it in place.
Result<DownloadResult> Download::finish(std::unique_ptr<platform::RandomAccessFile> file) {
  if (file) {
    if (auto synced = file->sync(); !synced) return fail(synced.error());
    file.reset();
  }
  if (options_.useTempFile) {
    if (auto moved = fs_.renameFile(workPath_, destination_); !moved) {
      return fail(moved.error());
    }
  }
  (void)fs_.removeFile(recordPath_);
  return DownloadResult{written_};
}

void Download::discardWork() {
  // The record goes first: a record must never describe bytes that are gone.
  (void)fs_.removeFile(recordPath_);
  (void)fs_.removeFile(workPath_);
}

// The record is read first and the file opened only when the record names it
// and still fits the object; anything unusable leaves a fresh empty file and
// no record.
Result<Download::WorkFile> Download::openWorkFile(const ObjectMeta& meta) {
  WorkFile work;
  if (checkpointing()) {
    // An unreadable record (damaged, or not a regular file at all) is no
    // record: the download starts over.
    auto record = readCheckpointFile(fs_, recordPath_);
    CheckpointRecord want{request_.bucket, request_.key, destination_, workPath_, meta.size,
                          meta.lastModified, meta.etag, partSize(), {}};
    if (record && *record && sameDownload(**record, want) && !(*record)->finishedParts.empty()) {
      // A link or anything else planted at the temporary file's path is not
      // opened: the download then starts over in a file of its own.
      auto opened = fs_.openExistingFile(workPath_);
      if (opened) {
        work.file = std::move(*opened);
        work.parts = std::move((*record)->finishedParts);
        if (auto checked = verifyParts(meta, *work.file, work.parts); !checked) {
          return fail(checked.error());
        }
        if (!work.parts.empty()) return work;
        work.file.reset();
      }
    }
  }
  (void)fs_.removeFile(recordPath_);
  auto created = createWorkFile();
  if (!created) return fail(created.error());
  work.file = std::move(*created);
  return work;
}

// Keeps of `parts` those the file still holds, re-checked against their CRC
// where asked to.
Result<void> Download::verifyParts(const ObjectMeta& meta, platform::RandomAccessFile& file,
                                   std::map<int64_t, uint64_t>& parts) {
  auto fileSize = file.size();
  if (!fileSize) return fail(fileSize.error());
  if (*fileSize > meta.size) {
    if (auto cut = file.truncate(meta.size); !cut) return fail(cut.error());
    *fileSize = meta.size;
  }
  std::vector<char> buffer;
  for (auto it = parts.begin(); it != parts.end();) {
    const int64_t start = it->first * partSize();
    const int64_t end = std::min(start + partSize(), meta.size);
    bool keep = end <= *fileSize;
    if (keep && options_.verifyData) {
      // The temporary file may have been changed or damaged since the record
      // was written; a part whose bytes no longer match is fetched again.
      buffer.resize(kVerifyChunk);
      uint64_t crc = 0;
      for (int64_t pos = start; keep && pos < end;) {
        // Re-reading many large parts takes a while; a cancellation must not wait for it.
        if (ctx_.cancelled()) return fail(cancelledError());
        size_t want = static_cast<size_t>(std::min<int64_t>(end - pos, kVerifyChunk));
        auto got = file.readAt(pos, buffer.data(), want);
        if (!got) return fail(got.error());
        if (*got == 0) keep = false;
        crc = crc64(crc, buffer.data(), *got);
        pos += static_cast<int64_t>(*got);
      }
      keep = keep && crc == it->second;
    }
    it = keep ? std::next(it) : parts.erase(it);
  }
  return {};
}

Result<Download::Outcome> Download::multipart(const ObjectMeta& meta) {
  // Checked before anything is opened or fetched: no byte could be vouched for.
  if (options_.verifyData && meta.crc64Unreadable) return crcUnreadable(request_.key);
  auto work = openWorkFile(meta);
  if (!work) return fail(work.error());
  auto opened = std::move(work->file);
  auto& file = *opened;
  auto restored = std::move(work->parts);

  const int64_t size = meta.size;
  const int64_t partCount = (size + partSize() - 1) / partSize();
  auto partLength = [&](int64_t index) {
    return std::min(partSize(), size - index * partSize());
  };
  int64_t restoredBytes = 0;
  for (const auto& entry : restored) restoredBytes += partLength(entry.first);
  std::vector<int64_t> pending;
  for (int64_t i = 0; i < partCount; ++i) {
    if (!restored.contains(i)) pending.push_back(i);
  }

  CheckpointRecord record{request_.bucket, request_.key, destination_, workPath_, size,
                          meta.lastModified, meta.etag, partSize(), std::move(restored)};
  progress_.begin(restoredBytes, size);

  // Stops the workers: the caller's cancellation, or a change of the object
  // (whose remaining bytes are worthless). Other failures let running parts
  // finish, so that their bytes count for the next attempt.
  CancelContext stop;
  std::stop_callback link(ctx_.token(), [&stop] { stop.cancel(); });

  std::mutex mu;
  std::optional<Error> firstError;  // guarded by mu
  bool changed = false;             // guarded by mu
  std::atomic<bool> failed{false};
  std::atomic<size_t> next{0};
  std::atomic<int64_t> written{0};

  auto worker = [&] {
    while (!failed.load() && !stop.cancelled()) {
      size_t slot = next.fetch_add(1);
      if (slot >= pending.size()) return;
      const int64_t index = pending[slot];
      bool partChanged = false;
      const int64_t start = index * partSize();
      Span span{index, start, start, start + partLength(index), 0};
      std::optional<ObjectMeta> version = meta;
      auto fetched = fetch(span, version, file, stop, partChanged);
      Result<uint64_t> crc = span.crc;
      if (!fetched) crc = fail(fetched.error());
      Result<void> saved;
      if (crc) {
        written.fetch_add(partLength(index));
        std::scoped_lock lock(mu);
        record.finishedParts[index] = *crc;
        if (checkpointing()) {
          // Recorded only once the part's bytes are on disk, so a record never
          // claims bytes a crash could still lose. Written under the lock so
          // that an older record never replaces a newer one.
          saved = file.sync();
          if (saved) saved = fs_.writeFileAtomic(recordPath_, encodeCheckpoint(record));
        }
        if (saved) continue;
      }
      Error err = crc ? saved.error() : crc.error();
      std::scoped_lock lock(mu);
      if (partChanged && !changed) {
        changed = true;
        stop.cancel();
      }
      if (!isCancelled(err) && !firstError) firstError = err;
      failed.store(true);
    }
  };
  {
    std::vector<std::jthread> workers;
    const int count = static_cast<int>(
        std::min<int64_t>(std::max(options_.parallel, 1), static_cast<int64_t>(pending.size())));
    for (int i = 0; i < count; ++i) {
      try {
        workers.emplace_back(worker);
      } catch (const std::system_error&) {
        // The system refused another thread: the ones running share the parts.
        break;
      }
    }
    if (workers.empty() && count > 0) worker();
  }

  if (ctx_.cancelled()) return fail(cancelledError());
  if (changed) return Outcome::Changed;
  if (firstError) return fail(*firstError);

  uint64_t combined = 0;
  for (const auto& [index, crc] : record.finishedParts) {
    combined = crc64Combine(combined, crc, static_cast<uint64_t>(partLength(index)));
  }
  if (options_.verifyData && meta.crc64 && combined != *meta.crc64) {
    // The bytes on disk are wrong; resuming from them could only repeat the
    // failure, so neither the record nor the file is kept.
    opened.reset();
    discardWork();
    return crcMismatch(request_.key, combined, *meta.crc64);
  }
  if (auto synced = file.sync(); !synced) return fail(synced.error());
  written_ = written.load();
  return Outcome::Done;
}

// Streams the span's bytes to their offsets. After a transient failure the
// rest is asked for again, from the byte where the transfer stopped and on
// condition (If-Match) that the object is still the version being written:
// the one `version` names, or for a one-request object the one its first
// answer named. Sets `changed` when the object turned out to be another one.
Result<void> Download::fetch(Span& span, std::optional<ObjectMeta>& version,
                             platform::RandomAccessFile& file, const CancelContext& stop,
                             bool& changed) {
  const bool isPart = span.index >= 0;
  for (int attempt = 1;; ++attempt) {
    // Everything arrived although the last answer did not end cleanly.
    if (version && span.end && span.pos == *span.end) return {};
    const int64_t pieceStart = span.pos;
    std::optional<Error> sinkError;
    BodySink sink = [&](const char* data, size_t size) {
      if (span.end && static_cast<int64_t>(size) > *span.end - span.pos) {
        sinkError = Error("oss: " + request_.key + ": the service sent more bytes than the range " +
                          std::to_string(pieceStart) + "-" + std::to_string(*span.end - 1) +
                          " holds");
        return false;
      }
      if (auto w = file.writeAt(span.pos, data, size); !w) {
        sinkError = w.error();
        return false;
      }
      span.crc = crc64(span.crc, data, size);
      span.pos += static_cast<int64_t>(size);
      progress_.add(static_cast<int64_t>(size));
      return true;
    };
    GetOptions options;
    std::optional<ObjectMeta> answered;
    if (version) {
      options.range = std::make_pair(span.pos, *span.end - 1);
      options.ifMatch = version->etag;
    } else {
      options.onMeta = [this, &answered](const ObjectMeta& meta) {
        answered = meta;
        progress_.setTotal(meta.size);
      };
    }
    auto got = client_.getObject(request_.bucket, request_.key, options, sink, stop);
    if (sinkError) return fail(*sinkError);
    if (!version && answered) {
      // The first answer of a one-request object names the version that the
      // rest, should the body break, must come from.
      version = *answered;
      span.end = answered->size;
    }

    Error cause("");
    if (got) {
      if (got->etag != version->etag || got->size != version->size) {
        changed = true;
        return fail("oss: object " + request_.key + " changed during download: " +
                        describeMeta(*version) + " became " + describeMeta(*got),
                    ErrorKind::PreconditionFailed);
      }
      if (span.pos == *span.end) return {};
      cause = isPart ? Error("oss: unexpected EOF: part " + std::to_string(span.index) + " of " +
                                 request_.key + " ended at byte " + std::to_string(span.pos) +
                                 " of " + std::to_string(span.start) + "-" +
                                 std::to_string(*span.end - 1),
                             ErrorKind::Transient)
                     : Error("oss: unexpected EOF: " + request_.key + " ended after " +
                                 std::to_string(span.pos) + " of " + std::to_string(*span.end) +
                                 " bytes",
                             ErrorKind::Transient);
    } else {
      if (stop.cancelled()) return fail(cancelledError());
      if (got.error().kind() == ErrorKind::PreconditionFailed) {
        changed = true;
        return fail(got.error());
      }
      // A refused answer comes again when asked again; only a failed, broken
      // or busy exchange is worth another request.
      if (got.error().kind() != ErrorKind::Transient) return fail(got.error());
      cause = got.error();
    }
    if (attempt >= FileDownloader::kPartRetry.maxAttempts) {
      if (!isPart) return fail(cause);
      return fail(Error::wrap("oss: part " + std::to_string(span.index) + " of " + request_.key +
                                  " failed after " + std::to_string(attempt) + " requests",
                              cause));
    }
    if (client_.pause(stop, FileDownloader::kPartRetry.jitteredPauseBefore(attempt + 1))) {
      return fail(cancelledError());
    }
  }
}

}  // namespace

FileDownloader::FileDownloader(const Client& client, DownloaderOptions options)
    : client_(client), options_(std::move(options)) {}

Result<DownloadResult> FileDownloader::downloadFile(const CancelContext& ctx,
                                                    const DownloadRequest& request,
                                                    const std::string& destination) {
  Download download(client_, options_, ctx, request);
  return download.run(destination);
}

}  // namespace varnok::oss
