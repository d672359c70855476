#include "oss/crc64.h"

#include <array>

#if VARNOK_HAVE_ISAL
#include <isa-l/crc64.h>
#endif

namespace varnok::oss {
namespace {

constexpr uint64_t kPolyReflected = 0xC96C5795D7870F42ULL;

// Slicing-by-8 tables: kTables[0] is the classic byte table; kTables[k][b] is the
// register contribution of byte b followed by k zero bytes.
using Tables = std::array<std::array<uint64_t, 256>, 8>;

constexpr Tables makeTables() {
  Tables t{};
  for (uint64_t b = 0; b < 256; ++b) {
    uint64_t crc = b;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) ? (crc >> 1) ^ kPolyReflected : crc >> 1;
    }
    t[0][b] = crc;
  }
  for (size_t k = 1; k < 8; ++k) {
    for (size_t b = 0; b < 256; ++b) {
      uint64_t prev = t[k - 1][b];
      t[k][b] = (prev >> 8) ^ t[0][prev & 0xFF];
    }
  }
  return t;
}

constexpr Tables kTables = makeTables();

// Loads 8 bytes as a little-endian value whatever the host order or alignment.
inline uint64_t loadLe64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Applies a 64x64 GF(2) matrix (one column per input bit) to a vector.
uint64_t gf2Times(const std::array<uint64_t, 64>& mat, uint64_t vec) {
  uint64_t sum = 0;
  for (size_t i = 0; vec != 0; ++i, vec >>= 1) {
    if (vec & 1) sum ^= mat[i];
  }
  return sum;
}

void gf2Square(std::array<uint64_t, 64>& square, const std::array<uint64_t, 64>& mat) {
  for (size_t n = 0; n < 64; ++n) square[n] = gf2Times(mat, mat[n]);
}

}  // namespace

uint64_t crc64Portable(uint64_t crc, const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  crc = ~crc;
  while (size >= 8) {
    uint64_t v = crc ^ loadLe64(p);
    crc = kTables[7][v & 0xFF] ^ kTables[6][(v >> 8) & 0xFF] ^ kTables[5][(v >> 16) & 0xFF] ^
          kTables[4][(v >> 24) & 0xFF] ^ kTables[3][(v >> 32) & 0xFF] ^
          kTables[2][(v >> 40) & 0xFF] ^ kTables[1][(v >> 48) & 0xFF] ^ kTables[0][v >> 56];
    p += 8;
    size -= 8;
  }
  while (size-- > 0) {
    crc = kTables[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  }
  return ~crc;
}

#if VARNOK_HAVE_ISAL
uint64_t crc64(uint64_t crc, const void* data, size_t size) {
  // ISA-L's reflected variant inverts the seed on entry and the result on exit,
  // which is exactly the continuation convention of crc64Portable.
  if (size == 0) return crc;
  return crc64_ecma_refl(crc, static_cast<const unsigned char*>(data), size);
}
bool crc64Accelerated() { return true; }
#else
uint64_t crc64(uint64_t crc, const void* data, size_t size) {
  return crc64Portable(crc, data, size);
}
bool crc64Accelerated() { return false; }
#endif

uint64_t crc64Combine(uint64_t crcA, uint64_t crcB, uint64_t lengthB) {
  if (lengthB == 0) return crcA;

  std::array<uint64_t, 64> even{};  // operator for an even power-of-two number of zero bits
  std::array<uint64_t, 64> odd{};   // and for an odd one

  // The operator for one zero bit: the register shifts right by one, and the
  // polynomial comes in when the low bit falls out.
  odd[0] = kPolyReflected;
  uint64_t row = 1;
  for (size_t n = 1; n < 64; ++n) {
    odd[n] = row;
    row <<= 1;
  }
  gf2Square(even, odd);  // two zero bits
  gf2Square(odd, even);  // four zero bits

  // Each pass squares once more, so the first pass yields the one-byte
  // operator; apply it for every set bit of the length in bytes.
  do {
    gf2Square(even, odd);
    if (lengthB & 1) crcA = gf2Times(even, crcA);
    lengthB >>= 1;
    if (lengthB == 0) break;
    gf2Square(odd, even);
    if (lengthB & 1) crcA = gf2Times(odd, crcA);
    lengthB >>= 1;
  } while (lengthB != 0);

  return crcA ^ crcB;
}

}  // namespace varnok::oss
