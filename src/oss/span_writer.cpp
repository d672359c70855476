#include "oss/span_writer.h"

#include <algorithm>
#include <utility>

#include "oss/crc64.h"
#include "platform/filesystem.h"

namespace varnok::oss {

SpanWriter::SpanWriter(platform::RandomAccessFile& file, std::mutex& writeMutex, Span& span,
                       size_t bufferSize, std::optional<int64_t> expected,
                       std::function<void(int64_t)> onProgress, const WrittenFn& onWritten)
    : file_(file), writeMutex_(writeMutex), span_(span), bufferSize_(bufferSize),
      onProgress_(std::move(onProgress)), onWritten_(onWritten) {
  pending_.reserve(expected ? static_cast<size_t>(std::clamp<int64_t>(
                                  *expected, 0, static_cast<int64_t>(bufferSize)))
                            : bufferSize);
}

Result<void> SpanWriter::take(const char* data, size_t size) {
  while (size > 0) {
    if (pending_.empty() && size >= bufferSize_ / 8) {
      // One copy less of most of the body on a fast line.
      const size_t taken = std::min(size, bufferSize_);
      span_.crc = crc64(span_.crc, data, taken);
      span_.pos += static_cast<int64_t>(taken);
      if (auto w = writeOut(data, taken); !w) return w;
      data += taken;
      size -= taken;
      continue;
    }
    const size_t taken = std::min(size, bufferSize_ - pending_.size());
    pending_.insert(pending_.end(), data, data + taken);
    span_.crc = crc64(span_.crc, data, taken);
    span_.pos += static_cast<int64_t>(taken);
    data += taken;
    size -= taken;
    const auto now = std::chrono::steady_clock::now();
    if (pending_.size() == taken) heldSince_ = now;
    if (pending_.size() == bufferSize_ || (span_.end && span_.pos == *span_.end) ||
        now - heldSince_ >= kLongestHold) {
      if (auto w = flush(); !w) return w;
    }
  }
  return {};
}

Result<void> SpanWriter::flush() {
  if (pending_.empty()) return {};
  auto w = writeOut(pending_.data(), pending_.size());
  pending_.clear();
  return w;
}

Result<void> SpanWriter::writeOut(const char* data, size_t size) {
  const int64_t at = span_.pos - static_cast<int64_t>(size);
  {
    // Writers into one file take turns on its lock in the kernel anyway;
    // waiting here sleeps where the kernel would spin, and leaves the CPU
    // to the workers that are receiving.
    std::scoped_lock lock(writeMutex_);
    if (auto w = file_.writeAt(at, data, size); !w) return w;
  }
  if (onProgress_) onProgress_(static_cast<int64_t>(size));
  // Every byte up to span.pos is in the file now.
  return onWritten_ ? onWritten_(span_) : Result<void>();
}

}  // namespace varnok::oss
