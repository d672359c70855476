// The check shared by the resume-record fuzz targets: a record that was
// accepted is written so that it reads back the same, every part and every
// prefix of a part in flight included.
#pragma once

#include <cstdlib>
#include <string_view>

#include "oss/checkpoint.h"

namespace varnok::fuzz {

inline void decodeAndCheckRoundTrip(std::string_view bytes) {
  Result<oss::CheckpointRecord> record = oss::decodeCheckpoint(bytes);
  if (!record) return;
  Result<oss::CheckpointRecord> again = oss::decodeCheckpoint(oss::encodeCheckpoint(*record));
  if (!again || !oss::sameDownload(*record, *again) ||
      again->finishedParts != record->finishedParts ||
      again->partialParts != record->partialParts) {
    std::abort();
  }
}

}  // namespace varnok::fuzz
