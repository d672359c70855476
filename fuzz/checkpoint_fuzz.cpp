// Fuzz target: the resume record of a multipart download, as a crash or a
// damaged disk may leave it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "oss/checkpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  varnok::Result<varnok::oss::CheckpointRecord> record = varnok::oss::decodeCheckpoint(bytes);
  if (!record) return 0;
  // A record that was accepted is written so that it reads back the same.
  varnok::Result<varnok::oss::CheckpointRecord> again =
      varnok::oss::decodeCheckpoint(varnok::oss::encodeCheckpoint(*record));
  if (!again || !varnok::oss::sameDownload(*record, *again) ||
      again->finishedParts != record->finishedParts) {
    std::abort();
  }
  return 0;
}
