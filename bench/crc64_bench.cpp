// CRC-64 throughput on 1 GiB in memory: the ISA-L path and the portable loop.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "oss/crc64.h"

int main() {
  constexpr size_t kSize = size_t{1} << 30;
  std::string data(kSize, '\0');
  std::mt19937_64 gen(42);
  for (size_t i = 0; i + 8 <= kSize; i += 8) {
    uint64_t v = gen();
    data.replace(i, 8, reinterpret_cast<const char*>(&v), 8);
  }
  auto measure = [&](const char* name, auto fn) {
    auto start = std::chrono::steady_clock::now();
    uint64_t crc = fn(0, data.data(), data.size());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("crc64 %-9s %6.2f GB/s  (crc %016llx)\n", name, kSize / s / 1e9,
                static_cast<unsigned long long>(crc));
    return s;
  };
  double portable = measure("portable", varnok::oss::crc64Portable);
  if (varnok::oss::crc64Accelerated()) {
    double fast = measure("isa-l", [](uint64_t c, const void* d, size_t n) {
      return varnok::oss::crc64(c, d, n);
    });
    std::printf("crc64 ratio isa-l/portable: %.1fx\n", portable / fast);
  } else {
    std::printf("crc64 isa-l: not in this build\n");
  }
}
