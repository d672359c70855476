// CRC-64 throughput on 1 GiB in memory: the ISA-L path against the portable
// loop. Both must give the same CRC (and the known answer for "123456789"),
// else the run fails with status 1.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "oss/crc64.h"

int main() {
  constexpr uint64_t kCheck = 0x995DC9BBDF1939FAULL;  // CRC-64/XZ of "123456789"
  // Both functions meet the known answer before the gigabyte is filled, so a wrong one ends the
  // run before any time is measured.
  if (varnok::oss::crc64Portable(0, "123456789", 9) != kCheck ||
      varnok::oss::crc64(0, "123456789", 9) != kCheck) {
    std::printf("crc64: wrong result for \"123456789\"\n");
    return 1;
  }

  constexpr size_t kSize = size_t{1} << 30;
  std::string data(kSize, '\0');
  std::mt19937_64 gen(42);
  // kSize is a multiple of 8, so these steps fill the string exactly. The fixed seed makes the
  // data, and so the printed CRC, repeat from run to run.
  for (size_t i = 0; i + 8 <= kSize; i += 8) {
    uint64_t v = gen();
    data.replace(i, 8, reinterpret_cast<const char*>(&v), 8);
  }
  struct Measured {
    double seconds;
    uint64_t crc;
  };
  // The rate uses decimal gigabytes: 1 GiB in 0.5 s prints as 2.15 GB/s.
  auto measure = [&](const char* name, auto fn) {
    auto start = std::chrono::steady_clock::now();
    uint64_t crc = fn(0, data.data(), data.size());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("crc64 %-9s %6.2f GB/s  (crc %016llx)\n", name, kSize / s / 1e9,
                static_cast<unsigned long long>(crc));
    return Measured{s, crc};
  };
  Measured portable = measure("portable", varnok::oss::crc64Portable);
  if (!varnok::oss::crc64Accelerated()) {
    std::printf("crc64 isa-l: not in this build\n");
    return 0;
  }
  // The lambda settles the argument types: crc64 also has a form that takes a string, so `auto`
  // could not deduce which one its bare name means.
  Measured fast = measure(
      "isa-l", [](uint64_t c, const void* d, size_t n) { return varnok::oss::crc64(c, d, n); });
  if (fast.crc != portable.crc) {
    std::printf("crc64: the two implementations disagree\n");
    return 1;
  }
  std::printf("crc64 same result; speed isa-l / portable = %.1f (above 1: isa-l is faster)\n",
              portable.seconds / fast.seconds);
}
