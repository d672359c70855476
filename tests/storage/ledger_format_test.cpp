// The form of a ledger's lines: written and read back, lines it accepts
// beside its own, damaged and hostile ledgers, the line bound over pieces,
// placing lines settled against the files in place, Windows paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_streams.h"
#include "storage/ledger_format.h"
#include "storage/local_path.h"

#include "storage/ledger_lines.h"

namespace varnok::storage {
namespace {

// The form customers read with their own tools, byte for byte.
TEST(LedgerCodec, WritesTheDocumentedLines) {
  EXPECT_EQ(encodeLedgerHeader(), "{\"varnok_virorivi_ledger\":1}\n");
  // The etag carries its own quotation marks, so they stand escaped inside the JSON text. The
  // crc64 is written as text, not as a number: 1234567890123456789 is above 2^53, and a JSON
  // reader that holds numbers as doubles would round it.
  EXPECT_EQ(encodeLedgerEntry(sampleEntry()).value(),
            "{\"key\":\"data/a.csv\",\"path\":\"a.csv\",\"size\":14,"
            "\"etag\":\"\\\"5B3C1A2E053D763E1B002CC607C5A0FE\\\"\","
            "\"crc64\":\"1234567890123456789\",\"mtime\":\"2025-03-01T01:30:05.123456789Z\","
            "\"downloaded\":\"2025-03-01T01:30:05Z\"}\n");
}

// Each entry is written to text and decoded again, and the two are compared as whole entries, so a
// field that the writer drops or the reader changes fails here. The second half covers entries for
// which the encoder must return an error instead of a line.
TEST(LedgerCodec, EntriesReadBackAsWritten) {
  struct Case {
    const char* name;
    LedgerEntry entry;
  };
  LedgerEntry quoted = sampleEntry();
  // Quotation mark, backslash, line feed, tab and control byte are all allowed in a POSIX file
  // name. The line feed matters most: written unescaped, it would end the ledger line in the
  // middle of the key.
  quoted.key = "data/\"q\"\\b\n\t\x01.csv";
  quoted.path = "\"q\"\\b\n\t\x01.csv";
  LedgerEntry unicode = sampleEntry();
  unicode.key = "data/图片/中文 文件.txt";
  unicode.path = "图片/中文 文件.txt";
  LedgerEntry extremes = sampleEntry();
  extremes.size = 0;
  // The largest value has twenty digits, the most the reader takes for a crc64. The empty etag
  // below must come back as an empty text, which is different from a missing field: that one is
  // refused.
  extremes.crc64 = UINT64_MAX;
  extremes.etag = "";
  LedgerEntry early = sampleEntry();
  // One nanosecond before 1970 is written as 1969-12-31T23:59:59.999999999Z. The seconds have to
  // be rounded down to -1 with a fraction of 999999999; plain division would give second 0 and a
  // fraction of -1.
  early.modified = -1;  // a moment before 1970
  early.downloaded = 0;
  LedgerEntry coarse = sampleEntry();
  coarse.modified = int64_t{1740792605} * 1000000000 + 123456700;  // NTFS: 100 ns
  LedgerEntry placing = sampleEntry();
  // A plain line has no state field, so the kinds Placing and Damaged survive only if the writer
  // adds one and the reader maps it back. Were it lost, a line written before a rename would read
  // as a file already in place.
  placing.kind = LineKind::Placing;
  LedgerEntry damaged = sampleEntry();
  damaged.kind = LineKind::Damaged;
  damaged.etag = "";
  const Case cases[] = {
      {"plain", sampleEntry()},
      {"placing", placing},
      {"damaged", damaged},
      {"escapes", quoted},
      {"unicode", unicode},
      {"extremes", extremes},
      {"before 1970", early},
      {"100 ns", coarse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Decoding alone does not settle anything: a single placing line comes back as an entry of
    // kind Placing. Weighing it against the file in place is the work of resolveLedger.
    auto decoded = decodeLedger(ledgerText({c.entry}), NameRules::Posix);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    ASSERT_EQ(decoded->entries.size(), 1u);
    EXPECT_EQ(decoded->entries[0], c.entry);
    EXPECT_FALSE(decoded->tornTail);
  }
  // JSON holds no text that is not UTF-8: such an entry is not written.
  LedgerEntry raw = sampleEntry();
  // The hex escape ends at the dot, which is no hex digit. Byte 0xFF occurs nowhere in valid
  // UTF-8, so no escaping could make this key readable again.
  raw.key = "data/\xff.csv";
  EXPECT_FALSE(encodeLedgerEntry(raw).has_value());
  // Nor is one whose line the reader would refuse, which would cost the
  // whole ledger.
  LedgerEntry endless = sampleEntry();
  endless.key = "data/" + std::string(kMaxLedgerLine, '\x01');
  EXPECT_FALSE(encodeLedgerEntry(endless).has_value());
}

TEST(LedgerCodec, LinesItAcceptsBesideItsOwn) {
  const std::string header = encodeLedgerHeader();
  const std::string line = encodeLedgerEntry(sampleEntry()).value();
  std::string reordered =
      "{\"downloaded\":\"2025-03-01T01:30:05Z\",\"mtime\":\"2025-03-01T01:30:05.123456789Z\","
      "\"crc64\":\"1234567890123456789\",\"etag\":\"\\\"5B3C1A2E053D763E1B002CC607C5A0FE\\\"\","
      "\"size\":14,\"path\":\"a.csv\",\"key\":\"data/a.csv\",\"note\":[],\"more\":null}\n";
  // "note" is an array: refused; without it, unknown fields are ignored.
  std::string unknownScalars = reordered;
  // The 10 is the length of "note":[], with its comma. The line then holds two unknown fields,
  // true and null, beside the known ones in reverse order, and must still decode to the sample
  // entry.
  unknownScalars.replace(unknownScalars.find("\"note\":[],"), 10, "\"note\":true,");
  struct Case {
    const char* name;
    std::string text;
    size_t entries;
    bool torn;
  };
  // What follows the last line feed is a torn tail: it is not parsed, only reported, and the
  // entries before it stay. The blank lines case has the same entry twice and expects 2, since the
  // decoder does not merge lines for one path.
  const Case cases[] = {
      {"header only", header, 0, false},
      {"torn last line", header + line + line.substr(0, 40), 1, true},
      {"torn header of a second line", header + line + "{", 1, true},
      {"blank lines", header + "\n" + line + "  \r\n" + line, 2, false},
      {"CRLF line ends", "{\"varnok_virorivi_ledger\":1}\r\n" + line.substr(0, line.size() - 1) +
                             "\r\n", 1, false},
      {"fields in any order, unknown ones", header + unknownScalars, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeLedger(c.text, NameRules::Posix);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(decoded->entries.size(), c.entries);
    EXPECT_EQ(decoded->tornTail, c.torn);
    for (const LedgerEntry& entry : decoded->entries) EXPECT_EQ(entry, sampleEntry());
  }
}

// One bad line that has its line feed costs the whole ledger, even with good lines before and
// after it. Only an unfinished last line is forgiven, and only while it is within the length
// bound.
TEST(LedgerCodec, DamagedLedgersAreRefusedWhole) {
  const std::string header = encodeLedgerHeader();
  const std::string good = encodeLedgerEntry(sampleEntry()).value();
  // Where `"field":value` stands in the good line.
  auto span = [&](const std::string& field) {
    const size_t at = good.find("\"" + field + "\":");
    // The value ends at the next comma that is followed by a quotation mark. The last field has
    // none: find gives npos, the largest size_t, so min picks size() - 2, the place of the closing
    // brace before the line feed.
    const size_t end = std::min(good.find(",\"", at), good.size() - 2);
    return std::pair{at, end};
  };
  // The good line after it, with one field's value replaced or the field left out.
  auto with = [&](const std::string& field, const std::string& value) {
    std::string line = good;
    const auto [at, end] = span(field);
    line.replace(at, end - at, "\"" + field + "\":" + value);
    return header + good + line;
  };
  auto without = [&](const std::string& field) {
    std::string line = good;
    const auto [at, end] = span(field);
    // One comma has to go with the field, or the line would fail as "not JSON" before the missing
    // field is noticed. For most fields it is the comma in front; "key" comes right after the
    // opening brace, so there the comma behind it is erased.
    if (line[at - 1] == ',') {
      line.erase(at - 1, end - at + 1);
    } else {
      line.erase(at, end - at + 1);
    }
    return header + good + line;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // in the error's text
  };
  const std::vector<Case> cases = {
      {"empty", "", "not a ledger of this program"},
      {"no line end at all", "{\"varnok_virorivi_ledger\":1}", "not a ledger of this program"},
      {"another file", "id,value\n1,2\n", "not a ledger of this program"},
      {"entry without header", good + good, "not a ledger of this program"},
      {"unknown format", "{\"varnok_virorivi_ledger\":2}\n" + good, "unknown format"},
      {"header as text", "{\"varnok_virorivi_ledger\":\"1\"}\n", "unknown format"},
      {"not JSON", header + good + "key=a.csv\n" + good, "line 3: not JSON"},
      {"array", header + "[1,2]\n", "line 2: not an object"},
      {"scalar", header + "42\n", "line 2: not an object"},
      {"nested", header + "{\"key\":{\"a\":1}}\n", "line 2: a value is nested"},
      {"deep nesting", header + std::string(100000, '[') + "\n", "line 2"},
      {"deep object nesting", header + "{\"a\":" + std::string(100000, '{') + "\n", "line 2"},
      {"two objects on a line", header + "{}{}\n", "line 2"},
      {"invalid UTF-8", header + "{\"key\":\"\xff\"}\n", "line 2: not JSON"},
      {"key missing", without("key"), "line 3: \"key\" is missing"},
      {"etag missing", without("etag"), "\"etag\" is missing"},
      {"crc64 missing", without("crc64"), "\"crc64\" is missing"},
      {"mtime missing", without("mtime"), "\"mtime\" is missing"},
      {"key a number", with("key", "7"), "\"key\" is not a string"},
      {"size a text", with("size", "\"14\""), "\"size\" is not a whole number"},
      {"size negative", with("size", "-1"), "\"size\" is not a whole number"},
      {"size a fraction", with("size", "1.5"), "\"size\" is not a whole number"},
      {"size beyond 64 bits", with("size", "18446744073709551615"), "\"size\""},
      {"crc64 a number", with("crc64", "12"), "\"crc64\" is not a string"},
      {"crc64 not decimal", with("crc64", "\"0x12\""), "\"crc64\" is not a decimal"},
      {"crc64 empty", with("crc64", "\"\""), "\"crc64\" is not a decimal"},
      {"crc64 beyond 64 bits", with("crc64", "\"18446744073709551616\""), "\"crc64\""},
      {"mtime not a time", with("mtime", "\"yesterday\""), "\"mtime\" is not a UTC time"},
      {"mtime month 13", with("mtime", "\"2025-13-01T01:30:05Z\""), "\"mtime\""},
      {"mtime 30 February", with("mtime", "\"2025-02-30T01:30:05Z\""), "\"mtime\""},
      {"mtime local time", with("mtime", "\"2025-03-01T01:30:05+08:00\""), "\"mtime\""},
      {"mtime ten decimals", with("mtime", "\"2025-03-01T01:30:05.1234567890Z\""), "\"mtime\""},
      {"mtime beyond 2262", with("mtime", "\"2300-01-01T00:00:00Z\""), "\"mtime\""},
      {"downloaded not a time", with("downloaded", "\"\""), "\"downloaded\""},
      {"path leaves the folder", with("path", "\"../a.csv\""), "\"path\""},
      {"path absolute", with("path", "\"/etc/passwd\""), "\"path\""},
      {"path with an empty part", with("path", "\"a//b\""), "\"path\""},
      {"path ending in a slash", with("path", "\"a/\""), "\"path\""},
      {"path with a dot part", with("path", "\"a/./b\""), "\"path\""},
      {"path empty", with("path", "\"\""), "\"path\""},
      {"path with a NUL byte", with("path", "\"a\\u0000b\""), "\"path\""},
      {"state unknown", with("downloaded", "\"2025-03-01T01:30:05Z\",\"state\":\"gone\""),
       "line 3: \"state\" is not one of this program's"},
      {"state a number", with("downloaded", "\"2025-03-01T01:30:05Z\",\"state\":1"),
       "\"state\""},
      {"a line over the bound",
       header + good + std::string(kMaxLedgerLine + 1, ' ') + "\n" + good,
       "line 3: longer than 65536 bytes"},
      {"a torn last line over the bound", header + good + std::string(kMaxLedgerLine + 1, '{'),
       "line 3: longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeLedger(c.text, NameRules::Posix);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_NE(decoded.error().message().find(c.want), std::string::npos)
        << decoded.error().message();
  }
}

// The numbers of a line are read exactly as written: decimal digits only,
// no sign, no space, nothing past the type's range.
TEST(LedgerCodec, NumbersInTextsAcceptedAndRefused) {
  const std::string good = ledgerText({sampleEntry()});
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    // If the text to replace were not there, find would give npos and replace would throw
    // std::out_of_range. A change in the sample entry thus fails the test instead of letting it
    // run on an unaltered line.
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Crc {
    const char* text;
    std::optional<uint64_t> want;
  };
  // Length and value are limited separately. Twenty digits with leading zeros still read as 1,
  // twenty-one are refused even though the value is 1, and 99999999999999999999 has an allowed
  // length but does not fit 64 bits.
  const Crc crcs[] = {
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"00000000000000000001", 1},  // twenty digits
      {"000000000000000000001", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"\u0031", 1},  // a JSON escape is the text "1"
  };
  for (const Crc& c : crcs) {
    SCOPED_TRACE(c.text);
    auto decoded = decodeLedger(replaced("\"crc64\":\"1234567890123456789\"",
                                         std::string("\"crc64\":\"") + c.text + "\""),
                                NameRules::Posix);
    // Comparing the two has_value results first covers both directions, and because a mismatch
    // ends the test, the access to the entry below happens only on a decoded ledger.
    ASSERT_EQ(decoded.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(decoded->entries.at(0).crc64, *c.want);
    }
  }
  constexpr int64_t kSecond = 1000000000;
  struct Time {
    const char* text;
    std::optional<int64_t> want;  // nanoseconds since 1970
  };
  // The accepted range is 9000000000 seconds either side of 1970, ends included. One second more
  // would still fit a signed 64-bit count of nanoseconds, which reaches about 9223372036 seconds,
  // but is refused. The fraction counts forward from its second, so .5 is 500000000 and the last
  // nanosecond of 1969 is -1. Signs and spaces are tried in several fields because common number
  // parsers accept them.
  const Time times[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:00.5Z", kSecond / 2},
      {"1970-01-01T00:00:00.000000001Z", 1},
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"2000-02-29T12:00:00Z", int64_t{951825600} * kSecond},
      {"2255-03-14T16:00:00Z", int64_t{9000000000} * kSecond},
      {"1684-10-19T08:00:00Z", int64_t{-9000000000} * kSecond},
      {"2255-03-14T16:00:01Z", std::nullopt},
      {"1684-10-19T07:59:59Z", std::nullopt},
      {"1970-01-01T00:00:00.Z", std::nullopt},
      {"1970-01-01T00:00:00.+5Z", std::nullopt},
      {"1970-01-01T00:00:00.-5Z", std::nullopt},
      {"1970-01-01T00:00:00. 5Z", std::nullopt},
      {"+970-01-01T00:00:00Z", std::nullopt},
      {"-970-01-01T00:00:00Z", std::nullopt},
      {" 970-01-01T00:00:00Z", std::nullopt},
      {"1970-+1-01T00:00:00Z", std::nullopt},
      {"1970-01-01T-1:00:00Z", std::nullopt},
      {"1970-01-01T 1:00:00Z", std::nullopt},
      {"1970-1-01T00:00:00Z", std::nullopt},
      {"1970-01-01T24:00:00Z", std::nullopt},
      {"1970-01-01T00:60:00Z", std::nullopt},
      {"1970-01-01T00:00:60Z", std::nullopt},
      {"2001-02-29T00:00:00Z", std::nullopt},
      {"1970-01-01t00:00:00z", std::nullopt},
      {"1970-01-01T00:00:00", std::nullopt},
  };
  for (const Time& c : times) {
    SCOPED_TRACE(c.text);
    auto decoded = decodeLedger(replaced("\"mtime\":\"2025-03-01T01:30:05.123456789Z\"",
                                         std::string("\"mtime\":\"") + c.text + "\""),
                                NameRules::Posix);
    ASSERT_EQ(decoded.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(decoded->entries.at(0).modified, *c.want);
    }
  }
}

// A line of the longest length is read; the text may come in pieces of any
// size, a line split anywhere among them.
TEST(LedgerCodec, LinesUpToTheBoundReadInAnyPieces) {
  const std::string good = encodeLedgerEntry(sampleEntry()).value();
  std::string longest = good;
  // An unknown field pads the line to exactly the bound, line feed excluded.
  const std::string pad = ",\"pad\":\"\"";
  // The line ends in a brace and a line feed, so size() - 2 puts the new field just inside the
  // brace. After that, size() - 3 lies between the two quotation marks of the empty pad value,
  // where the filler goes.
  longest.insert(longest.size() - 2, pad);
  longest.insert(longest.size() - 3, std::string(kMaxLedgerLine + 1 - longest.size(), 'x'));
  ASSERT_EQ(longest.size(), kMaxLedgerLine + 1);
  // The last 30 bytes have no line feed and stand for a torn tail, so each piece size also checks
  // that finish() reports what is left over.
  const std::string text = encodeLedgerHeader() + good + longest + good.substr(0, 30);
  // With pieces of 1 and 7 bytes, line ends and escapes fall on piece borders; with pieces of the
  // bound's own size, the longest line is spread over more than one. The decoder has to keep the
  // unfinished line between calls, so each size starts with a new decoder.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, kMaxLedgerLine, text.size()}) {
    SCOPED_TRACE(piece);
    LedgerDecoder decoder(NameRules::Posix);
    for (size_t at = 0; at < text.size(); at += piece) {
      ASSERT_TRUE(decoder.feed(std::string_view(text).substr(at, piece)).has_value());
    }
    auto decoded = decoder.finish();
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    ASSERT_EQ(decoded->entries.size(), 2u);
    EXPECT_EQ(decoded->entries[1], sampleEntry());
    EXPECT_TRUE(decoded->tornTail);
  }
  // One byte more, in pieces: refused as soon as the bound is passed.
  LedgerDecoder decoder(NameRules::Posix);
  ASSERT_TRUE(decoder.feed(encodeLedgerHeader()).has_value());
  // Exactly 65536 bytes without a line feed are accepted although they are not JSON: a line is
  // parsed only once it is complete. The next byte is refused without waiting for a line feed,
  // which limits how much of an endless line is held.
  ASSERT_TRUE(decoder.feed(std::string(kMaxLedgerLine, 'x')).has_value());
  auto over = decoder.feed("x");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "line 2: longer than 65536 bytes");
}

// Which line is in force for a path, once placing lines (written before a
// rename) are settled against the file in place.
TEST(LedgerCodec, PlacingLinesCountOnlyWhenTheFileInPlaceIsTheirs) {
  auto version = [](int n, LineKind kind) {
    // Etag, size and time all depend on n, while the path stays the same. Version 2 has etag "E2",
    // size 12 and a time 2 ns past the second, so a file stamp can match only one version.
    LedgerEntry entry = sampleEntry();
    entry.etag = "\"E" + std::to_string(n) + "\"";
    entry.size = 10 + n;
    entry.modified = int64_t{1740792605} * 1000000000 + n;
    entry.kind = kind;
    return entry;
  };
  const auto placed = LineKind::Placed;
  const auto placing = LineKind::Placing;
  const auto damaged = LineKind::Damaged;
  struct Case {
    const char* name;
    std::vector<LedgerEntry> lines;
    int fileVersion;  // the version the file in place has; 0: no file
    int inForce;      // the version in force; 0: none
    LineKind kind;    // of the line in force
    int unsettled;    // the version left unsettled; 0: none
    bool stampAsked;
  };
  const std::vector<Case> cases = {
      {"confirmed", {version(1, placing), version(1, placed)}, 1, 1, placed, 0, false},
      {"killed after the rename", {version(1, placed), version(2, placing)}, 2, 2, placed, 0,
       true},
      {"rename never happened", {version(1, placed), version(2, placing)}, 1, 1, placed, 2, true},
      {"rename never happened, no file", {version(2, placing)}, 0, 0, placed, 2, true},
      {"the earlier of two placing lines", {version(1, placed), version(2, placing),
                                            version(3, placing)},
       2, 2, placed, 0, true},
      {"damaged since", {version(1, placed), version(1, damaged)}, 1, 1, damaged, 0, false},
      {"damaged, then placed again", {version(1, damaged), version(2, placing)}, 2, 2, placed, 0,
       true},
      {"damaged, the new version not in place", {version(1, damaged), version(2, placing)}, 1, 1,
       damaged, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedLedger decoded{c.lines, false};
    bool asked = false;
    // The stamp comes through a callback, so the case decides what is on disk. It must be called
    // only if a placing line has no later line that settles it; a ledger of confirmed lines costs
    // no look at the files.
    ResolvedLedger resolved = resolveLedger(
        decoded, NameRules::Posix,
        [&](const std::string& path) -> std::optional<platform::FileStamp> {
          EXPECT_EQ(path, "a.csv");
          asked = true;
          if (c.fileVersion == 0) return std::nullopt;
          const LedgerEntry file = version(c.fileVersion, placed);
          // Only size and modification time identify the file; its content is not read here. An
          // empty result means that there is no file, and then no placing line can match.
          return platform::FileStamp{file.size, file.modified};
        });
    EXPECT_EQ(asked, c.stampAsked);
    if (c.inForce == 0) {
      EXPECT_TRUE(resolved.entries.empty());
    } else {
      ASSERT_EQ(resolved.entries.size(), 1u);
      // A placing line whose file is found in place comes back with kind Placed, so callers need
      // not tell it from a confirmed one. An unsettled line, checked below, keeps the kind
      // Placing.
      LedgerEntry want = version(c.inForce, c.kind);
      EXPECT_EQ(resolved.entries[0], want);
    }
    if (c.unsettled == 0) {
      EXPECT_TRUE(resolved.unsettled.empty());
    } else {
      ASSERT_EQ(resolved.unsettled.size(), 1u);
      EXPECT_EQ(resolved.unsettled[0], version(c.unsettled, placing));
    }
  }
}

// Paths a ledger written on Windows can hold: names windowsLocalPath gives.
TEST(LedgerCodec, WindowsPathsAreNamesTheProgramGives) {
  struct Case {
    const char* path;
    bool accepted;
  };
  // A percent sign with two hex digits stands for a character Windows does not allow there:
  // co%6E.txt is con.txt, a device name, and a%3Ab is a:b. Each name has one accepted spelling, so
  // a%b passes and a%25b does not. The four backslashes reach the JSON text as two and decode to
  // one; a single one before the b would be JSON's backspace escape.
  const Case cases[] = {
      {"a.csv", true},       {"sub/a.csv", true}, {"co%6E.txt", true}, {"a%3Ab", true},
      {"con.txt", false},    {"a\\\\b", false},   {"c:x", false},      {"a:b", false},
      {"a.", false},         {"NUL", false},      {"a%b", true},       {"a%25b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    LedgerEntry entry = sampleEntry();
    std::string text = ledgerText({entry});
    // The 14 is the length of the replaced text "path":"a.csv" with its quotation marks.
    text.replace(text.find("\"path\":\"a.csv\""), 14, std::string("\"path\":\"") + c.path + "\"");
    EXPECT_EQ(decodeLedger(text, NameRules::Windows).has_value(), c.accepted);
    // The same text must pass under POSIX rules, which shows that a refusal above comes from the
    // Windows name rules and not from broken JSON.
    EXPECT_TRUE(decodeLedger(text, NameRules::Posix).has_value());
  }
}

}  // namespace
}  // namespace varnok::storage
