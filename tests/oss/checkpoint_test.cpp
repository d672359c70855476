#include "oss/checkpoint.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "oss/crc64.h"

namespace varnok::oss {
namespace {

CheckpointRecord sampleRecord() {
  CheckpointRecord r;
  r.bucket = "delivery-bucket";
  r.key = "orders/2025 Q1/data.csv";
  r.destination = "/home/user/downloads/2025 Q1/data.csv";
  r.tempPath = "/home/user/downloads/2025 Q1/data.csv.temp";
  // This is 104857617 bytes. Three parts of 31457280 bytes cover 94371840, which leaves a fourth
  // part, number 3, of only 10485777 bytes.
  r.objectSize = 100 * 1024 * 1024 + 17;
  r.lastModified = "Wed, 02 Apr 2025 08:15:00 GMT";
  r.etag = "\"5B3C1A2E053D763E1B002CC607C5A0FE\"";
  r.partSize = 31457280;
  // Maps part number to CRC. Part 1 is left out to have a gap, and the values 0 and all ones test
  // that 16 hex digits are kept at both ends of the range.
  r.finishedParts = {{0, 0x995DC9BBDF1939FAULL}, {2, 0}, {3, 0xFFFFFFFFFFFFFFFFULL}};
  return r;
}

// sampleRecord() with two parts in flight, the second one the short last part.
CheckpointRecord sampleWithPrefixes() {
  CheckpointRecord r = sampleRecord();
  // A part can't be finished and in flight at once; the decoder rejects such a record.
  r.finishedParts.erase(3);
  // Part number, then the length of the prefix in bytes and its CRC. Each length has to be above
  // zero and below the length of that part.
  r.partialParts = {{1, {4194304, 0x0123456789ABCDEFULL}}, {3, {16, 7}}};
  return r;
}

// Replaces the integrity line so that a deliberately wrong body passes the
// integrity check and reaches the field checks.
std::string reseal(const std::string& encoded, const std::string& from, const std::string& to) {
  // Searches from the end, because a field such as the key could itself contain "crc64 ".
  std::string body = encoded.substr(0, encoded.rfind("crc64 "));
  size_t at = body.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  body.replace(at, from.size(), to);
  char hex[17];
  // The sum covers the body up to and including the line feed before the integrity line, and is
  // written in lower case, as the decoder demands.
  std::snprintf(hex, sizeof hex, "%016" PRIx64, crc64(0, body));
  return body + "crc64 " + hex + "\n";
}

void expectSame(const CheckpointRecord& got, const CheckpointRecord& want) {
  // Covers size, time, etag and part size, which aren't compared below. It ignores finished parts,
  // so the part maps need their own checks; the repeated string fields show their values on
  // failure.
  EXPECT_TRUE(sameDownload(got, want));
  EXPECT_EQ(got.bucket, want.bucket);
  EXPECT_EQ(got.key, want.key);
  EXPECT_EQ(got.destination, want.destination);
  EXPECT_EQ(got.tempPath, want.tempPath);
  EXPECT_EQ(got.finishedParts, want.finishedParts);
  EXPECT_EQ(got.partialParts, want.partialParts);
}

TEST(Checkpoint, RoundTripsEveryField) {
  CheckpointRecord plain = sampleRecord();
  // Keys may hold any byte, including the separators of the format itself.
  CheckpointRecord odd = sampleRecord();
  // The "7:" looks like the length in front of a field, as in "bucket 15:", and the line feed like
  // the end of one. The key survives only if the decoder goes by the byte count.
  odd.key = "line\nbreak 7:colon\x01 \xE4\xB8\xAD\xE6\x96\x87.bin";
  odd.destination = "C:\\Users\\me\\out\\x.bin";
  odd.lastModified = "";
  odd.etag = "";
  odd.finishedParts.clear();
  CheckpointRecord lastPartOnly = sampleRecord();
  lastPartOnly.finishedParts = {{3, 42}};
  struct Case {
    const char* name;
    CheckpointRecord record;
  } cases[] = {{"plain", plain},
               {"odd bytes, no parts", odd},
               {"only the short last part", lastPartOnly},
               {"parts in flight", sampleWithPrefixes()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeCheckpoint(encodeCheckpoint(c.record));
    ASSERT_TRUE(decoded) << decoded.error().message();
    expectSame(*decoded, c.record);
  }
}

// A record written by an earlier version must stay readable by later builds,
// or a program update would silently discard every half-finished download.
// Version 1 had no temporary file's path: it was the destination's ".temp";
// version 2 had no prefixes of unfinished parts.
std::string testdata(const char* name) {
  // Binary mode keeps line ends untouched; a translated line feed would change the bytes that the
  // integrity line covers.
  std::ifstream in(std::string(VARNOK_TESTDATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(Checkpoint, ReadsTheCommittedRecordsOfEveryVersion) {
  struct Case {
    const char* name;
    CheckpointRecord want;
  } cases[] = {{"checkpoint_v1.vvcp", sampleRecord()},
               {"checkpoint_v2.vvcp", sampleRecord()},
               {"checkpoint_v3.vvcp", sampleWithPrefixes()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeCheckpoint(testdata(c.name));
    ASSERT_TRUE(decoded) << decoded.error().message();
    expectSame(*decoded, c.want);
  }
}

TEST(Checkpoint, WritesTheCurrentVersion) {
  // Compares whole files byte for byte, so any change to the encoder's output shows up here even
  // if the decoder still reads it.
  EXPECT_EQ(encodeCheckpoint(sampleWithPrefixes()), testdata("checkpoint_v3.vvcp"));
}

TEST(Checkpoint, RejectsDamagedRecords) {
  const std::string good = encodeCheckpoint(sampleRecord());
  const std::string withPrefixes = encodeCheckpoint(sampleWithPrefixes());
  auto flipped = [&](size_t at) {
    std::string s = good;
    s[at] ^= 0x01;
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"other file", "{\"Magic\": \"x\"}\n"},
      {"flipped magic", flipped(0)},
      {"flipped key byte", flipped(good.find("orders") + 2)},
      {"flipped part crc", flipped(good.find("995dc9bb"))},
      {"flipped integrity digit", flipped(good.size() - 3)},
      {"truncated", good.substr(0, good.size() / 2)},
      {"no final line feed", good.substr(0, good.size() - 1)},
      {"trailing bytes", good + "x"},
      {"newer version", reseal(good, "version 3\n", "version 4\n")},
      {"no temporary file's path", reseal(good, "temp 42:/home/user/downloads/2025 Q1/data.csv.temp\n", "")},
      {"part beyond the end", reseal(good, "\n3 ffff", "\n4 ffff")},
      {"part listed twice", reseal(good, "\n2 0000", "\n0 0000")},
      {"part count too small", reseal(good, "parts 3\n", "parts 2\n")},
      {"zero part size", reseal(good, "part-size 31457280\n", "part-size 0\n")},
      {"negative size", reseal(good, "size 104857617\n", "size -104857617\n")},
      {"length beyond the field", reseal(good, "bucket 15:", "bucket 16:")},
      {"upper-case hex", reseal(good, "995dc9bbdf1939fa", "995DC9BBDF1939FA")},
      {"hex with a sign", reseal(good, "995dc9bbdf1939fa", "+95dc9bbdf1939fa")},
      {"hex with a space", reseal(good, "995dc9bbdf1939fa", " 95dc9bbdf1939fa")},
      {"hex with 0x", reseal(good, "995dc9bbdf1939fa", "0x5dc9bbdf1939fa")},
      {"hex too short", reseal(good, "995dc9bbdf1939fa", "995dc9bbdf1939f")},
      {"hex too long", reseal(good, "995dc9bbdf1939fa", "995dc9bbdf1939fa0")},
      {"no prefix count", reseal(good, "partial 0\n", "")},
      {"prefix count too large", reseal(good, "partial 0\n", "partial 1\n")},
      {"prefix of a finished part", reseal(good, "partial 0\n", "partial 1\n2 10 0000000000000000\n")},
      {"empty prefix", reseal(good, "partial 0\n", "partial 1\n1 0 0000000000000000\n")},
      {"prefix as long as its part",
       reseal(good, "partial 0\n", "partial 1\n1 31457280 0000000000000000\n")},
      {"prefix longer than the short last part",
       reseal(withPrefixes, "\n3 16 ", "\n3 10485777 ")},
      {"prefix beyond the end", reseal(withPrefixes, "\n3 16 ", "\n4 16 ")},
      {"prefix listed twice", reseal(withPrefixes, "\n3 16 ", "\n1 16 ")},
      {"negative prefix", reseal(withPrefixes, "\n3 16 ", "\n3 -16 ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeCheckpoint(c.bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message().rfind("checkpoint record:", 0), 0u)
        << decoded.error().message();
  }
}

TEST(Checkpoint, SameDownloadComparesEveryIdentityField) {
  const CheckpointRecord base = sampleRecord();
  struct Case {
    const char* name;
    void (*change)(CheckpointRecord&);
  } cases[] = {
      {"bucket", [](CheckpointRecord& r) { r.bucket += "x"; }},
      {"key", [](CheckpointRecord& r) { r.key += "x"; }},
      {"destination", [](CheckpointRecord& r) { r.destination += "x"; }},
      {"temporary file", [](CheckpointRecord& r) { r.tempPath += "x"; }},
      {"size", [](CheckpointRecord& r) { r.objectSize += 1; }},
      {"last modified", [](CheckpointRecord& r) { r.lastModified += "x"; }},
      {"etag", [](CheckpointRecord& r) { r.etag += "x"; }},
      {"part size", [](CheckpointRecord& r) { r.partSize += 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that exactly one field differs and a field left out of the
    // comparison can't hide behind another.
    CheckpointRecord other = base;
    c.change(other);
    EXPECT_FALSE(sameDownload(base, other));
  }
  CheckpointRecord moreParts = base;
  // Adds a part that base lacks: progress may differ between two records of the same download.
  moreParts.finishedParts[1] = 7;
  EXPECT_TRUE(sameDownload(base, moreParts));
}

}  // namespace
}  // namespace varnok::oss
