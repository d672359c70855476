// Writes the seed corpus of every fuzz target into <folder>/<target>/, made
// with the product's own encoders so that the seeds follow the formats.
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "history/history_store.h"
#include "oss/checkpoint.h"
#include "oss/crc64.h"

namespace {

namespace fs = std::filesystem;

// Turns each 3 bytes into 4 characters of 6 bits and pads a short last group: "a|b" gives "YXxi",
// and "a" alone gives "YQ==".
std::string base64(const std::string& in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // The cast to unsigned char matters where char is signed: a byte above 127 would otherwise
    // spread ones over the higher bits.
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// The closing line of a resume record: "crc64 " and the CRC-64 of every byte
// before it, in hex.
constexpr size_t kIntegrityLine = 6 + 16 + 1;

std::string withIntegrity(const std::string& body) {
  // One byte more than the line, for the terminating null that snprintf writes; without it the
  // newline would be cut off.
  char line[kIntegrityLine + 1];
  std::snprintf(line, sizeof line, "crc64 %016" PRIx64 "\n", varnok::oss::crc64(0, body));
  return body + line;
}

// The body of `record` (integrity line removed) as an earlier version wrote
// it: version 2 without the prefixes of parts in flight, version 1 without
// the temporary file's path too.
std::string olderBody(const std::string& record, int version) {
  std::string body = record.substr(0, record.size() - kIntegrityLine);
  body.replace(body.find("version 3"), 9, "version " + std::to_string(version));
  // Cuts everything from the first "partial " to the end, so no field that the older versions keep
  // may follow it. The text must be present: erase throws when find returns npos.
  body.erase(body.find("partial "));
  if (version == 1) {
    const size_t temp = body.find("temp ");
    // The count includes the line's newline: for "temp /a" at offset 40 the newline is at 47, and
    // 47 + 1 - 40 removes 8 bytes.
    body.erase(temp, body.find('\n', temp) + 1 - temp);
  }
  return body;
}

// A folder that already exists is no error, and seeds of the same number are overwritten. The
// first failure ends the work and leaves the files written so far.
bool writeSeeds(const fs::path& folder, const std::vector<std::string>& seeds) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return false;
  for (size_t i = 0; i < seeds.size(); ++i) {
    std::ofstream out(folder / ("seed-" + std::to_string(i)), std::ios::binary);
    out << seeds[i];
    if (!out) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];

  // Complete codes with four fields stand beside one with only three, a text used as it is and an
  // empty input, so the fuzzer starts on both accepting and refusing paths.
  const std::vector<std::string> codes = {
      base64("LTAI5tAbCdEfGhIjKlMnOpQr|s3cr3tS3CR3Ts3cr3tS3CR3Ts3cr3t|oss://bucket/data/|oss-cn-hangzhou"),
      base64("AK|SK|bucket|cn-beijing"),
      base64("a|b|c"),
      "QUt8U0t8YnxyQR==",
      "",
  };

  // Covers a truncated page with URL-encoded names and a token, character references, a document
  // type with its own entity, and an error document in place of a listing.
  const std::vector<std::string> pages = {
      R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://doc.oss-cn-hangzhou.aliyuncs.com">
  <Name>bucket</Name><Prefix>data%2F</Prefix><MaxKeys>100</MaxKeys><Delimiter>%2F</Delimiter>
  <EncodingType>url</EncodingType><IsTruncated>true</IsTruncated>
  <NextContinuationToken>Ch1kYXRh%2B</NextContinuationToken>
  <Contents><Key>data%2Fa%20b.csv</Key><LastModified>2025-03-10T02:15:09.000Z</LastModified>
  <ETag>"9E107D9D372BB6826BD81D3542A419D6"</ETag><Size>48213</Size></Contents>
  <CommonPrefixes><Prefix>data%2Fraw%2F</Prefix></CommonPrefixes>
</ListBucketResult>)",
      "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>x &amp; y&#65;</Key>"
      "<Size>0</Size></Contents></ListBucketResult>",
      "<!DOCTYPE r [<!ENTITY a \"b\">]><ListBucketResult><Prefix>&a;</Prefix></ListBucketResult>",
      "<Error><Code>AccessDenied</Code></Error>",
  };

  using varnok::history::DownloadHistoryList;
  // The encoded lists hold characters that need escaping, and no entries at all; the handwritten
  // ones try a null entry, other letter case, an unknown field and brackets left open.
  const std::vector<std::string> histories = {
      varnok::history::encodeDownloadHistory(DownloadHistoryList{
          {{"data/2024/", "/home/u/downloads", "2025-03-01T09:30:05+08:00"},
           {"", "C:\\Users\\u\\<&>", "2025-03-02T10:00:00Z"}}}),
      varnok::history::encodeDownloadHistory(DownloadHistoryList{}),
      R"({"HISTORIES": [null, {"Source_Path": "a", "extra": 1}]})",
      "[[[[",
  };

  varnok::oss::CheckpointRecord record;
  record.bucket = "bucket";
  record.key = "data/big.bin";
  record.destination = "/home/u/downloads/big.bin";
  // 50 MiB in parts of 10 MiB makes five parts, so the part numbers used below run from 0 to 4.
  record.objectSize = 50 << 20;
  record.lastModified = "Mon, 10 Mar 2025 02:15:09 GMT";
  record.etag = "\"9E107D9D372BB6826BD81D3542A419D6-5\"";
  record.partSize = 10 << 20;
  record.tempPath = "/home/u/downloads/big.bin.temp";
  // The same record is encoded three times as it changes, so the order counts: no parts yet, then
  // finished and partial ones, then finished ones alone.
  const std::string empty = varnok::oss::encodeCheckpoint(record);
  // Parts 0, 3 and 4 are finished while 1 and 2 are in flight, so no part is in both lists.
  record.finishedParts = {{0, 0x995DC9BBDF1939FAu}, {3, 1}, {4, 0}};
  record.partialParts = {{1, {2 << 20, 0x0123456789ABCDEFu}}, {2, {1, 0}}};
  const std::string inFlight = varnok::oss::encodeCheckpoint(record);
  record.partialParts.clear();
  const std::string finished = varnok::oss::encodeCheckpoint(record);
  // The fields alone, for the target that appends the integrity line itself.
  const std::vector<std::string> bodies = {
      empty.substr(0, empty.size() - kIntegrityLine),
      inFlight.substr(0, inFlight.size() - kIntegrityLine),
      olderBody(finished, 2),
      olderBody(finished, 1),
  };
  // Half a record, as an interrupted write may leave it. The others get a fresh integrity line,
  // since the older bodies no longer match the one they were encoded with.
  std::vector<std::string> checkpoints = {empty.substr(0, empty.size() / 2)};
  for (const std::string& body : bodies) checkpoints.push_back(withIntegrity(body));

  const bool ok = writeSeeds(root / "transfer_code", codes) &&
                  writeSeeds(root / "list_parser", pages) &&
                  writeSeeds(root / "history", histories) &&
                  writeSeeds(root / "checkpoint", checkpoints) &&
                  writeSeeds(root / "checkpoint_body", bodies);
  if (!ok) {
    std::fprintf(stderr, "cannot write the seed corpus under %s\n", root.c_str());
    return 1;
  }
  return 0;
}
