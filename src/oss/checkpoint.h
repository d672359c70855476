// The resume record of one multipart download: which object and destination it
// belongs to, and which parts of the temporary file are already written.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace varnok::oss {

struct CheckpointRecord {
  std::string bucket;
  std::string key;
  std::string destination;  // absolute path of the final file
  int64_t objectSize = 0;   // bytes, from the metadata request
  std::string lastModified;  // the Last-Modified header as sent
  std::string etag;          // with its quotes
  int64_t partSize = 0;      // bytes
  // Finished parts: part index (counting from 0) → CRC-64 of that part's bytes.
  // Parts may finish out of order, so this is a set, not a prefix.
  std::map<int64_t, uint64_t> finishedParts;
};

// True when both records describe the same download of the same object
// version: every field except finishedParts is equal.
bool sameDownload(const CheckpointRecord& a, const CheckpointRecord& b);

// The record as bytes: a magic line, a version, length-prefixed fields (any
// byte may appear in a key), the finished parts, and a closing CRC-64 over
// everything before it.
std::string encodeCheckpoint(const CheckpointRecord& record);
// Parses bytes written by encodeCheckpoint. Fails (text starting with
// "checkpoint record:") on a wrong magic or version, a damaged or truncated
// content, a failed integrity check, or parts outside the object.
[[nodiscard]] Result<CheckpointRecord> decodeCheckpoint(std::string_view bytes);

// Where the record of a download through `absoluteTempPath` lives: beside the
// temporary file, with ".vvcp" appended.
std::string checkpointPathFor(const std::string& absoluteTempPath);

}  // namespace varnok::oss
