// Keeps the resume record of a multipart download and writes it while the
// parts are fetched.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/error.h"
#include "oss/checkpoint.h"

namespace varnok::platform {
class FileSystem;
class ReplacingFile;
}  // namespace varnok::platform

namespace varnok::oss {

// The record on disk names a part once its bytes were written to the file,
// and the prefix of a part in flight once it grew by `prefixStep` bytes; not
// once they reached the disk: after a crash a record may outlive some bytes,
// which the CRC check on resume finds, at the cost of fetching them again.
// So no worker waits for the disk: the record is written on a thread of its
// own, always in its newest state (news that arrives while a save runs is
// folded into the next one, and an older record never replaces a newer one),
// while the workers go on fetching. If the system refuses that thread, the
// caller with news writes it, one at a time: news that arrives while another
// caller writes is left to that one.
// Once the disk refuses a record, nothing more is written.
// Thread safety: every method but start() may be called from any thread.
class RecordWriter {
 public:
  // How the download ended, for what finish() writes last.
  enum class Ending {
    Complete,     // every part is in: whatever news there is
    Interrupted,  // failed or cancelled: the news and the prefixes of the parts in flight
    Abandoned,    // the object changed: nothing, the record is worthless
  };

  // `record`: the state to start from (parts and prefixes a resume kept).
  // `enabled` false: the record is kept in memory only. `fileSystem` must
  // outlive the writer.
  RecordWriter(platform::FileSystem& fileSystem, std::string path, CheckpointRecord record,
               bool enabled, int64_t prefixStep);
  // Ends the thread without writing what is left (as Ending::Abandoned).
  ~RecordWriter();
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // Starts the writing thread; a record the disk refuses there is passed to
  // `onFailure` on that thread.
  void start(std::function<void(const Error&)> onFailure);

  // The prefix the record names for part `index`, if any.
  std::optional<PartPrefix> prefixOf(int64_t index) const;
  // Part `index` is written whole, with CRC-64 `crc`; its prefix goes. Without
  // the thread, fails when this call's save does.
  [[nodiscard]] Result<void> partFinished(int64_t index, uint64_t crc);
  // Part `index` in flight has `prefix` in the file (never empty, never the
  // whole part). Saved once it grew by prefixStep since the last save named
  // it; without the thread, fails when this call's save does.
  [[nodiscard]] Result<void> prefixGrew(int64_t index, PartPrefix prefix);
  // A finished part failed its check: it goes from the record with the next save.
  void partRejected(int64_t index);
  // A prefix failed its check: the record forgets it (the part's transfer
  // starts at its first byte, and records its prefix anew).
  void prefixRejected(int64_t index);

  // Writes what `ending` asks for (a failed save is not reported: the download
  // fails or ends anyway, and the final flush and rename may still fail) and
  // ends the thread. Called once; nothing may be reported after it.
  void finish(Ending ending);
  // The finished parts as they stand; complete after finish().
  std::map<int64_t, uint64_t> finishedParts() const;

 private:
  // Writes the newest state until no news is left, unless another call is
  // writing already. Requires: `lock` holds mu_.
  Result<void> save(std::unique_lock<std::mutex>& lock);
  Result<void> requestSave(std::unique_lock<std::mutex>& lock);
  void run(std::stop_token token);

  platform::FileSystem& fs_;
  const std::string path_;
  const bool enabled_;
  const int64_t prefixStep_;
  std::function<void(const Error&)> onFailure_;  // set before the thread starts

  mutable std::mutex mu_;
  std::condition_variable_any news_;
  CheckpointRecord record_;                // guarded by mu_
  std::map<int64_t, int64_t> savedPrefix_;  // guarded by mu_: prefix lengths the last save named
  bool dirty_ = false;      // guarded by mu_: record_ holds news its file does not
  bool writing_ = false;    // guarded by mu_: a save is in progress
  bool running_ = false;    // guarded by mu_: the thread writes the records
  bool done_ = false;       // guarded by mu_: the thread writes what is left, then ends
  bool refused_ = false;    // guarded by mu_: the disk refused a record
  // Used by the one writer of the moment (writing_).
  std::unique_ptr<platform::ReplacingFile> file_;
  std::jthread thread_;
};

}  // namespace varnok::oss
