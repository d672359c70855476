/*
 * Turns ledger entries into JSON lines and back, and settles which line counts for each path. Text
 * enters through LedgerDecoder::feed, which cuts it at line feeds and hands whole lines to line();
 * the first must pass checkHeader, later ones go through parseFlat into a FlatObject and through
 * entryOf into a LedgerEntry. finish() gives up the collected entries, so it comes last and once.
 * resolveLedger then works on those entries and asks its callback for file stamps to decide
 * between competing lines. The encoders must stay in step with entryOf and checkHeader, which
 * accept only the forms written here.
 */
#include "storage/ledger_format.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/calendar.h"
#include "storage/windows_names.h"

namespace varnok::storage {
namespace {

constexpr char kHeaderKey[] = "varnok_virorivi_ledger";
// checkHeader compares for equality, so raising this number makes it refuse ledgers already
// written with the old one.
constexpr int64_t kFormatVersion = 1;
// Seconds outside this range do not fit in nanoseconds of 64 bits (about
// the years 1684 to 2255).
constexpr int64_t kMaxSeconds = 9'000'000'000;

// ---- Times ----------------------------------------------------------------

// The decimal digits of `text` at [at, at + count) (at most nine, no sign)
// as a number, or -1.
int digitsAt(std::string_view text, size_t at, size_t count) {
  // Must come before the pointers are formed, since from_chars is given raw addresses inside
  // `text`.
  if (at + count > text.size()) return -1;
  unsigned value = 0;
  const char* end = text.data() + at + count;
  const auto [stop, failed] = std::from_chars(text.data() + at, end, value);
  // from_chars stops quietly at the first non-digit, so "1a" would read as 1; requiring the stop
  // to be at the end rejects it.
  if (failed != std::errc() || stop != end) return -1;
  return static_cast<int>(value);
}

// "YYYY-MM-DDTHH:MM:SS[.f...]Z" (one to nine decimals) as nanoseconds since
// 1970, or nullopt.
std::optional<int64_t> parseUtc(std::string_view text) {
  // Twenty characters is the form without decimals. The length is tested first, which makes the
  // fixed indexes after it valid.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':' || text.back() != 'Z') {
    return std::nullopt;
  }
  const int y = digitsAt(text, 0, 4), mo = digitsAt(text, 5, 2), d = digitsAt(text, 8, 2);
  const int h = digitsAt(text, 11, 2), mi = digitsAt(text, 14, 2), s = digitsAt(text, 17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) {
    return std::nullopt;
  }
  if (!isCivilDate(y, mo, d)) return std::nullopt;
  int64_t fraction = 0;
  // What stands between the seconds and the final "Z": empty for twenty characters, otherwise it
  // must be a point and one to nine digits.
  const std::string_view rest = text.substr(19, text.size() - 20);
  if (!rest.empty()) {
    if (rest[0] != '.' || rest.size() < 2 || rest.size() > 10) return std::nullopt;
    fraction = digitsAt(rest, 1, rest.size() - 1);
    if (fraction < 0) return std::nullopt;
    // Pads to nine digits so that the value counts nanoseconds: ".5" reads as 5 and is multiplied
    // by ten eight times, giving 500000000.
    for (size_t digits = rest.size() - 1; digits < 9; ++digits) fraction *= 10;
  }
  const int64_t seconds = secondsFromCivil(CivilTime{y, mo, d, h, mi, s});
  if (seconds > kMaxSeconds || seconds < -kMaxSeconds) return std::nullopt;
  // The range check above keeps the product within 9.0e18, below the int64_t limit of about
  // 9.22e18, with room for the fraction. The fraction is added before 1970 too: 23:59:59.5 on
  // 1969-12-31 is -1 s + 0.5 s, or -500000000.
  return seconds * 1000000000 + fraction;
}
// ---- Reading ----------------------------------------------------------------

// One scalar of a line: a text, a whole number, or anything else.
struct Scalar {
  // monostate stands for null, booleans and floating-point numbers: the field is then present but
  // of no usable type, which gives another error than a missing field.
  std::variant<std::monostate, std::string, int64_t, uint64_t> value;
};

// Collects the fields of one flat JSON object; anything nested, and anything
// but an object, stops the parse.
class FlatObject {
 public:
  using Json = nlohmann::json;
  std::vector<std::pair<std::string, Scalar>> fields;
  std::string problem;

  bool null() { return put({}); }
  bool boolean(bool) { return put({}); }
  bool number_integer(Json::number_integer_t v) { return put(Scalar{int64_t{v}}); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Scalar{uint64_t{v}}); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return put({}); }
  bool string(Json::string_t& v) { return put(Scalar{std::move(v)}); }
  bool binary(Json::binary_t&) { return put({}); }
  bool start_object(std::size_t) {
    // Only the outermost object finds the depth at 0; it is raised here so that put() can tell a
    // field's value from a bare value such as `5` at the top level.
    if (depth_++ == 0) return true;
    problem = "a value is nested";
    return false;
  }
  bool key(Json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    problem = depth_ == 0 ? "not an object" : "a value is nested";
    return false;
  }
  bool end_array() { return false; }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) {
    // Keeps a more exact reason if one was already set.
    if (problem.empty()) problem = "not JSON";
    return false;
  }

  const Scalar* find(std::string_view name) const {
    // A field given twice counts with its last value.
    for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
      if (it->first == name) return &it->second;
    }
    return nullptr;
  }

 private:
  bool put(Scalar v) {
    if (depth_ == 0) {
      problem = "not an object";
      return false;
    }
    fields.emplace_back(std::move(key_), std::move(v));
    return true;
  }
  int depth_ = 0;
  std::string key_;
};

// A parse stopped by a callback and one that throws both end as a failed Result, so callers need
// no exception handling of their own.
Result<FlatObject> parseFlat(std::string_view line) {
  FlatObject object;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(line, &object);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed) return fail(object.problem.empty() ? "not JSON" : object.problem);
  return object;
}

Result<std::string> textField(const FlatObject& object, std::string_view name) {
  const Scalar* v = object.find(name);
  if (v == nullptr) return fail("\"" + std::string(name) + "\" is missing");
  const auto* text = std::get_if<std::string>(&v->value);
  if (text == nullptr) return fail("\"" + std::string(name) + "\" is not a string");
  return *text;
}

Result<LedgerEntry> entryOf(const FlatObject& object, NameRules rules) {
  LedgerEntry entry;
  for (auto [name, target] : {std::pair{"key", &entry.key}, std::pair{"path", &entry.path},
                              std::pair{"etag", &entry.etag}}) {
    Result<std::string> text = textField(object, name);
    if (!text) return fail(text.error());
    *target = std::move(*text);
  }
  if (!isLedgerPath(entry.path, rules)) return fail("\"path\" is not a relative path of the folder");
  const Scalar* size = object.find("size");
  if (size == nullptr) return fail("\"size\" is missing");
  // The parser reports 14 as unsigned and a number with a minus sign as signed, so both
  // alternatives are looked at. The bound keeps the cast to int64_t from turning a huge value
  // negative; 14.0 arrives as a float and is refused.
  if (const auto* u = std::get_if<uint64_t>(&size->value); u != nullptr && *u <= INT64_MAX) {
    entry.size = static_cast<int64_t>(*u);
  } else if (const auto* i = std::get_if<int64_t>(&size->value); i != nullptr && *i >= 0) {
    entry.size = *i;
  } else {
    return fail("\"size\" is not a whole number of bytes");
  }
  Result<std::string> crc = textField(object, "crc64");
  if (!crc) return fail(crc.error());
  // Decimal digits only (no sign, no space), at most twenty, within 64 bits.
  const char* crcEnd = crc->data() + crc->size();
  // Reading into an unsigned type makes from_chars refuse a minus sign, and a value over 64 bits
  // sets crcFailed. An empty text fails as well, having no digit.
  const auto [crcStop, crcFailed] = std::from_chars(crc->data(), crcEnd, entry.crc64);
  if (crc->size() > 20 || crcFailed != std::errc() || crcStop != crcEnd) {
    return fail("\"crc64\" is not a decimal number of 64 bits");
  }
  // Without the field, entry.kind keeps its default, Placed. Any other value fails the line, even
  // "placed", which encodeLedgerEntry does not write.
  if (const Scalar* state = object.find("state"); state != nullptr) {
    const auto* text = std::get_if<std::string>(&state->value);
    if (text != nullptr && *text == "placing") {
      entry.kind = LineKind::Placing;
    } else if (text != nullptr && *text == "damaged") {
      entry.kind = LineKind::Damaged;
    } else {
      return fail("\"state\" is not one of this program's");
    }
  }
  // Both times are parsed to nanoseconds; the scale then leaves "mtime" as it is and brings
  // "downloaded" down to whole seconds, the units of the two fields in LedgerEntry.
  for (auto [name, target, scale] :
       {std::tuple{"mtime", &entry.modified, int64_t{1}},
        std::tuple{"downloaded", &entry.downloaded, int64_t{1000000000}}}) {
    Result<std::string> text = textField(object, name);
    if (!text) return fail(text.error());
    std::optional<int64_t> ns = parseUtc(*text);
    if (!ns) return fail("\"" + std::string(name) + "\" is not a UTC time");
    *target = *ns / scale;
  }
  return entry;
}

Result<void> checkHeader(std::string_view line) {
  Result<FlatObject> header = parseFlat(line);
  // A first line that does not parse and one without the key get the same answer: the text is no
  // ledger at all. Only a line with the key can be one of another format.
  const Scalar* version = header ? header->find(kHeaderKey) : nullptr;
  if (version == nullptr) return fail("not a ledger of this program");
  const auto* u = std::get_if<uint64_t>(&version->value);
  if (u == nullptr || *u != static_cast<uint64_t>(kFormatVersion)) {
    return fail("a ledger of an unknown format");
  }
  return {};
}

Result<void> tooLong(size_t lineNumber) {
  return fail("line " + std::to_string(lineNumber) + ": longer than " +
                  std::to_string(kMaxLedgerLine) + " bytes",
              ErrorKind::Corrupt);
}

}  // namespace

bool isLedgerPath(std::string_view path, NameRules rules) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find('/', start);
    const std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty part covers a leading "/", a trailing "/" and "//" alike: "a/" yields "a" and then
    // "".
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Under Windows rules the path must survive a round trip: taken back by originalKeyPath and
  // mapped again by windowsLocalPath, it has to come out byte for byte the same.
  return rules != NameRules::Windows || windowsLocalPath(originalKeyPath(path)) == path;
}

// Meant for comparing only. Files are still looked up by the path as the entry spells it.
std::string pathIdentity(const std::string& relative, NameRules rules) {
  return rules == NameRules::Windows ? foldNameCase(relative) : relative;
}

bool stampMatches(const LedgerEntry& entry, const platform::FileStamp& stamp) {
  return stamp.size == entry.size && stamp.modified == entry.modified;
}

std::string encodeLedgerHeader() {
  return "{\"" + std::string(kHeaderKey) + "\":" + std::to_string(kFormatVersion) + "}\n";
}

std::optional<std::string> encodeLedgerEntry(const LedgerEntry& entry) {
  // dump() escapes line feeds, so a key that holds one cannot split its line in two, and it throws
  // on text that is not UTF-8, which the catch below turns into nullopt.
  auto quoted = [](const std::string& text) { return nlohmann::json(text).dump(); };
  try {
    // A Placed entry gets no "state", matching how entryOf reads its absence. The length check
    // after this allows one byte more than kMaxLedgerLine because the decoder measures lines
    // without their line feed.
    std::string line = "{\"key\":" + quoted(entry.key) + ",\"path\":" + quoted(entry.path) +
        ",\"size\":" + std::to_string(entry.size) + ",\"etag\":" + quoted(entry.etag) +
        ",\"crc64\":\"" + std::to_string(entry.crc64) + "\",\"mtime\":\"" +
        utcExtendedNanoseconds(entry.modified) + "\",\"downloaded\":\"" +
        utcExtended(entry.downloaded) + "\"" +
        (entry.kind == LineKind::Placing   ? ",\"state\":\"placing\""
         : entry.kind == LineKind::Damaged ? ",\"state\":\"damaged\""
                                           : "") +
        "}\n";
    // A key far longer than the service allows, from a listing that is not
    // the service's: its line would make the ledger unreadable.
    if (line.size() > kMaxLedgerLine + 1) return std::nullopt;
    return line;
  } catch (const std::exception&) {
    return std::nullopt;  // a text that is not UTF-8
  }
}

Result<void> LedgerDecoder::line(std::string_view line) {
  // Counted before any check, blank lines included, so that the number in an error is the line's
  // real place in the text, from 1.
  ++lineNumber_;
  if (line.size() > kMaxLedgerLine) return tooLong(lineNumber_);
  if (lineNumber_ == 1) return checkHeader(line);
  // Comes after the header check, so a blank first line is not skipped but fails as a header.
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return {};
  Result<FlatObject> object = parseFlat(line);
  Result<LedgerEntry> entry =
      object ? entryOf(*object, rules_) : Result<LedgerEntry>(fail(object.error()));
  if (!entry) {
    return fail("line " + std::to_string(lineNumber_) + ": " + entry.error().message(),
                ErrorKind::Corrupt);
  }
  decoded_.entries.push_back(std::move(*entry));
  return {};
}

Result<void> LedgerDecoder::feed(std::string_view piece) {
  for (;;) {
    const size_t end = piece.find('\n');
    if (end == std::string_view::npos) break;
    Result<void> done;
    // With nothing carried over, the line is decoded straight from the piece without a copy.
    // Otherwise its start waits in partial_: `{"key":` and then `"a"...}` plus a line feed are
    // joined first.
    if (partial_.empty()) {
      done = line(piece.substr(0, end));
    } else if (partial_.size() + end > kMaxLedgerLine) {
      partial_.clear();
      // line() has not counted this line yet, hence the + 1.
      return tooLong(lineNumber_ + 1);
    } else {
      partial_.append(piece.substr(0, end));
      done = line(partial_);
      partial_.clear();
    }
    if (!done) return done;
    piece.remove_prefix(end + 1);
  }
  if (partial_.size() + piece.size() > kMaxLedgerLine) {
    // Only the length is needed to fail it: the line is not kept.
    partial_.clear();
    return tooLong(lineNumber_ + 1);
  }
  // Keeps the unfinished rest for the next call. The check above bounds partial_ at kMaxLedgerLine
  // even when no line feed ever comes.
  partial_.append(piece);
  return {};
}

Result<DecodedLedger> LedgerDecoder::finish() {
  // A write cut short leaves the last line without its line feed.
  if (!partial_.empty()) {
    // The header itself was cut short, so nothing shows that this is a ledger; that is an error,
    // not a torn tail.
    if (lineNumber_ == 0) return fail("not a ledger of this program");
    decoded_.tornTail = true;
  }
  // Reached with no text at all: an empty ledger file is refused too.
  if (lineNumber_ == 0) return fail("not a ledger of this program");
  return std::move(decoded_);
}

Result<DecodedLedger> decodeLedger(std::string_view text, NameRules rules) {
  LedgerDecoder decoder(rules);
  if (auto fed = decoder.feed(text); !fed) return fail(fed.error());
  return decoder.finish();
}

ResolvedLedger resolveLedger(
    const DecodedLedger& decoded, NameRules rules,
    const std::function<std::optional<platform::FileStamp>(const std::string&)>& stampOf) {
  struct Path {
    std::optional<size_t> inForce;  // the last plain or damaged line
    std::vector<size_t> placing;    // placing lines after it
  };
  std::unordered_map<std::string, Path> paths;
  for (size_t i = 0; i < decoded.entries.size(); ++i) {
    // Under Windows rules "A.csv" and "a.csv" share one slot here, so a later line for either
    // replaces the earlier one.
    Path& path = paths[pathIdentity(decoded.entries[i].path, rules)];
    if (decoded.entries[i].kind == LineKind::Placing) {
      path.placing.push_back(i);
    } else {
      path.inForce = i;
      // A plain or damaged line settles the placing lines before it, so only those after the last
      // such line remain open.
      path.placing.clear();
    }
  }
  std::vector<size_t> inForce;  // line numbers
  ResolvedLedger resolved;
  for (auto& [id, path] : paths) {
    // Example: a.csv has a plain line for v1, then placing lines for v2 and v3. If the file has
    // v2's stamp, v2 is in force; if it matches neither, v1 stays in force and v3 goes to
    // unsettled. The search runs backwards so that the later of two equal stamps wins.
    if (!path.placing.empty()) {
      const std::optional<platform::FileStamp> stamp =
          stampOf(decoded.entries[path.placing.front()].path);
      // The latest version the file in place is: a rename that happened.
      auto match = std::find_if(path.placing.rbegin(), path.placing.rend(), [&](size_t i) {
        return stamp && stampMatches(decoded.entries[i], *stamp);
      });
      if (match != path.placing.rend()) {
        path.inForce = *match;
      } else {
        resolved.unsettled.push_back(decoded.entries[path.placing.back()]);
      }
    }
    // A path with nothing but unmatched placing lines has no line in force and appears in
    // unsettled alone.
    if (path.inForce) inForce.push_back(*path.inForce);
  }
  // The map is walked in no particular order; sorting the indexes into decoded.entries brings back
  // the order of the lines.
  std::sort(inForce.begin(), inForce.end());
  resolved.entries.reserve(inForce.size());
  for (size_t i : inForce) {
    resolved.entries.push_back(decoded.entries[i]);
    if (resolved.entries.back().kind == LineKind::Placing) {
      resolved.entries.back().kind = LineKind::Placed;
    }
  }
  return resolved;
}

}  // namespace varnok::storage
