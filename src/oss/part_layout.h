// How an object of a multipart download falls into parts.
#pragma once

#include <algorithm>
#include <cstdint>

namespace varnok::oss {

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
