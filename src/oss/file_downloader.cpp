#include "oss/file_downloader.h"

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "oss/flight_control.h"
#include "oss/part_flusher.h"
#include "oss/part_layout.h"
#include "oss/part_queue.h"
#include "oss/record_writer.h"
#include "oss/span_writer.h"
#include "platform/crypto.h"
#include "platform/filesystem.h"

namespace varnok::oss {
namespace {

// Bytes read at once when a restored part is verified against its record.
constexpr size_t kVerifyChunk = 1 << 20;
constexpr size_t kDefaultWriteBuffer = 1 << 20;
constexpr size_t kPartBuffers = 16 << 20;
constexpr size_t kSmallestPartBuffer = 256 << 10;
constexpr int64_t kDefaultPrefixStep = 2 << 20;

std::string crcText(uint64_t value) { return std::to_string(value); }

// The failures of a transfer that mean the object is no longer the version
// being written (a changed ETag or size, or a failed If-Match).
bool objectChanged(const Error& err) { return err.kind() == ErrorKind::PreconditionFailed; }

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

// Content-MD5 is the service's checksum of a whole-object answer when it
// sends no CRC-64; read and compared as the CRC-64 is.
std::unexpected<Error> md5Unreadable(const std::string& key) {
  return fail("oss: " + key + ": the service's Content-MD5 header is not the Base64 of 16 bytes",
              ErrorKind::Corrupt);
}

std::unexpected<Error> md5Mismatch(const std::string& key, const std::string& computed,
                                   const std::string& service) {
  return fail("oss: MD5 mismatch for " + key + ": MD5 of the downloaded data " +
                  platform::toHex(computed) + ", the service's Content-MD5 gives " +
                  platform::toHex(service),
              ErrorKind::Corrupt);
}

// The answer that names the version came with a readable Content-MD5 as its
// only checksum: the bytes are then checked against it.
bool checkedByMd5(const ObjectMeta& meta) {
  return !meta.crc64 && !meta.crc64Unreadable && meta.contentMd5.has_value();
}

// A file of another size than the object is not the object, whatever else was
// checked (without a checksum from the service, nothing else was): it is
// corrupt data, like a checksum that does not match.
std::unexpected<Error> sizeMismatch(const std::string& key, int64_t file, int64_t object) {
  return fail("oss: size mismatch for " + key + ": the downloaded file has " +
                  std::to_string(file) + " bytes, the object " + std::to_string(object),
              ErrorKind::Corrupt);
}

// Delivers progress reports one at a time, with the running total of the call.
// Bytes count once they are written, one report per block, as they arrive on
// any of the parts in flight; a re-request continues from the first byte not
// yet written, so no byte counts twice. A restored part or prefix counts once
// it passed its check (all of them at the start when they are not checked).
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

// The file gets the object's full size at once (sparse until written): a
// write inside the size changes no metadata, where writes that grow the file
// each update its size.
Result<void> growToSize(platform::RandomAccessFile& file, int64_t size) {
  auto now = file.size();
  if (!now) return fail(now.error());
  if (*now < size) return file.truncate(size);
  return {};
}

// Which parts a multipart round fetches, which it checks first, and the bytes
// that count without a check.
struct PartPlan {
  std::deque<int64_t> toFetch;
  std::vector<std::pair<int64_t, uint64_t>> toCheck;  // part index, CRC-64 the record gives
  int64_t trustedBytes = 0;
};

// Parts the record lists are checked on a thread of their own while the
// workers fetch the others, so a large resumed file shows progress at once;
// a part that fails its check joins the parts to fetch. Unchecked, as they
// count only when checked, unless nothing is to be checked at all.
PartPlan planParts(const PartLayout& layout, const std::map<int64_t, uint64_t>& finished,
                   const std::map<int64_t, PartPrefix>& prefixes, bool verify) {
  PartPlan plan;
  for (int64_t i = 0; i < layout.count(); ++i) {
    if (auto found = finished.find(i); found == finished.end()) {
      plan.toFetch.push_back(i);
    } else if (verify) {
      plan.toCheck.emplace_back(i, found->second);
    } else {
      plan.trustedBytes += layout.length(i);
    }
  }
  if (!verify) {
    for (const auto& entry : prefixes) plan.trustedBytes += entry.second.length;
  }
  return plan;
}

// One downloadFile call: its paths, its progress and the rounds of a multipart
// download.
class FileDownload {
 public:
  FileDownload(const Client& client, platform::FileSystem& fileSystem,
               const FileDownloaderOptions& options, FlightGauge& partFlight,
               const CancelContext& ctx, const DownloadRequest& request)
      : client_(client), options_(options), ctx_(ctx), request_(request), fs_(fileSystem),
        partFlight_(partFlight), progress_(request.progress) {}

  Result<DownloadResult> run(const std::string& destination);

 private:
  enum class Outcome { Done, Changed };

  // `objectSize`: the size the listing or the HEAD gave.
  Result<Outcome> single(int64_t objectSize);
  // The checksum test of a one-request object whose bytes have the CRC-64
  // `crc`: its CRC-64 when the service sent one, else its Content-MD5.
  Result<void> checkWholeObject(const ObjectMeta& version, uint64_t crc);
  Result<Outcome> multipart(const ObjectMeta& meta);
  struct PartsRound;
  // The checker's thread: the finished parts a record lists, re-read; a part
  // that fails its check joins the queue.
  void checkRestoredParts(PartsRound& round,
                          const std::vector<std::pair<int64_t, uint64_t>>& toCheck);
  // A worker's thread: takes parts from the queue until none is left or the
  // round fails.
  void fetchParts(PartsRound& round);
  // The file with every part in: checked against the object and flushed, it
  // becomes finished_.
  Result<Outcome> completeParts(const ObjectMeta& meta, const PartLayout& layout,
                                std::unique_ptr<platform::RandomAccessFile> opened,
                                const std::map<int64_t, uint64_t>& parts, int64_t written);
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
  Result<void> fetch(Span& span, std::optional<ObjectMeta>& version,
                     platform::RandomAccessFile& file, const CancelContext& stop,
                     const SpanWriter::WrittenFn& onWritten = nullptr);
  // Puts finished_ in place.
  Result<DownloadResult> finish();
  void discardWork();
  Error notCancelled(const Error& err) const {
    return ctx_.cancelled() ? cancelledError() : err;
  }

  int64_t partSize() const { return options_.partSize > 0 ? options_.partSize : kPartSize; }
  // The parts of a multipart download: the record's when it resumes one, else
  // as partSizeFor picks for the object.
  int64_t layoutPart() const { return layoutPart_ > 0 ? layoutPart_ : partSize(); }
  int64_t prefixStep() const {
    return options_.prefixStep > 0 ? options_.prefixStep : kDefaultPrefixStep;
  }
  size_t writeBuffer() const {
    return options_.writeBuffer > 0 ? options_.writeBuffer : kDefaultWriteBuffer;
  }
  // A part's buffer: the whole write buffer while few parts are in flight,
  // less when many are, so that together they hold at most kPartBuffers.
  size_t partBuffer() const {
    if (options_.writeBuffer > 0) return options_.writeBuffer;
    const size_t inFlight = static_cast<size_t>(std::max(1, partFlight_.limit()));
    return std::clamp(kPartBuffers / inFlight, kSmallestPartBuffer, kDefaultWriteBuffer);
  }
  bool checkpointing() const { return options_.resumable; }

  const Client& client_;
  const FileDownloaderOptions& options_;
  const CancelContext& ctx_;
  const DownloadRequest& request_;
  platform::FileSystem& fs_;
  FlightGauge& partFlight_;  // the parts in flight, shared by the downloader's calls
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
  int64_t layoutPart_ = 0;  // bytes per part of the multipart download; 0 before one
  // The HEAD's time: the first measure of the round trip of a multipart download.
  std::chrono::steady_clock::duration headTook_{};
  std::mutex writeMutex_;  // one write into the file at a time
  // The MD5 of a one-request object's bytes so far, made when its first
  // answer has Content-MD5 as its only checksum; fed on the caller's thread.
  std::unique_ptr<platform::Md5> wholeMd5_;
};

Result<DownloadResult> FileDownload::run(const std::string& destination) {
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
      // A temporary file without its record (every one-request object's, and
      // a multipart one's before its first part) holds nothing a later call
      // could resume: it would only lie about as an empty or partial file.
      // After an interrupt it stays, as every work file does then.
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
  // Changed again: the caller's next attempt may find a version that holds.
  return fail("oss: object " + request_.key + " changed during download, again after a restart",
              ErrorKind::PreconditionFailed);
}

Result<FileDownload::Outcome> FileDownload::attempt() {
  // A size known from the listing saves the metadata request for the many
  // small objects; the response itself then tells the real size.
  if (request_.sizeHint && !fetchesInParts(*request_.sizeHint, partSize())) {
    progress_.begin(0, *request_.sizeHint);
    return single(*request_.sizeHint);
  }
  const auto headStart = std::chrono::steady_clock::now();
  auto meta = client_.headObject(request_.bucket, request_.key, ctx_);
  headTook_ = std::chrono::steady_clock::now() - headStart;
  if (!meta) return fail(notCancelled(meta.error()));
  if (!fetchesInParts(meta->size, partSize())) {
    progress_.begin(0, meta->size);
    return single(meta->size);
  }
  return multipart(*meta);
}

// A new empty temporary file. Whatever stands at its path is the program's own
// (the caller chose the path so): a leftover file, or a link someone planted,
// which goes rather than being written through; a record of a leftover file
// goes before it, since it would describe bytes that are gone.
Result<std::unique_ptr<platform::RandomAccessFile>> FileDownload::createWorkFile() {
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
Result<FileDownload::Outcome> FileDownload::single(int64_t objectSize) {
  auto opened = createWorkFile();
  if (!opened) return fail(opened.error());
  auto& file = **opened;

  Span span;
  std::optional<ObjectMeta> version;
  auto fetched = fetch(span, version, file, ctx_);
  if (!fetched) {
    if (objectChanged(fetched.error())) return Outcome::Changed;
    return fail(fetched.error());
  }

  // Bytes that fail their check go with their file: resuming from wrong bytes
  // would only repeat the failure.
  if (auto checked = checkWholeObject(*version, span.crc); !checked) {
    opened->reset();
    (void)fs_.removeFile(workPath_);
    return fail(checked.error());
  }
  auto fileSize = file.size();
  if (!fileSize) return fail(fileSize.error());
  if (*fileSize != objectSize || *fileSize != span.pos) {
    // The listing's size may be out of date: the object may have been
    // replaced since. Asked again, the service names the version this answer
    // came from with the size received, or the bytes are not the object: a
    // size mismatch (Corrupt) with or without a checksum, never put in place.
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

// A checksum header that is present but unreadable fails as Corrupt; only an
// absent one skips the check.
Result<void> FileDownload::checkWholeObject(const ObjectMeta& version, uint64_t crc) {
  if (!options_.verifyData) return {};
  if (version.crc64Unreadable) return crcUnreadable(request_.key);
  if (version.crc64) {
    if (crc != *version.crc64) return crcMismatch(request_.key, crc, *version.crc64);
    return {};
  }
  if (version.contentMd5Unreadable) return md5Unreadable(request_.key);
  if (!version.contentMd5) return {};
  // Without the digest the bytes are unchecked: taken as a mismatch.
  const std::string computed = wholeMd5_ ? wholeMd5_->finish() : std::string();
  if (computed != *version.contentMd5) {
    return md5Mismatch(request_.key, computed, *version.contentMd5);
  }
  return {};
}

// Puts the finished file in place and closes it.
Result<DownloadResult> FileDownload::finish() {
  std::unique_ptr<platform::RandomAccessFile> file = std::move(finished_);
  if (request_.beforePlacing) {
    if (auto stamp = fs_.fileStamp(workPath_)) {
      request_.beforePlacing(PlacedFile{stamp->size, stamp->modified, etag_, crc_});
    }
  }
  if (options_.useTempFile) {
    // The open file is renamed, not whatever its path names: another process
    // that removed our temporary file and made one of its own there (another
    // run in the same folder) must never see its unfinished file put in place
    // as ours. Such a file fails here (LocalIO), and nothing of the other's is
    // touched. A link standing at the destination is replaced, not written
    // through.
    if (auto moved = file->renameTo(destination_, ctx_); !moved) return fail(moved.error());
  }
  file.reset();
  // Only a multipart download has a record (that of a leftover temporary
  // file went when the file was created anew).
  if (multipart_) (void)fs_.removeFile(recordPath_);
  return DownloadResult{written_, etag_, crc_};
}

void FileDownload::discardWork() {
  // The record goes first: a record must never describe bytes that are gone.
  (void)fs_.removeFile(recordPath_);
  (void)fs_.removeFile(workPath_);
}

// The record is read first and the file opened only when the record names it
// and still fits the object; anything unusable leaves a fresh empty file and
// no record. The bytes the record vouches for are not read here: the download
// checks them while it fetches the rest.
Result<FileDownload::WorkFile> FileDownload::openWorkFile(const ObjectMeta& meta) {
  WorkFile work;
  if (checkpointing()) {
    // An unreadable record (damaged, or not a regular file at all) is no
    // record: the download starts over.
    auto record = readCheckpointFile(fs_, recordPath_);
    // A record keeps the part size it was begun with (an earlier run's, or
    // one written before the size followed the object) when it is one this
    // downloader could have chosen.
    if (record && *record && (*record)->partSize != layoutPart_ &&
        (*record)->partSize >= std::min(kSmallestPart, partSize()) &&
        (*record)->partSize <= partSize()) {
      layoutPart_ = (*record)->partSize;
    }
    CheckpointRecord want{request_.bucket, request_.key, destination_, workPath_, meta.size,
                          meta.lastModified, meta.etag, layoutPart(), {}, {}};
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
  layoutPart_ = partSizeFor(meta.size, partSize(), partFlight_.limit());
  auto created = createWorkFile();
  if (!created) return fail(created.error());
  work.file = std::move(*created);
  return work;
}

// Drops from `work` the parts and prefixes that reach past the end of its
// file (cut short since the record was written), and cuts a file longer than
// the object.
Result<void> FileDownload::keepWhatTheFileHolds(const ObjectMeta& meta,
                                                platform::RandomAccessFile& file, WorkFile& work) {
  auto fileSize = file.size();
  if (!fileSize) return fail(fileSize.error());
  if (*fileSize > meta.size) {
    if (auto cut = file.truncate(meta.size); !cut) return fail(cut.error());
    *fileSize = meta.size;
  }
  std::erase_if(work.parts, [&](const auto& entry) {
    return std::min(entry.first * layoutPart() + layoutPart(), meta.size) > *fileSize;
  });
  std::erase_if(work.prefixes, [&](const auto& entry) {
    return entry.first * layoutPart() + entry.second.length > *fileSize;
  });
  return {};
}

// Whether the `length` bytes of `file` at `start` have the CRC-64 `crc`.
Result<bool> FileDownload::holdsBytes(platform::RandomAccessFile& file, int64_t start,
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

// The workers of a multipart round: as many threads as parts may be in
// flight, started as the limit grows rather than all at once (each thread
// that has written keeps its buffer's memory in an allocator arena of its
// own), then `checker` (when set) on a thread of its own.
class PartWorkers {
 public:
  PartWorkers(std::function<void()> worker, int most) : worker_(std::move(worker)), most_(most) {}
  PartWorkers(const PartWorkers&) = delete;
  PartWorkers& operator=(const PartWorkers&) = delete;

  void startChecker(const std::function<void()>& checker) {
    try {
      std::scoped_lock lock(mu_);
      threads_.emplace_back(checker);
    } catch (const std::system_error&) {
      checker();  // no thread to spare: the checks come first, as a whole
    }
  }
  // Up to `want` workers (never more than `most`) run from now on.
  void grow(int want) {
    std::scoped_lock lock(mu_);
    for (; started_ < std::min(want, most_); ++started_) {
      try {
        threads_.emplace_back(worker_);
      } catch (const std::system_error&) {
        // The system refused another thread: the ones running share the parts.
        return;
      }
    }
  }
  // Waits until every thread has ended, those started meanwhile included; a
  // round that got no thread at all runs one worker here.
  void join() {
    for (;;) {
      std::jthread thread;
      {
        std::scoped_lock lock(mu_);
        if (threads_.empty()) break;
        thread = std::move(threads_.back());
        threads_.pop_back();
      }
      thread.join();
    }
    if (started_ == 0) worker_();
  }

 private:
  const std::function<void()> worker_;
  const int most_;
  std::mutex mu_;
  std::vector<std::jthread> threads_;  // guarded by mu_
  int started_ = 0;                    // workers; guarded by mu_
};

// What the threads of one multipart round share: the object, its file, the
// roles multipart() made, and the round's first failure.
struct FileDownload::PartsRound {
  PartsRound(const CancelContext& ctx, const ObjectMeta& objectMeta, const PartLayout& parts,
             platform::RandomAccessFile& workFile, PartQueue& partQueue, RecordWriter& recordWriter,
             PartFlusher& partFlusher)
      : meta(objectMeta), layout(parts), file(workFile), queue(partQueue), record(recordWriter),
        flusher(partFlusher), link(ctx.token(), [this] { stop.cancel(); }) {}

  // Records the first failure of any thread and lets no part start after it.
  // A change of the object also stops the transfers (their remaining bytes
  // are worthless); other failures let running parts finish, so that their
  // bytes count for the next attempt.
  void fail(const Error& err, bool changedObject) {
    {
      std::scoped_lock lock(mu);
      if (changedObject && !changed) {
        changed = true;
        stop.cancel();
      }
      if (!isCancelled(err) && !firstError) firstError = err;
      failed.store(true);
    }
    queue.stop();
  }
  bool objectChanged() const {
    std::scoped_lock lock(mu);
    return changed;
  }
  std::optional<Error> failure() const {
    std::scoped_lock lock(mu);
    return firstError;
  }

  const ObjectMeta& meta;
  const PartLayout& layout;
  platform::RandomAccessFile& file;
  PartQueue& queue;
  RecordWriter& record;
  PartFlusher& flusher;
  // The transfers' cancellation: the caller's, or a change of the object.
  CancelContext stop;
  std::stop_callback<std::function<void()>> link;
  mutable std::mutex mu;
  std::optional<Error> firstError;  // guarded by mu
  bool changed = false;             // guarded by mu
  std::atomic<bool> failed{false};
  std::atomic<int64_t> written{0};  // bytes of the object written by this round
};

Result<FileDownload::Outcome> FileDownload::multipart(const ObjectMeta& meta) {
  // Checked before anything is opened or fetched: no byte could be vouched for.
  if (options_.verifyData && meta.crc64Unreadable) return crcUnreadable(request_.key);
  multipart_ = true;
  // The round trip the HEAD took decides how many parts go in flight, and
  // with that the size of a new download's parts.
  partFlight_.roundTrip(headTook_);
  auto work = openWorkFile(meta);
  if (!work) return fail(work.error());
  std::unique_ptr<platform::RandomAccessFile> opened = std::move(work->file);
  const PartLayout layout{meta.size, layoutPart()};
  if (auto grown = growToSize(*opened, meta.size); !grown) return fail(grown.error());
  PartPlan plan = planParts(layout, work->parts, work->prefixes, options_.verifyData);
  progress_.begin(plan.trustedBytes, meta.size);

  // As many parts in flight as the gauge allows; it hears of every byte that
  // arrives.
  PartQueue queue(std::move(plan.toFetch), !plan.toCheck.empty(),
                  [this] { return partFlight_.limit(); });
  RecordWriter record(fs_, recordPath_,
                      CheckpointRecord{request_.bucket, request_.key, destination_, workPath_,
                                       meta.size, meta.lastModified, meta.etag, layoutPart(),
                                       std::move(work->parts), std::move(work->prefixes)},
                      checkpointing(), prefixStep());
  PartFlusher flusher(*opened);
  PartsRound round(ctx_, meta, layout, *opened, queue, record, flusher);
  PartWorkers workers([&] { fetchParts(round); },
                      static_cast<int>(std::min<int64_t>(std::max(options_.parallel, 1), layout.count())));
  auto onFailure = [&round](const Error& err) { round.fail(err, false); };
  record.start(onFailure);
  flusher.start(onFailure);
  if (!plan.toCheck.empty()) {
    workers.startChecker([&] { checkRestoredParts(round, plan.toCheck); });
  }
  // A raised limit starts more workers and wakes those waiting for a place.
  partFlight_.setOnChange([this, &queue, &workers] {
    workers.grow(partFlight_.limit());
    queue.limitChanged();
  });
  workers.grow(partFlight_.limit());
  workers.join();
  partFlight_.setOnChange(nullptr);

  // After a failure or an interrupt, what the parts in flight got counts for
  // the next call: the record names their prefixes as they are now (best
  // effort: the call fails anyway). The news of a complete download is
  // written too: the flush and the rename after it may still fail.
  const bool changed = round.objectChanged();
  record.finish(changed                                  ? RecordWriter::Ending::Abandoned
                : ctx_.cancelled() || round.failed.load() ? RecordWriter::Ending::Interrupted
                                                          : RecordWriter::Ending::Complete);
  flusher.finish();
  if (ctx_.cancelled()) return fail(cancelledError());
  if (changed) return Outcome::Changed;
  if (auto failure = round.failure()) return fail(*failure);
  return completeParts(meta, layout, std::move(opened), record.finishedParts(),
                       round.written.load());
}

// The parts a record lists, checked on a thread of their own while the
// workers fetch the others; one that fails its check joins the queue.
void FileDownload::checkRestoredParts(PartsRound& round,
                                      const std::vector<std::pair<int64_t, uint64_t>>& toCheck) {
  for (const auto& [index, crc] : toCheck) {
    if (round.failed.load() || round.stop.cancelled()) break;
    const int64_t length = round.layout.length(index);
    auto held = holdsBytes(round.file, round.layout.start(index), length, crc, round.stop);
    if (!held) {
      round.fail(held.error(), false);
      break;
    }
    if (*held) {
      progress_.add(length);
      continue;
    }
    // The temporary file was changed or damaged since the record was
    // written: the part is fetched again.
    round.record.partRejected(index);
    round.queue.add(index);
  }
  round.queue.closeIntake();
}

void FileDownload::fetchParts(PartsRound& round) {
  const SpanWriter::WrittenFn recordPrefix = [&round](const Span& span) -> Result<void> {
    if (span.pos == span.start || span.pos == *span.end) return {};  // nothing yet, or finished
    return round.record.prefixGrew(span.index, PartPrefix{span.pos - span.start, span.crc});
  };
  while (std::optional<int64_t> index = round.queue.take(round.stop.token())) {
    const int64_t start = round.layout.start(*index);
    const int64_t length = round.layout.length(*index);
    Span span{*index, start, start, start + length, 0};
    if (std::optional<PartPrefix> prefix = round.record.prefixOf(*index)) {
      // The bytes a part got before the interruption are checked like a
      // finished part by the worker that takes it, which then fetches only
      // the rest, or all of it when they do not match.
      Result<bool> held = true;
      if (options_.verifyData) {
        held = holdsBytes(round.file, start, prefix->length, prefix->crc, round.stop);
      }
      if (!held) {
        round.queue.done();
        round.fail(held.error(), false);
        return;
      }
      if (*held) {
        span.pos = start + prefix->length;
        span.crc = prefix->crc;
        if (options_.verifyData) progress_.add(prefix->length);
      } else {
        round.record.prefixRejected(*index);
      }
    }
    const int64_t from = span.pos;
    std::optional<ObjectMeta> version = round.meta;
    auto fetched = fetch(span, version, round.file, round.stop, recordPrefix);
    round.queue.done();
    if (!fetched) {
      round.fail(fetched.error(), objectChanged(fetched.error()));
      continue;
    }
    round.written.fetch_add(start + length - from);
    round.flusher.written(start, length);
    if (auto saved = round.record.partFinished(*index, span.crc); !saved) {
      round.fail(saved.error(), false);
    }
  }
}

Result<FileDownload::Outcome> FileDownload::completeParts(
    const ObjectMeta& meta, const PartLayout& layout,
    std::unique_ptr<platform::RandomAccessFile> opened, const std::map<int64_t, uint64_t>& parts,
    int64_t written) {
  if (static_cast<int64_t>(parts.size()) != layout.count()) {
    return fail("oss: " + request_.key + ": the download ended with parts missing");
  }
  uint64_t combined = 0;
  for (const auto& [index, crc] : parts) {
    combined = crc64Combine(combined, crc, static_cast<uint64_t>(layout.length(index)));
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
  auto fileSize = opened->size();
  if (!fileSize) return fail(fileSize.error());
  if (*fileSize != meta.size) {
    opened.reset();
    discardWork();
    return sizeMismatch(request_.key, *fileSize, meta.size);
  }
  // The last flush of the file, before its rename: the size test of a later
  // task must never take a torn file for a downloaded one. The flusher has
  // flushed all but the last parts, so little is left to wait for.
  if (auto synced = opened->sync(); !synced) return fail(synced.error());
  written_ = written;
  finished_ = std::move(opened);
  etag_ = meta.etag;
  crc_ = combined;
  return Outcome::Done;
}

// Streams the span's bytes to their offsets. After a transient failure the
// rest is asked for again, from the byte where the transfer stopped and on
// condition (If-Match) that the object is still the version being written:
// the one `version` names, or for a one-request object the one its first
// answer named. An object that turned out to be another one fails with kind
// PreconditionFailed (objectChanged).
Result<void> FileDownload::fetch(Span& span, std::optional<ObjectMeta>& version,
                                 platform::RandomAccessFile& file, const CancelContext& stop,
                                 const SpanWriter::WrittenFn& onWritten) {
  const bool isPart = span.index >= 0;
  // A small object needs no buffer of the full size.
  const std::optional<int64_t> expected =
      span.end ? std::optional<int64_t>(*span.end - span.pos) : request_.sizeHint;
  // The gauge of the requests in flight hears of every byte of a part, and
  // of every failed request.
  FlightGauge* flight = isPart ? &partFlight_ : options_.singleFlight;
  SpanWriter writer(file, writeMutex_, span, isPart ? partBuffer() : writeBuffer(), expected,
                    [this, isPart](int64_t bytes) {
                      progress_.add(bytes);
                      if (isPart) partFlight_.add(bytes);
                    },
                    onWritten);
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
      if (auto taken = writer.take(data, size); !taken) {
        sinkError = taken.error();
        return false;
      }
      if (!isPart && wholeMd5_) wholeMd5_->update(data, size);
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
        // Every byte of the version, from its first, goes through the digest.
        wholeMd5_ =
            options_.verifyData && checkedByMd5(meta) ? std::make_unique<platform::Md5>() : nullptr;
      };
    }
    auto got = client_.getObject(request_.bucket, request_.key, options, sink, stop);
    if (sinkError) return fail(*sinkError);
    // Whatever arrived counts: a re-request continues after it.
    if (auto w = writer.flush(); !w) return fail(w.error());
    if (!version && answered) {
      // The first answer of a one-request object names the version that the
      // rest, should the body break, must come from.
      version = *answered;
      span.end = answered->size;
    }

    Error cause("");
    if (got) {
      if (got->etag != version->etag) {
        return fail("oss: object " + request_.key + " changed during download: " +
                        describeMeta(*version) + " became " + describeMeta(*got),
                    ErrorKind::PreconditionFailed);
      }
      // The same version with another size: the service contradicts itself
      // (its Content-Range gives another total than the object has), which
      // is no change of the object, and asking again gets the same answer.
      if (got->size != version->size) {
        return fail("oss: the service's answers for " + request_.key + " disagree: " +
                        describeMeta(*version) + ", but the Content-Range from byte " +
                        std::to_string(pieceStart) + " gives " + std::to_string(got->size) +
                        " bytes as the object's size",
                    ErrorKind::Permanent);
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
      // A refused answer comes again when asked again (and a failed If-Match
      // means the object changed); only a failed, broken or busy exchange is
      // worth another request.
      if (got.error().kind() != ErrorKind::Transient) return fail(got.error());
      cause = got.error();
    }
    if (flight) flight->failed();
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

FileDownloader::FileDownloader(const Client& client, platform::FileSystem& fileSystem,
                               FileDownloaderOptions options)
    : client_(client), fs_(fileSystem), options_(std::move(options)),
      partFlight_(std::make_unique<FlightGauge>(
          std::min(kStartInFlight, std::max(options_.parallel, 1)), std::max(options_.parallel, 1))) {}

FileDownloader::~FileDownloader() = default;

Result<DownloadResult> FileDownloader::downloadFile(const CancelContext& ctx,
                                                    const DownloadRequest& request,
                                                    const std::string& destination) {
  FileDownload download(client_, fs_, options_, *partFlight_, ctx, request);
  return download.run(destination);
}

}  // namespace varnok::oss
