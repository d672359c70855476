// Fuzz target: the fields of a resume record. The input is a record without
// its closing integrity line, which is computed and appended here: inputs
// whose checksum is wrong never reach the field parser, so mutations of the
// raw record (checkpoint_fuzz.cpp) almost all stop at the integrity check.
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "checkpoint_round_trip.h"
#include "oss/crc64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string record(reinterpret_cast<const char*>(data), size);
  char line[32];
  std::snprintf(line, sizeof line, "crc64 %016" PRIx64 "\n", varnok::oss::crc64(0, record));
  record += line;
  varnok::fuzz::decodeAndCheckRoundTrip(record);
  return 0;
}
