// CRC-64 as the object-storage service computes it (ECMA-182 polynomial,
// reflected, init and final XOR all ones; also known as CRC-64/XZ).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace varnok::oss {

// Continues `crc` (0 to start) over `data`: crc64(crc64(0, A), B) == crc64(0, A‖B).
// Uses ISA-L when the build has it, else the portable table loop.
uint64_t crc64(uint64_t crc, const void* data, size_t size);
inline uint64_t crc64(uint64_t crc, std::string_view data) {
  return crc64(crc, data.data(), data.size());
}
// The portable implementation, always available (tests compare the two).
uint64_t crc64Portable(uint64_t crc, const void* data, size_t size);
// True when crc64 uses ISA-L.
bool crc64Accelerated();
// CRC of A‖B from crc(A), crc(B) and the length of B in bytes.
uint64_t crc64Combine(uint64_t crcA, uint64_t crcB, uint64_t lengthB);

}  // namespace varnok::oss
