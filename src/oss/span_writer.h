// Writes the bytes of one stretch of a download's file as they arrive, in
// blocks of a buffer's size.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"

namespace varnok::platform {
class RandomAccessFile;
}

namespace varnok::oss {

// Bytes of the object still to fetch into one stretch of the file.
struct Span {
  int64_t index = -1;          // part number; -1 for an object fetched in one request
  int64_t start = 0;           // first byte of the stretch
  int64_t pos = 0;             // next byte to write
  std::optional<int64_t> end;  // exclusive; unknown before a one-request object's first answer
  uint64_t crc = 0;            // of the bytes [start, pos)
};

// A body arrives in pieces of a few KiB; it reaches the file in blocks of up
// to `bufferSize` bytes (fewer on a slow line: bytes held kLongestHold are
// written with the next piece that arrives), and a large piece goes to the
// file straight from the transport's buffer. Each block is reported as
// progress once written, then to `onWritten` with every byte up to span.pos
// in the file.
// Invariant: the bytes held are the ones just before span.pos, and span.crc
// covers them already.
// Not safe for two threads at once; several writers may share one file.
class SpanWriter {
 public:
  // Called after each write of a span with the bytes [span.start, span.pos)
  // in the file; a failure ends the span's transfer.
  using WrittenFn = std::function<Result<void>(const Span&)>;
  // On a slow line the buffer would fill for seconds with no progress shown.
  static constexpr std::chrono::milliseconds kLongestHold{100};

  // Borrowed, and must outlive the writer: `file`, `writeMutex` (taken around
  // each write into the file, shared by every writer into it), `span`,
  // `onWritten` (may be empty). `expected`: the bytes still to come, when
  // known, so that a small object gets no buffer of the full size.
  SpanWriter(platform::RandomAccessFile& file, std::mutex& writeMutex, Span& span,
             size_t bufferSize, std::optional<int64_t> expected,
             std::function<void(int64_t)> onProgress, const WrittenFn& onWritten);

  // Takes the `size` bytes that continue the span at span.pos, writing what
  // fills the buffer. Returns the first failed write's or onWritten's error.
  [[nodiscard]] Result<void> take(const char* data, size_t size);
  // Writes the bytes held.
  [[nodiscard]] Result<void> flush();

 private:
  // Writes the `size` bytes just before span.pos.
  Result<void> writeOut(const char* data, size_t size);

  platform::RandomAccessFile& file_;
  std::mutex& writeMutex_;
  Span& span_;
  const size_t bufferSize_;
  std::function<void(int64_t)> onProgress_;
  const WrittenFn& onWritten_;
  std::vector<char> pending_;
  std::chrono::steady_clock::time_point heldSince_;  // when pending_ got its first byte
};

}  // namespace varnok::oss
