#include "oss/checkpoint.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <optional>

#include "oss/crc64.h"
#include "platform/filesystem.h"

namespace varnok::oss {
namespace {

constexpr std::string_view kMagic = "varnok-checkpoint\n";
// The version encodeCheckpoint writes; decodeCheckpoint also accepts the two below. A new layout
// needs a new number here and a branch in the decoder for this one.
constexpr int64_t kVersion = 3;
// Records of version 2 lack the prefixes of unfinished parts, and those of
// version 1 the temporary file's path too.
constexpr int64_t kVersionWithoutPrefixes = 2;
constexpr int64_t kVersionWithoutTempPath = 1;
constexpr std::string_view kIntegrityTag = "crc64 ";

// Zero-padded to a fixed width, so 255 gives "00000000000000ff". Both Reader::hex and the
// trailer's position, counted back from the end, depend on these 16 characters.
std::string hex16(uint64_t value) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, value);
  return std::string(buf, 16);
}

// The byte count lets a value hold spaces or newlines without escaping: key "a b" becomes "key 3:a
// b" and a newline.
void putText(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(" ").append(std::to_string(value.size())).append(":");
  out.append(value).append("\n");
}

// A negative value would be written with its minus sign, and Reader::number then refuses it on the
// way back.
void putNumber(std::string& out, std::string_view name, int64_t value) {
  out.append(name).append(" ").append(std::to_string(value)).append("\n");
}

// A strict reader over the record's bytes; every method fails on anything
// that encodeCheckpoint would not have written.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  // Near the end substr yields only what is left, so a truncated input compares unequal. Nothing
  // is consumed on a mismatch.
  bool literal(std::string_view text) {
    if (rest_.substr(0, text.size()) != text) return false;
    rest_.remove_prefix(text.size());
    return true;
  }

  // Digits up to `stop`, consumed together with `stop`.
  std::optional<int64_t> number(char stop) {
    size_t end = rest_.find(stop);
    // The largest int64_t has 19 digits; a 19-digit value above it is caught by the from_chars
    // error below.
    if (end == std::string_view::npos || end == 0 || end > 19) return std::nullopt;
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(rest_.data(), rest_.data() + end, value);
    if (ec != std::errc() || ptr != rest_.data() + end || value < 0) return std::nullopt;
    rest_.remove_prefix(end + 1);
    return value;
  }

  std::optional<uint64_t> hex(char stop) {
    if (rest_.size() < 17 || rest_[16] != stop) return std::nullopt;
    // Sixteen digits, lower-case only, as written; anything else means damage.
    const std::string_view digits = rest_.substr(0, 16);
    if (digits.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
    uint64_t value = 0;
    const char* end = digits.data() + digits.size();
    if (std::from_chars(digits.data(), end, value, 16).ptr != end) return std::nullopt;
    rest_.remove_prefix(17);
    return value;
  }

  std::optional<int64_t> namedNumber(std::string_view name) {
    if (!literal(name) || !literal(" ")) return std::nullopt;
    return number('\n');
  }

  std::optional<std::string> namedText(std::string_view name) {
    if (!literal(name) || !literal(" ")) return std::nullopt;
    auto size = number(':');
    // The size must be strictly below the remaining bytes because a newline follows the value: for
    // "3:abc" plus newline, 4 bytes remain and 3 passes. This also bounds the allocation by the
    // input's length.
    if (!size || static_cast<uint64_t>(*size) >= rest_.size()) return std::nullopt;
    std::string value(rest_.substr(0, static_cast<size_t>(*size)));
    rest_.remove_prefix(static_cast<size_t>(*size));
    if (!literal("\n")) return std::nullopt;
    return value;
  }

  bool atEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

std::unexpected<Error> damaged(std::string_view what) {
  return fail("checkpoint record: " + std::string(what));
}

}  // namespace

// Compares what identifies the download and leaves progress out: records that differ in their
// finished or partial parts still match. A different temporary path does not match, since the
// parts live in that file.
bool sameDownload(const CheckpointRecord& a, const CheckpointRecord& b) {
  return a.bucket == b.bucket && a.key == b.key && a.destination == b.destination &&
         a.tempPath == b.tempPath &&
         a.objectSize == b.objectSize && a.lastModified == b.lastModified && a.etag == b.etag &&
         a.partSize == b.partSize;
}

// Does not validate the record: one with the default part size of 0 is encoded, but
// decodeCheckpoint refuses it.
std::string encodeCheckpoint(const CheckpointRecord& record) {
  std::string out(kMagic);
  putNumber(out, "version", kVersion);
  putText(out, "bucket", record.bucket);
  putText(out, "key", record.key);
  putText(out, "destination", record.destination);
  putText(out, "temp", record.tempPath);
  putNumber(out, "size", record.objectSize);
  putText(out, "last-modified", record.lastModified);
  putText(out, "etag", record.etag);
  putNumber(out, "part-size", record.partSize);
  putNumber(out, "parts", static_cast<int64_t>(record.finishedParts.size()));
  for (const auto& [index, crc] : record.finishedParts) {
    out.append(std::to_string(index)).append(" ").append(hex16(crc)).append("\n");
  }
  putNumber(out, "partial", static_cast<int64_t>(record.partialParts.size()));
  for (const auto& [index, prefix] : record.partialParts) {
    out.append(std::to_string(index)).append(" ").append(std::to_string(prefix.length));
    out.append(" ").append(hex16(prefix.crc)).append("\n");
  }
  // Computed before the tag is appended: the check covers exactly the bytes
  // that decodeCheckpoint sees in front of the integrity line.
  const uint64_t integrity = crc64(0, out);
  out.append(kIntegrityTag).append(hex16(integrity)).append("\n");
  return out;
}

Result<CheckpointRecord> decodeCheckpoint(std::string_view bytes) {
  // The integrity line is checked first: a damaged record must never be
  // parsed into something that looks valid.
  constexpr size_t kTrailer = 6 + 16 + 1;  // "crc64 " + hex + "\n"
  // The size test also keeps the subtraction for the body below from wrapping around.
  if (bytes.size() < kMagic.size() + kTrailer || bytes.substr(0, kMagic.size()) != kMagic) {
    return damaged("not a checkpoint record");
  }
  std::string_view body = bytes.substr(0, bytes.size() - kTrailer);
  Reader trailer(bytes.substr(body.size()));
  std::optional<uint64_t> stored;
  if (trailer.literal(kIntegrityTag)) stored = trailer.hex('\n');
  if (!stored || !trailer.atEnd()) return damaged("integrity line missing");
  if (*stored != crc64(0, body)) return damaged("integrity check failed");

  // The body ends before the integrity line, so reaching its end later means every byte was
  // accounted for.
  Reader in(body.substr(kMagic.size()));
  auto version = in.namedNumber("version");
  if (!version) return damaged("version missing");
  if (*version != kVersion && *version != kVersionWithoutPrefixes &&
      *version != kVersionWithoutTempPath) {
    return damaged("unsupported version " + std::to_string(*version));
  }

  CheckpointRecord record;
  auto bucket = in.namedText("bucket");
  auto key = in.namedText("key");
  auto destination = in.namedText("destination");
  // Version 1 has no "temp" line, so the path is derived from the destination, and only once that
  // was read: dereferencing an empty optional would be undefined.
  std::optional<std::string> tempPath;
  if (*version != kVersionWithoutTempPath) {
    tempPath = in.namedText("temp");
  } else if (destination) {
    tempPath = *destination + ".temp";
  }
  auto size = in.namedNumber("size");
  auto lastModified = in.namedText("last-modified");
  auto etag = in.namedText("etag");
  auto partSize = in.namedNumber("part-size");
  auto parts = in.namedNumber("parts");
  // One test for all the fields is enough: after a failed read the later ones work on misplaced
  // input, but the failed one stays empty and rejects the record.
  if (!bucket || !key || !destination || !tempPath || !size || !lastModified || !etag || !partSize || !parts) {
    return damaged("malformed fields");
  }
  // Must come before the divisions by the part size below.
  if (*partSize <= 0) return damaged("part size not positive");
  record.bucket = std::move(*bucket);
  record.key = std::move(*key);
  record.destination = std::move(*destination);
  record.tempPath = std::move(*tempPath);
  record.objectSize = *size;
  record.lastModified = std::move(*lastModified);
  record.etag = std::move(*etag);
  record.partSize = *partSize;

  // Rounds up without adding to the size first, which could overflow. 10 bytes in parts of 4 give
  // 2 + 1 = 3 parts; an empty object has none.
  const int64_t partCount = record.objectSize / record.partSize +
                            (record.objectSize % record.partSize != 0 ? 1 : 0);
  if (*parts > partCount) return damaged("more parts than the object has");
  for (int64_t i = 0; i < *parts; ++i) {
    auto index = in.number(' ');
    auto crc = in.hex('\n');
    if (!index || !crc) return damaged("malformed part line");
    if (*index >= partCount) return damaged("part beyond the object's end");
    // emplace keeps the first entry and reports false for a repeated index.
    if (!record.finishedParts.emplace(*index, *crc).second) return damaged("part listed twice");
  }
  // Earlier versions go straight to the end check and leave partialParts empty.
  if (*version == kVersion) {
    auto partial = in.namedNumber("partial");
    if (!partial) return damaged("malformed fields");
    if (*partial > partCount) return damaged("more parts than the object has");
    for (int64_t i = 0; i < *partial; ++i) {
      auto index = in.number(' ');
      auto length = in.number(' ');
      auto crc = in.hex('\n');
      if (!index || !length || !crc) return damaged("malformed prefix line");
      if (*index >= partCount) return damaged("prefix beyond the object's end");
      // The last part may be shorter: with 10 bytes in parts of 4, part 2 has min(4, 10 - 8) = 2
      // bytes, so its prefix can only be 1 byte long. The index check above keeps the product
      // below the object's size, so it cannot overflow.
      const int64_t partLength =
          std::min(record.partSize, record.objectSize - *index * record.partSize);
      if (*length == 0 || *length >= partLength) return damaged("prefix not inside its part");
      // Works because the finished parts were all read before the first prefix.
      if (record.finishedParts.contains(*index)) return damaged("prefix of a finished part");
      if (!record.partialParts.emplace(*index, PartPrefix{*length, *crc}).second) {
        return damaged("prefix listed twice");
      }
    }
  }
  if (!in.atEnd()) return damaged("trailing bytes");
  return record;
}

std::string checkpointPathFor(const std::string& absoluteTempPath) {
  return absoluteTempPath + ".vvcp";
}

Result<std::optional<CheckpointRecord>> readCheckpointFile(platform::FileSystem& fileSystem,
                                                           const std::string& path) {
  auto bytes = fileSystem.readRegularFileCapped(path, kMaxCheckpointBytes);
  if (!bytes) return fail(bytes.error());
  // An absent file is a success with an empty optional, so callers must test both the result and
  // the optional inside it.
  if (!*bytes) return std::optional<CheckpointRecord>();
  auto record = decodeCheckpoint(**bytes);
  if (!record) return fail(record.error());
  return std::optional<CheckpointRecord>(std::move(*record));
}

}  // namespace varnok::oss
