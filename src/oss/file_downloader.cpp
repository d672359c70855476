#include "oss/file_downloader.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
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
constexpr size_t kDefaultWriteBuffer = 1 << 20;
constexpr int64_t kDefaultPrefixStep = 2 << 20;
// On a slow line the buffer would fill for seconds with no progress shown:
// bytes held this long are written with the next piece that arrives.
constexpr std::chrono::milliseconds kLongestHold{100};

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

// A file of another size than the object is not the object, whatever else was
// checked (without a checksum from the service, nothing else was): it is
// corrupt data, like a checksum that does not match.
std::unexpected<Error> sizeMismatch(const std::string& key, int64_t file, int64_t object) {
  return fail("oss: size mismatch for " + key + ": the downloaded file has " +
                  std::to_string(file) + " bytes, the object " + std::to_string(object),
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

  // `objectSize`: the size the listing or the HEAD gave.
  Result<Outcome> single(int64_t objectSize);
  Result<Outcome> multipart(const ObjectMeta& meta);
  // The temporary file of a multipart download, with the parts a matching
  // record lists and its bytes confirm; a fresh empty file when there are none.
  struct WorkFile {
    std::unique_ptr<platform::RandomAccessFile> file;
    std::map<int64_t, uint64_t> parts;       // finished, still to be checked
    std::map<int64_t, PartPrefix> prefixes;  // of unfinished parts, still to be checked
  };
  Result<WorkFile> openWorkFile(const ObjectMeta& meta);
  Result<void> keepWhatTheFileHolds(const ObjectMeta& meta, platform::RandomAccessFile& file,
                                    WorkFile& work);
  Result<bool> holdsBytes(platform::RandomAccessFile& file, int64_t start, int64_t length,
                          uint64_t crc, const CancelContext& stop);
  Result<std::unique_ptr<platform::RandomAccessFile>> createWorkFile();
  Result<Outcome> attempt();
  // Called after each write of a span with the bytes [span.start, span.pos)
  // in the file; a failure ends the span's transfer.
  using WrittenFn = std::function<Result<void>(const Span&)>;
  Result<void> fetch(Span& span, std::optional<ObjectMeta>& version,
                     platform::RandomAccessFile& file, const CancelContext& stop, bool& changed,
                     const WrittenFn& onWritten = nullptr);
  // Puts finished_ in place.
  Result<DownloadResult> finish();
  void discardWork();
  Error notCancelled(const Error& err) const {
    return ctx_.cancelled() ? cancelledError() : err;
  }

  int64_t partSize() const { return options_.partSize > 0 ? options_.partSize : kDefaultPartSize; }
  int64_t prefixStep() const {
    return options_.prefixStep > 0 ? options_.prefixStep : kDefaultPrefixStep;
  }
  size_t writeBuffer() const {
    return options_.writeBuffer > 0 ? options_.writeBuffer : kDefaultWriteBuffer;
  }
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
  bool multipart_ = false;  // the object is fetched in parts, with a record
  // The complete, verified file, still open: the rename must move this very
  // file, whatever its path names by then.
  std::unique_ptr<platform::RandomAccessFile> finished_;
  int64_t written_ = 0;  // bytes of the final content written by this call
  std::string etag_;     // of the version written
  uint64_t crc_ = 0;     // of the whole content written
  std::mutex writeMutex_;  // one write into the file at a time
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
    if (*outcome == Outcome::Done) return finish();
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
    return single(*request_.sizeHint);
  }
  auto meta = client_.headObject(request_.bucket, request_.key, ctx_);
  if (!meta) return fail(notCancelled(meta.error()));
  if (meta->size <= partSize()) {
    progress_.begin(0, meta->size);
    return single(meta->size);
  }
  return multipart(*meta);
}

// A new empty temporary file. Whatever stands at its path is the program's own
// (the caller chose the path so): a leftover file, or a link someone planted,
// which goes rather than being written through; a record of a leftover file
// goes before it, since it would describe bytes that are gone.
Result<std::unique_ptr<platform::RandomAccessFile>> Download::createWorkFile() {
  if (options_.useTempFile) {
    // Mostly nothing stands there: one call, no removal that finds nothing.
    if (auto created = fs_.createNewFile(workPath_)) return created;
    (void)fs_.removeFile(recordPath_);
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
Result<Download::Outcome> Download::single(int64_t objectSize) {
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
  auto fileSize = file.size();
  if (!fileSize) return fail(fileSize.error());
  if (*fileSize != objectSize || *fileSize != span.pos) {
    // The listing's size may be out of date: the object may have been
    // replaced since. Asked again, the service names the version this answer
    // came from with the size received, or the bytes are not the object.
    auto now = client_.headObject(request_.bucket, request_.key, ctx_);
    if (!now) return fail(notCancelled(now.error()));
    if (now->etag != version->etag) return Outcome::Changed;
    if (now->size != *fileSize || *fileSize != span.pos) {
      opened->reset();
      (void)fs_.removeFile(workPath_);
      return sizeMismatch(request_.key, *fileSize, now->size);
    }
  }
  written_ = span.pos;
  etag_ = version->etag;
  crc_ = span.crc;
  // Not flushed before the rename: an object of one request is cheap to fetch
  // again, and a flush per file would cost more than the transfer itself when
  // tens of thousands of small files arrive. After a crash of the whole system
  // journaling file systems leave such a file short rather than filled with
  // wrong bytes, so the size test fetches it again.
  finished_ = std::move(*opened);
  return Outcome::Done;
}

// Puts the finished file in place and closes it.
Result<DownloadResult> Download::finish() {
  std::unique_ptr<platform::RandomAccessFile> file = std::move(finished_);
  if (options_.useTempFile) {
    // The open file is renamed, not whatever its path names: another process
    // that removed our temporary file and made one of its own there (another
    // run in the same folder) must never see its unfinished file put in place
    // as ours. Such a file fails here, and nothing of the other's is touched.
    if (auto moved = file->renameTo(destination_); !moved) return fail(moved.error());
  }
  file.reset();
  // Only a multipart download has a record (that of a leftover temporary
  // file went when the file was created anew).
  if (multipart_) (void)fs_.removeFile(recordPath_);
  return DownloadResult{written_, etag_, crc_};
}

void Download::discardWork() {
  // The record goes first: a record must never describe bytes that are gone.
  (void)fs_.removeFile(recordPath_);
  (void)fs_.removeFile(workPath_);
}

// The record is read first and the file opened only when the record names it
// and still fits the object; anything unusable leaves a fresh empty file and
// no record. The bytes the record vouches for are not read here: the download
// checks them while it fetches the rest.
Result<Download::WorkFile> Download::openWorkFile(const ObjectMeta& meta) {
  WorkFile work;
  if (checkpointing()) {
    // An unreadable record (damaged, or not a regular file at all) is no
    // record: the download starts over.
    auto record = readCheckpointFile(fs_, recordPath_);
    CheckpointRecord want{request_.bucket, request_.key, destination_, workPath_, meta.size,
                          meta.lastModified, meta.etag, partSize(), {}, {}};
    if (record && *record && sameDownload(**record, want) &&
        (!(*record)->finishedParts.empty() || !(*record)->partialParts.empty())) {
      // A link or anything else planted at the temporary file's path is not
      // opened: the download then starts over in a file of its own.
      auto opened = fs_.openExistingFile(workPath_);
      if (opened) {
        work.file = std::move(*opened);
        work.parts = std::move((*record)->finishedParts);
        work.prefixes = std::move((*record)->partialParts);
        if (auto kept = keepWhatTheFileHolds(meta, *work.file, work); !kept) {
          return fail(kept.error());
        }
        if (!work.parts.empty() || !work.prefixes.empty()) return work;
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

// Drops from `work` the parts and prefixes that reach past the end of its
// file (cut short since the record was written), and cuts a file longer than
// the object.
Result<void> Download::keepWhatTheFileHolds(const ObjectMeta& meta,
                                            platform::RandomAccessFile& file, WorkFile& work) {
  auto fileSize = file.size();
  if (!fileSize) return fail(fileSize.error());
  if (*fileSize > meta.size) {
    if (auto cut = file.truncate(meta.size); !cut) return fail(cut.error());
    *fileSize = meta.size;
  }
  std::erase_if(work.parts, [&](const auto& entry) {
    return std::min(entry.first * partSize() + partSize(), meta.size) > *fileSize;
  });
  std::erase_if(work.prefixes, [&](const auto& entry) {
    return entry.first * partSize() + entry.second.length > *fileSize;
  });
  return {};
}

// Whether the `length` bytes of `file` at `start` have the CRC-64 `crc`.
Result<bool> Download::holdsBytes(platform::RandomAccessFile& file, int64_t start,
                                  int64_t length, uint64_t crc, const CancelContext& stop) {
  std::vector<char> buffer(static_cast<size_t>(std::min<int64_t>(length, kVerifyChunk)));
  uint64_t computed = 0;
  for (int64_t pos = start; pos < start + length;) {
    // Re-reading large parts takes a while; a cancellation must not wait for it.
    if (stop.cancelled()) return fail(cancelledError());
    size_t want = static_cast<size_t>(std::min<int64_t>(start + length - pos, kVerifyChunk));
    auto got = file.readAt(pos, buffer.data(), want);
    if (!got) return fail(got.error());
    if (*got == 0) return false;
    computed = crc64(computed, buffer.data(), *got);
    pos += static_cast<int64_t>(*got);
  }
  // Read once, not again soon: a resume of hundreds of GB must not push out
  // what other programs had cached.
  file.dropCache(start, length);
  return computed == crc;
}

Result<Download::Outcome> Download::multipart(const ObjectMeta& meta) {
  // Checked before anything is opened or fetched: no byte could be vouched for.
  if (options_.verifyData && meta.crc64Unreadable) return crcUnreadable(request_.key);
  multipart_ = true;
  auto work = openWorkFile(meta);
  if (!work) return fail(work.error());
  auto opened = std::move(work->file);
  auto& file = *opened;

  const int64_t size = meta.size;
  {
    // The file gets its full size at once (sparse until written): a write
    // inside the size changes no metadata, where writes that grow the file
    // each update its size.
    auto now = file.size();
    if (!now) return fail(now.error());
    if (*now < size) {
      if (auto grown = file.truncate(size); !grown) return fail(grown.error());
    }
  }
  const int64_t partCount = (size + partSize() - 1) / partSize();
  auto partLength = [&](int64_t index) {
    return std::min(partSize(), size - index * partSize());
  };
  // Parts the record lists are checked on a thread of their own while the
  // workers fetch the others, so a large resumed file shows progress at once;
  // a part that fails its check joins the parts to fetch. Unchecked, as they
  // count only when checked, unless nothing is to be checked at all.
  std::vector<std::pair<int64_t, uint64_t>> toCheck;  // part index, CRC-64 the record gives
  std::deque<int64_t> toFetch;                        // guarded by mu
  int64_t trustedBytes = 0;
  for (int64_t i = 0; i < partCount; ++i) {
    if (!work->parts.contains(i)) {
      toFetch.push_back(i);
    } else if (options_.verifyData) {
      toCheck.emplace_back(i, work->parts.at(i));
    } else {
      trustedBytes += partLength(i);
    }
  }
  if (!options_.verifyData) {
    for (const auto& entry : work->prefixes) trustedBytes += entry.second.length;
  }

  CheckpointRecord record{request_.bucket, request_.key, destination_, workPath_, size,
                          meta.lastModified, meta.etag, partSize(), std::move(work->parts),
                          std::move(work->prefixes)};
  progress_.begin(trustedBytes, size);

  // Stops the workers: the caller's cancellation, or a change of the object
  // (whose remaining bytes are worthless). Other failures let running parts
  // finish, so that their bytes count for the next attempt.
  CancelContext stop;
  std::stop_callback link(ctx_.token(), [&stop] { stop.cancel(); });

  std::mutex mu;
  std::condition_variable fetchable;  // toFetch grew, or the checks ended
  bool checking = !toCheck.empty();   // guarded by mu
  std::optional<Error> firstError;    // guarded by mu
  bool changed = false;               // guarded by mu
  std::atomic<bool> failed{false};
  auto failWith = [&](const Error& err, bool partChanged) {
    std::scoped_lock lock(mu);
    if (partChanged && !changed) {
      changed = true;
      stop.cancel();
    }
    if (!isCancelled(err) && !firstError) firstError = err;
    failed.store(true);
    fetchable.notify_all();
  };

  // The record on disk names a part once its bytes were written to the file,
  // and the prefix of a part in flight once it grew by prefixStep() bytes; not
  // once they reached the disk: after a crash a record may outlive some bytes,
  // which the CRC check on resume finds, at the cost of fetching them again.
  // So no worker waits for the disk: the record is written on a thread of its
  // own, always in its newest state, while the workers go on fetching. (If
  // the system refuses that thread, the worker with news writes it, one at a
  // time: a worker that has news while another writes leaves it to that one.)
  bool recordDirty = false;    // guarded by mu: `record` holds news its file does not
  bool recordWriting = false;  // guarded by mu: a record is being written
  bool recorderRunning = false;  // guarded by mu
  bool workersDone = false;      // guarded by mu: the recorder writes what is left, then ends
  std::condition_variable recordNews;
  bool recordFailed = false;   // guarded by mu: the disk refused a record
  std::map<int64_t, int64_t> savedPrefix;  // guarded by mu: prefix lengths on disk
  // Used by the one record writer of the moment (recordWriting).
  std::unique_ptr<platform::ReplacingFile> recordFile;
  auto saveRecord = [&](std::unique_lock<std::mutex>& lock) -> Result<void> {
    if (!checkpointing() || recordFailed) {
      recordDirty = false;  // nothing to write, or a disk that refuses it
      return {};
    }
    if (recordWriting) return {};
    recordWriting = true;
    while (recordDirty) {
      std::string encoded = encodeCheckpoint(record);
      for (const auto& [index, prefix] : record.partialParts) savedPrefix[index] = prefix.length;
      recordDirty = false;
      // Only one writer at a time, and each writes the newest state: an older
      // record never replaces a newer one.
      lock.unlock();
      if (!recordFile) recordFile = fs_.replacingFile(recordPath_);
      auto saved = recordFile->save(encoded);
      lock.lock();
      if (!saved) {
        recordWriting = false;
        recordFailed = true;
        return saved;
      }
    }
    recordWriting = false;
    return {};
  };
  auto requestSave = [&](std::unique_lock<std::mutex>& lock) -> Result<void> {
    recordDirty = true;
    if (!recorderRunning) return saveRecord(lock);
    recordNews.notify_one();
    return {};
  };
  auto recorder = [&] {
    std::unique_lock lock(mu);
    for (;;) {
      while (!recordDirty && !workersDone) recordNews.wait(lock);
      if (!recordDirty) return;
      if (auto saved = saveRecord(lock); !saved) {
        lock.unlock();
        failWith(saved.error(), false);
        return;
      }
    }
  };
  // The file is flushed to disk as parts finish, on a thread of its own, so
  // that the flush before the rename finds little left to do. Writing the
  // bytes out early is not enough: a disk that caches writes takes as long
  // again to empty its cache at the flush. Parts that finish while a flush
  // runs are left to the next one. Once on disk, a part's bytes leave the
  // system's cache: a download of hundreds of GB keeps a few parts in memory
  // and leaves alone what other programs had cached, and the memory its
  // writes need comes back from its own flushed parts.
  std::vector<int64_t> unflushedParts;  // guarded by mu: finished since the last flush began
  std::condition_variable flushNews;
  auto flusher = [&] {
    std::unique_lock lock(mu);
    for (;;) {
      while (unflushedParts.empty() && !workersDone) flushNews.wait(lock);
      // What is left is the flush before the rename's to do, or nobody's
      // after a failure or an interrupt.
      if (workersDone) return;
      const std::vector<int64_t> flushing = std::exchange(unflushedParts, {});
      lock.unlock();
      // A failed flush ends the download: the system may report a lost
      // write only once, and the flush before the rename would then pass.
      if (auto synced = file.sync(); !synced) {
        failWith(synced.error(), false);
        return;
      }
      for (int64_t index : flushing) file.dropCache(index * partSize(), partLength(index));
      lock.lock();
    }
  };
  auto recordPart = [&](int64_t index, uint64_t crc) -> Result<void> {
    std::unique_lock lock(mu);
    record.finishedParts[index] = crc;
    record.partialParts.erase(index);
    unflushedParts.push_back(index);
    flushNews.notify_one();
    return requestSave(lock);
  };
  auto recordPrefix = [&](const Span& span) -> Result<void> {
    const int64_t length = span.pos - span.start;
    if (length == 0 || span.pos == *span.end) return {};  // nothing yet, or finished
    std::unique_lock lock(mu);
    record.partialParts[span.index] = PartPrefix{length, span.crc};
    auto saved = savedPrefix.find(span.index);
    if (length - (saved != savedPrefix.end() ? saved->second : 0) < prefixStep()) return {};
    return requestSave(lock);
  };

  auto checker = [&] {
    for (const auto& [index, crc] : toCheck) {
      if (failed.load() || stop.cancelled()) break;
      auto held = holdsBytes(file, index * partSize(), partLength(index), crc, stop);
      if (!held) {
        failWith(held.error(), false);
        break;
      }
      if (*held) {
        progress_.add(partLength(index));
        continue;
      }
      // The temporary file was changed or damaged since the record was
      // written: the part is fetched again.
      std::scoped_lock lock(mu);
      record.finishedParts.erase(index);
      recordDirty = true;
      toFetch.push_back(index);
      fetchable.notify_all();
    }
    std::scoped_lock lock(mu);
    checking = false;
    fetchable.notify_all();
  };

  std::atomic<int64_t> written{0};
  auto worker = [&] {
    for (;;) {
      int64_t index = 0;
      std::optional<PartPrefix> prefix;
      {
        std::unique_lock lock(mu);
        // The wait ends on news, or within the timeout to look at `stop`,
        // whose cancellation notifies nobody.
        while (toFetch.empty() && checking && !failed.load() && !stop.cancelled()) {
          fetchable.wait_for(lock, std::chrono::milliseconds(100));
        }
        if (toFetch.empty() || failed.load() || stop.cancelled()) return;
        index = toFetch.front();
        toFetch.pop_front();
        if (auto found = record.partialParts.find(index); found != record.partialParts.end()) {
          prefix = found->second;
        }
      }
      const int64_t start = index * partSize();
      Span span{index, start, start, start + partLength(index), 0};
      if (prefix) {
        // The bytes a part got before the interruption are checked like a
        // finished part, and fetched again when they do not match.
        Result<bool> held = true;
        if (options_.verifyData) held = holdsBytes(file, start, prefix->length, prefix->crc, stop);
        if (!held) {
          failWith(held.error(), false);
          return;
        }
        if (*held) {
          span.pos = start + prefix->length;
          span.crc = prefix->crc;
          if (options_.verifyData) progress_.add(prefix->length);
        } else {
          std::scoped_lock lock(mu);
          record.partialParts.erase(index);
          savedPrefix.erase(index);
        }
      }
      const int64_t from = span.pos;
      bool partChanged = false;
      std::optional<ObjectMeta> version = meta;
      auto fetched = fetch(span, version, file, stop, partChanged, recordPrefix);
      Result<void> saved;
      if (fetched) {
        written.fetch_add(*span.end - from);
        saved = recordPart(index, span.crc);
        if (saved) continue;
      }
      failWith(fetched ? saved.error() : fetched.error(), partChanged);
    }
  };
  std::jthread recorderThread;
  std::jthread flusherThread;
  {
    try {
      recorderThread = std::jthread(recorder);
      std::scoped_lock lock(mu);
      recorderRunning = true;
    } catch (const std::system_error&) {
      // The workers write the record themselves.
    }
    try {
      flusherThread = std::jthread(flusher);
    } catch (const std::system_error&) {
      // The flush before the rename does all the flushing.
    }
  }
  {
    std::vector<std::jthread> threads;
    if (checking) {
      try {
        threads.emplace_back(checker);
      } catch (const std::system_error&) {
        checker();  // no thread to spare: the checks come first, as a whole
      }
    }
    const int count = static_cast<int>(std::min<int64_t>(std::max(options_.parallel, 1), partCount));
    int started = 0;
    for (; started < count; ++started) {
      try {
        threads.emplace_back(worker);
      } catch (const std::system_error&) {
        // The system refused another thread: the ones running share the parts.
        break;
      }
    }
    if (started == 0) worker();
  }

  {
    // After a failure or an interrupt, what the parts in flight got counts for
    // the next call: the record names their prefixes as they are now (best
    // effort: the call fails anyway). The news of a complete download is
    // written too: the flush and the rename after it may still fail.
    std::unique_lock lock(mu);
    const bool ended = !changed && (ctx_.cancelled() || failed.load());
    recordDirty = !changed && (recordDirty || (ended && !record.partialParts.empty()));
    workersDone = true;
    if (!recorderRunning) (void)saveRecord(lock);
    recordNews.notify_one();
    flushNews.notify_one();
  }
  if (recorderThread.joinable()) recorderThread.join();
  if (flusherThread.joinable()) flusherThread.join();
  if (ctx_.cancelled()) return fail(cancelledError());
  if (changed) return Outcome::Changed;
  if (firstError) return fail(*firstError);
  if (static_cast<int64_t>(record.finishedParts.size()) != partCount) {
    return fail("oss: " + request_.key + ": the download ended with parts missing");
  }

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
  // Every part arrived whole, but the file is what gets renamed: something
  // that cut or grew it meanwhile must not pass as the object.
  auto fileSize = file.size();
  if (!fileSize) return fail(fileSize.error());
  if (*fileSize != size) {
    opened.reset();
    discardWork();
    return sizeMismatch(request_.key, *fileSize, size);
  }
  // The last flush of the file, before its rename: the size test of a later
  // task must never take a torn file for a downloaded one. The flusher has
  // flushed all but the last parts, so little is left to wait for.
  if (auto synced = file.sync(); !synced) return fail(synced.error());
  written_ = written.load();
  finished_ = std::move(opened);
  etag_ = meta.etag;
  crc_ = combined;
  return Outcome::Done;
}

// Streams the span's bytes to their offsets. After a transient failure the
// rest is asked for again, from the byte where the transfer stopped and on
// condition (If-Match) that the object is still the version being written:
// the one `version` names, or for a one-request object the one its first
// answer named. Sets `changed` when the object turned out to be another one.
Result<void> Download::fetch(Span& span, std::optional<ObjectMeta>& version,
                             platform::RandomAccessFile& file, const CancelContext& stop,
                             bool& changed, const WrittenFn& onWritten) {
  const bool isPart = span.index >= 0;
  // The body arrives in pieces of a few KiB; it reaches the file in pieces of
  // up to writeBuffer() bytes (fewer on a slow line, see kLongestHold), each
  // counted as progress once written.
  // Invariant: `pending` holds the bytes just before span.pos.
  const size_t bufferSize = writeBuffer();
  std::vector<char> pending;
  // A small object needs no buffer of the full size.
  const std::optional<int64_t> expected =
      span.end ? std::optional<int64_t>(*span.end - span.pos) : request_.sizeHint;
  pending.reserve(expected ? static_cast<size_t>(std::clamp<int64_t>(
                                 *expected, 0, static_cast<int64_t>(bufferSize)))
                           : bufferSize);
  std::chrono::steady_clock::time_point heldSince;  // when `pending` got its first byte
  // Writes the `size` bytes just before span.pos; span.crc covers them already.
  auto writeOut = [&](const char* data, size_t size) -> Result<void> {
    const int64_t at = span.pos - static_cast<int64_t>(size);
    {
      // Writers into one file take turns on its lock in the kernel anyway;
      // waiting here sleeps where the kernel would spin, and leaves the CPU
      // to the workers that are receiving.
      std::scoped_lock lock(writeMutex_);
      if (auto w = file.writeAt(at, data, size); !w) return w;
    }
    progress_.add(static_cast<int64_t>(size));
    // Every byte up to span.pos is in the file now.
    return onWritten ? onWritten(span) : Result<void>();
  };
  auto flushPending = [&]() -> Result<void> {
    if (pending.empty()) return {};
    auto w = writeOut(pending.data(), pending.size());
    pending.clear();
    return w;
  };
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
      while (size > 0) {
        if (pending.empty() && size >= bufferSize / 8) {
          // A large piece goes to the file straight from the transport's
          // buffer: one copy less of most of the body on a fast line.
          const size_t taken = std::min(size, bufferSize);
          span.crc = crc64(span.crc, data, taken);
          span.pos += static_cast<int64_t>(taken);
          if (auto w = writeOut(data, taken); !w) {
            sinkError = w.error();
            return false;
          }
          data += taken;
          size -= taken;
          continue;
        }
        const size_t taken = std::min(size, bufferSize - pending.size());
        pending.insert(pending.end(), data, data + taken);
        span.crc = crc64(span.crc, data, taken);
        span.pos += static_cast<int64_t>(taken);
        data += taken;
        size -= taken;
        const auto now = std::chrono::steady_clock::now();
        if (pending.size() == taken) heldSince = now;
        if (pending.size() == bufferSize || (span.end && span.pos == *span.end) ||
            now - heldSince >= kLongestHold) {
          if (auto w = flushPending(); !w) {
            sinkError = w.error();
            return false;
          }
        }
      }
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
    // Whatever arrived counts: a re-request continues after it.
    if (auto w = flushPending(); !w) return fail(w.error());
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
