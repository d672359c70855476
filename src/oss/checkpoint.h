// The resume record of one multipart download: which object and destination it
// belongs to, and which parts of the temporary file are already written.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace varnok::platform {
class FileSystem;
}

namespace varnok::oss {

// The bytes of an unfinished part that are already in the temporary file:
// its first `length` bytes, whose CRC-64 is `crc`.
struct PartPrefix {
  int64_t length = 0;
  uint64_t crc = 0;
  bool operator==(const PartPrefix&) const = default;
};

struct CheckpointRecord {
  std::string bucket;
  std::string key;
  std::string destination;  // absolute path of the final file
  // Absolute path of the temporary file the parts are written into: only a
  // file a record names is ever resumed as the program's own.
  std::string tempPath;
  int64_t objectSize = 0;   // bytes, from the metadata request
  std::string lastModified;  // the Last-Modified header as sent
  std::string etag;          // with its quotes
  int64_t partSize = 0;      // bytes
  // Finished parts: part index (counting from 0) → CRC-64 of that part's bytes.
  // Parts may finish out of order, so this is a set, not a prefix.
  std::map<int64_t, uint64_t> finishedParts;
  // Parts in flight when the record was written: part index → the prefix
  // already written. Never a finished part, never empty, never a whole part.
  std::map<int64_t, PartPrefix> partialParts;
};

// True when both records describe the same download of the same object
// version: every field except finishedParts is equal.
bool sameDownload(const CheckpointRecord& a, const CheckpointRecord& b);

// The record as bytes: a magic line, a version, length-prefixed fields (any
// byte may appear in a key), the finished parts, the prefixes of unfinished
// ones, and a closing CRC-64 over everything before it.
std::string encodeCheckpoint(const CheckpointRecord& record);
// Parses bytes written by encodeCheckpoint, or by earlier versions: 2 had no
// prefixes, 1 no temporary file's path either (it was always the destination
// with ".temp"). Fails (text starting with "checkpoint record:") on a wrong
// magic or version, a damaged or truncated content, a failed integrity check,
// parts outside the object, or a prefix that is empty, covers its whole part
// or belongs to a finished part.
[[nodiscard]] Result<CheckpointRecord> decodeCheckpoint(std::string_view bytes);

// Where the record of a download through `absoluteTempPath` lives: beside the
// temporary file, with ".vvcp" appended.
std::string checkpointPathFor(const std::string& absoluteTempPath);

// Largest record readCheckpointFile accepts: far above the record of any
// object (a few dozen bytes per finished part plus the key and paths).
inline constexpr size_t kMaxCheckpointBytes = 64 << 20;

// The record at `path`, read only when it is a regular file of at most
// kMaxCheckpointBytes (a link to a device or a FIFO never blocks or fills
// memory); nullopt when nothing stands there. A record that cannot be read or
// decoded is an error.
[[nodiscard]] Result<std::optional<CheckpointRecord>> readCheckpointFile(
    platform::FileSystem& fileSystem, const std::string& path);

}  // namespace varnok::oss
