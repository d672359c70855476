/*
 * Keeps a download's resume record in memory and saves it when it has changed enough. Callers
 * change record_ under mu_ and mark it dirty; the saving thread, or the caller itself when there
 * is none, encodes a snapshot and writes it with the lock released. finish() decides whether a
 * last save is due, then joins the thread.
 */
#include "oss/record_writer.h"

#include <system_error>
#include <utility>

#include "platform/filesystem.h"

namespace varnok::oss {

RecordWriter::RecordWriter(platform::FileSystem& fileSystem, std::string path,
                           CheckpointRecord record, bool enabled, int64_t prefixStep)
    : fs_(fileSystem), path_(std::move(path)), enabled_(enabled), prefixStep_(prefixStep),
      record_(std::move(record)) {}

// The jthread's stop request ends the thread's wait without a save.
RecordWriter::~RecordWriter() = default;

void RecordWriter::start(std::function<void(const Error&)> onFailure) {
  onFailure_ = std::move(onFailure);
  try {
    thread_ = std::jthread([this](std::stop_token token) { run(std::move(token)); });
    std::scoped_lock lock(mu_);
    // Reached only once the thread exists; otherwise requestSave() saves on the caller's thread
    // and returns the error instead of passing it to onFailure_.
    running_ = true;
  } catch (const std::system_error&) {
    // The callers with news write the record themselves.
  }
}

std::optional<PartPrefix> RecordWriter::prefixOf(int64_t index) const {
  std::scoped_lock lock(mu_);
  auto found = record_.partialParts.find(index);
  if (found == record_.partialParts.end()) return std::nullopt;
  return found->second;
}

Result<void> RecordWriter::partFinished(int64_t index, uint64_t crc) {
  std::unique_lock lock(mu_);
  record_.finishedParts[index] = crc;
  record_.partialParts.erase(index);
  return requestSave(lock);
}

Result<void> RecordWriter::prefixGrew(int64_t index, PartPrefix prefix) {
  std::unique_lock lock(mu_);
  record_.partialParts[index] = prefix;
  auto saved = savedPrefix_.find(index);
  // Growth counts from the length last encoded: with a step of 100 and 250 saved, 349 stays in
  // memory and 350 asks for a save.
  if (prefix.length - (saved != savedPrefix_.end() ? saved->second : 0) < prefixStep_) return {};
  return requestSave(lock);
}

void RecordWriter::partRejected(int64_t index) {
  std::scoped_lock lock(mu_);
  record_.finishedParts.erase(index);
  // The removal wakes nobody; it goes out with the next save.
  dirty_ = true;
}

void RecordWriter::prefixRejected(int64_t index) {
  std::scoped_lock lock(mu_);
  record_.partialParts.erase(index);
  // Otherwise a part begun again from 0 would be measured against its old length and saved too
  // late.
  savedPrefix_.erase(index);
}

void RecordWriter::finish(Ending ending) {
  {
    std::unique_lock lock(mu_);
    // An interrupt also saves prefixes that grew by less than a step; abandoning drops even a
    // pending save.
    dirty_ = ending != Ending::Abandoned &&
             (dirty_ || (ending == Ending::Interrupted && !record_.partialParts.empty()));
    done_ = true;
    if (!running_) (void)save(lock);
    news_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
}

std::map<int64_t, uint64_t> RecordWriter::finishedParts() const {
  std::scoped_lock lock(mu_);
  return record_.finishedParts;
}

Result<void> RecordWriter::save(std::unique_lock<std::mutex>& lock) {
  if (!enabled_ || refused_) {
    dirty_ = false;  // nothing to write, or a disk that refuses it
    return {};
  }
  // The caller already in the loop below finds dirty_ set when it retakes the lock, and writes
  // this change too.
  if (writing_) return {};
  writing_ = true;
  while (dirty_) {
    std::string encoded = encodeCheckpoint(record_);
    for (const auto& [index, prefix] : record_.partialParts) savedPrefix_[index] = prefix.length;
    dirty_ = false;
    // Only one writer at a time, and each writes the newest state: an older
    // record never replaces a newer one.
    lock.unlock();
    if (!file_) file_ = fs_.replacingFile(path_);
    auto saved = file_->save(encoded);
    lock.lock();
    if (!saved) {
      writing_ = false;
      refused_ = true;
      return saved;
    }
  }
  writing_ = false;
  return {};
}

Result<void> RecordWriter::requestSave(std::unique_lock<std::mutex>& lock) {
  dirty_ = true;
  if (!running_) return save(lock);
  news_.notify_one();
  return {};
}

void RecordWriter::run(std::stop_token token) {
  std::unique_lock lock(mu_);
  for (;;) {
    news_.wait(lock, token, [this] { return dirty_ || done_; });
    // dirty_ is tested rather than done_, so the last save finish() asks for still happens.
    if (!dirty_ || token.stop_requested()) return;
    if (auto saved = save(lock); !saved) {
      lock.unlock();
      onFailure_(saved.error());
      return;
    }
  }
}

}  // namespace varnok::oss
