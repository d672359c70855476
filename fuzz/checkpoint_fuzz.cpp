// Fuzz target: the resume record of a multipart download, as a crash or a
// damaged disk may leave it, its integrity line included.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "checkpoint_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  varnok::fuzz::decodeAndCheckRoundTrip(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
