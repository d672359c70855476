// How an object of a multipart download falls into parts.
#pragma once

#include <algorithm>
#include <cstdint>

namespace varnok::oss {

// The largest part of a multipart download, and the largest object fetched in
// one request: 30 MiB.
inline constexpr int64_t kPartSize = 30 << 20;

// The one rule for which objects are fetched in parts (ranged requests, a
// resume record, alone among the files in flight) and which in one request:
// in parts when larger than a part. The downloader, the sizing of a run and
// the scheduler of its files all ask this.
constexpr bool fetchesInParts(int64_t size, int64_t partSize = kPartSize) {
  return size > partSize;
}

// Parts of `partSize` bytes from the object's first byte; the last one holds
// what is left. Requires: size > 0, partSize > 0.
struct PartLayout {
  int64_t size = 0;      // bytes of the object
  int64_t partSize = 0;  // bytes

  int64_t count() const { return (size + partSize - 1) / partSize; }
  int64_t start(int64_t index) const { return index * partSize; }
  int64_t length(int64_t index) const { return std::min(partSize, size - index * partSize); }
};

}  // namespace varnok::oss
