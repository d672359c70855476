#include "storage/ledger.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <tuple>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "platform/file_streams.h"
#include "platform/filesystem.h"
#include "storage/windows_names.h"

namespace varnok::storage {
namespace {

constexpr char kHeaderKey[] = "varnok_virorivi_ledger";
constexpr int64_t kFormatVersion = 1;
// A ledger is rewritten once it has this many lines more than three times its
// files (each download leaves a placing and a plain line; a file downloaded
// again leaves its older lines behind).
constexpr size_t kSpareLines = 64;
constexpr size_t kLinesPerFile = 3;
// Bytes of the ledger read at once.
constexpr size_t kReadPiece = size_t{64} << 10;
// Seconds outside this range do not fit in nanoseconds of 64 bits (about
// the years 1678 to 2262).
constexpr int64_t kMaxSeconds = 9'000'000'000;

// ---- Times ----------------------------------------------------------------

// "2025-03-01T01:30:05Z", with `digits` decimals of the second (0 or 9).
std::string formatUtc(int64_t seconds, int64_t nanoseconds, int digits) {
  using namespace std::chrono;
  const sys_seconds at{std::chrono::seconds(seconds)};
  const sys_days day = floor<days>(at);
  const year_month_day date(day);
  const hh_mm_ss<std::chrono::seconds> time(at - day);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  std::string out = text;
  if (digits > 0) {
    std::snprintf(text, sizeof text, ".%09lld", static_cast<long long>(nanoseconds));
    out += text;
  }
  return out + "Z";
}

std::string formatNanoseconds(int64_t ns) {
  // Floor division: a time before 1970 still has a fraction in [0, 1 s).
  int64_t seconds = ns / 1000000000;
  int64_t rest = ns % 1000000000;
  if (rest < 0) {
    rest += 1000000000;
    --seconds;
  }
  return formatUtc(seconds, rest, 9);
}

// Digits of `text` at [at, at + count) as a number, or -1.
int digitsAt(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) return -1;
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// "YYYY-MM-DDTHH:MM:SS[.f...]Z" (one to nine decimals) as nanoseconds since
// 1970, or nullopt.
std::optional<int64_t> parseUtc(std::string_view text) {
  using namespace std::chrono;
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':' || text.back() != 'Z') {
    return std::nullopt;
  }
  const int y = digitsAt(text, 0, 4), mo = digitsAt(text, 5, 2), d = digitsAt(text, 8, 2);
  const int h = digitsAt(text, 11, 2), mi = digitsAt(text, 14, 2), s = digitsAt(text, 17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) {
    return std::nullopt;
  }
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)),
                            day(static_cast<unsigned>(d))};
  if (!date.ok()) return std::nullopt;
  int64_t fraction = 0;
  const std::string_view rest = text.substr(19, text.size() - 20);
  if (!rest.empty()) {
    if (rest[0] != '.' || rest.size() < 2 || rest.size() > 10) return std::nullopt;
    for (size_t i = 1; i < 10; ++i) {
      const char c = i < rest.size() ? rest[i] : '0';
      if (c < '0' || c > '9') return std::nullopt;
      fraction = fraction * 10 + (c - '0');
    }
  }
  const int64_t seconds = sys_days(date).time_since_epoch().count() * int64_t{86400} +
                          h * 3600 + mi * 60 + s;
  if (seconds > kMaxSeconds || seconds < -kMaxSeconds) return std::nullopt;
  return seconds * 1000000000 + fraction;
}

// ---- Paths ----------------------------------------------------------------

std::filesystem::path toPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// Whether `path` is a relative path this program could have put in a ledger:
// "/"-separated non-empty parts, none "." or "..", no NUL byte, and under
// Windows rules a name that windowsLocalPath gives (so no drive, no "\", no
// ":", no device name).
bool isLedgerPath(std::string_view path, NameRules rules) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find('/', start);
    const std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return rules != NameRules::Windows || windowsLocalPath(originalKeyPath(path)) == path;
}

// ---- Reading ----------------------------------------------------------------

// One scalar of a line: a text, a whole number, or anything else.
struct Scalar {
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
  if (const auto* u = std::get_if<uint64_t>(&size->value); u != nullptr && *u <= INT64_MAX) {
    entry.size = static_cast<int64_t>(*u);
  } else if (const auto* i = std::get_if<int64_t>(&size->value); i != nullptr && *i >= 0) {
    entry.size = *i;
  } else {
    return fail("\"size\" is not a whole number of bytes");
  }
  Result<std::string> crc = textField(object, "crc64");
  if (!crc) return fail(crc.error());
  // Decimal digits only, within 64 bits.
  bool digits = !crc->empty() && crc->size() <= 20;
  uint64_t value = 0;
  for (char c : *crc) {
    if (c < '0' || c > '9' || value > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) {
      digits = false;
      break;
    }
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!digits) return fail("\"crc64\" is not a decimal number of 64 bits");
  entry.crc64 = value;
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
  const Scalar* version = header ? header->find(kHeaderKey) : nullptr;
  if (version == nullptr) return fail("not a ledger of this program");
  const auto* u = std::get_if<uint64_t>(&version->value);
  if (u == nullptr || *u != static_cast<uint64_t>(kFormatVersion)) {
    return fail("a ledger of an unknown format");
  }
  return {};
}

// The ledger at `path`, nullopt when nothing stands there, or why it cannot
// serve. Only a regular file is read: a link, even to a ledger, is not ours.
Result<std::optional<DecodedLedger>> readLedgerFile(platform::FileSystem& fs,
                                                    const std::string& path, NameRules rules) {
  Result<platform::PathKind> kind = fs.pathKind(path);
  if (!kind) return fail(kind.error());
  if (*kind == platform::PathKind::None) return std::optional<DecodedLedger>();
  if (*kind != platform::PathKind::File) return fail(path + ": not a regular file");
  Result<int64_t> size = fs.fileSize(path);
  if (!size) return fail(size.error());
  const std::string tooLarge = path + ": larger than " + std::to_string(kMaxLedgerBytes) + " bytes";
  if (static_cast<uint64_t>(*size) > kMaxLedgerBytes) return fail(tooLarge);
  // Read in pieces, a line at a time: a ledger's lines never sit in memory
  // all at once beside their entries, and one overlong line is found out
  // without being held whole.
  auto file = platform::openSequential(path);
  if (!file) {
    if (file.error().kind() == ErrorKind::NotFound) return std::optional<DecodedLedger>();
    return fail(file.error());
  }
  LedgerDecoder decoder(rules);
  std::string piece(kReadPiece, '\0');
  size_t total = 0;
  for (;;) {
    Result<size_t> got = (*file)->read(piece.data(), piece.size());
    if (!got) return fail(got.error());
    if (*got == 0) break;
    total += *got;
    if (total > kMaxLedgerBytes) return fail(tooLarge);  // it grew meanwhile
    if (auto fed = decoder.feed(std::string_view(piece.data(), *got)); !fed) {
      return fail(Error::wrap(path, fed.error()));
    }
  }
  Result<DecodedLedger> decoded = decoder.finish();
  if (!decoded) return fail(Error::wrap(path, decoded.error()));
  return std::optional<DecodedLedger>(std::move(*decoded));
}

struct Search {
  int index = -1;  // the name that holds the ledger; -1: none
  DecodedLedger ledger;
  std::map<int, Error> problems;  // names that hold something else, by number
};

// The ledger among the names `usable` allows: the highest-numbered one that
// holds a ledger. A task takes a higher name only when a listed object is
// stored at the lower ones, so the highest is the newest of the folder.
Search searchLedger(platform::FileSystem& fs, const std::string& folder, NameRules rules,
                    const std::function<bool(int)>& usable) {
  Search search;
  for (int n = kLedgerNames - 1; n >= 0; --n) {
    if (!usable(n)) continue;
    auto read = readLedgerFile(fs, joinPath(folder, ledgerFileName(n)), rules);
    if (!read) {
      search.problems.emplace(n, read.error());
    } else if (*read) {
      search.index = n;
      search.ledger = std::move(**read);
      return search;
    }
  }
  return search;
}

std::string identityFor(const std::string& relative, NameRules rules) {
  return rules == NameRules::Windows ? foldNameCase(relative) : relative;
}

// The stamp of the file at `relative` in `folder`, nullopt when none can be
// taken.
std::optional<platform::FileStamp> stampIn(platform::FileSystem& fs, const std::string& folder,
                                           const std::string& relative) {
  Result<platform::FileStamp> stamp = fs.fileStamp(joinPath(folder, relative));
  if (!stamp) return std::nullopt;
  return *stamp;
}

bool matches(const LedgerEntry& entry, const platform::FileStamp& stamp) {
  return stamp.size == entry.size && stamp.modified == entry.modified;
}

// A ledger's whole text for `resolved`: what a rewrite keeps.
std::string ledgerContent(const std::vector<LedgerEntry>& entries,
                          const std::vector<LedgerEntry>& unsettled) {
  std::string content = encodeLedgerHeader();
  for (const LedgerEntry& entry : entries) content += encodeLedgerEntry(entry).value_or("");
  // After the line in force for the same path, so that it settles the same
  // way when read again.
  for (const LedgerEntry& entry : unsettled) content += encodeLedgerEntry(entry).value_or("");
  return content;
}

}  // namespace

std::string ledgerFileName(int n) {
  return n == 0 ? ".varnok-virorivi-ledger.jsonl"
                : ".varnok-virorivi-ledger." + std::to_string(n) + ".jsonl";
}

std::string encodeLedgerHeader() {
  return "{\"" + std::string(kHeaderKey) + "\":" + std::to_string(kFormatVersion) + "}\n";
}

std::optional<std::string> encodeLedgerEntry(const LedgerEntry& entry) {
  auto quoted = [](const std::string& text) { return nlohmann::json(text).dump(); };
  try {
    std::string line = "{\"key\":" + quoted(entry.key) + ",\"path\":" + quoted(entry.path) +
        ",\"size\":" + std::to_string(entry.size) + ",\"etag\":" + quoted(entry.etag) +
        ",\"crc64\":\"" + std::to_string(entry.crc64) + "\",\"mtime\":\"" +
        formatNanoseconds(entry.modified) + "\",\"downloaded\":\"" +
        formatUtc(entry.downloaded, 0, 0) + "\"" +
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

namespace {

Result<void> tooLong(size_t lineNumber) {
  return fail("line " + std::to_string(lineNumber) + ": longer than " +
                  std::to_string(kMaxLedgerLine) + " bytes",
              ErrorKind::Corrupt);
}

}  // namespace

Result<void> LedgerDecoder::line(std::string_view line) {
  ++lineNumber_;
  if (line.size() > kMaxLedgerLine) return tooLong(lineNumber_);
  if (lineNumber_ == 1) return checkHeader(line);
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
    if (partial_.empty()) {
      done = line(piece.substr(0, end));
    } else if (partial_.size() + end > kMaxLedgerLine) {
      partial_.clear();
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
  partial_.append(piece);
  return {};
}

Result<DecodedLedger> LedgerDecoder::finish() {
  // A write cut short leaves the last line without its line feed.
  if (!partial_.empty()) {
    if (lineNumber_ == 0) return fail("not a ledger of this program");
    decoded_.tornTail = true;
  }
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
    Path& path = paths[identityFor(decoded.entries[i].path, rules)];
    if (decoded.entries[i].kind == LineKind::Placing) {
      path.placing.push_back(i);
    } else {
      path.inForce = i;
      path.placing.clear();
    }
  }
  std::vector<size_t> inForce;  // line numbers
  ResolvedLedger resolved;
  for (auto& [id, path] : paths) {
    if (!path.placing.empty()) {
      const std::optional<platform::FileStamp> stamp =
          stampOf(decoded.entries[path.placing.front()].path);
      // The latest version the file in place is: a rename that happened.
      auto match = std::find_if(path.placing.rbegin(), path.placing.rend(), [&](size_t i) {
        return stamp && matches(decoded.entries[i], *stamp);
      });
      if (match != path.placing.rend()) {
        path.inForce = *match;
      } else {
        resolved.unsettled.push_back(decoded.entries[path.placing.back()]);
      }
    }
    if (path.inForce) inForce.push_back(*path.inForce);
  }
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

Result<FolderLedger> readFolderLedger(platform::FileSystem& fileSystem, const std::string& folder) {
  const NameRules rules = hostNameRules();
  Search search = searchLedger(fileSystem, folder, rules, [](int) { return true; });
  if (search.index < 0) {
    if (!search.problems.empty()) return fail(search.problems.begin()->second);
    return fail("no ledger in " + folder, ErrorKind::NotFound);
  }
  FolderLedger ledger;
  ledger.path = joinPath(folder, ledgerFileName(search.index));
  ResolvedLedger resolved =
      resolveLedger(search.ledger, rules, [&](const std::string& relative) {
        return stampIn(fileSystem, folder, relative);
      });
  ledger.entries = std::move(resolved.entries);
  ledger.unsettled = std::move(resolved.unsettled);
  ledger.tornTail = search.ledger.tornTail;
  return ledger;
}

Result<void> appendDamageMarks(platform::FileSystem& fileSystem, const FolderLedger& ledger,
                               const std::vector<LedgerEntry>& marks) {
  std::string lines;
  for (const LedgerEntry& mark : marks) lines += encodeLedgerEntry(mark).value_or("");
  if (lines.empty()) return {};
  if (ledger.tornTail) {
    Result<void> written = fileSystem.writeFileAtomic(
        ledger.path, ledgerContent(ledger.entries, ledger.unsettled) + lines);
    if (written) (void)fileSystem.markHidden(ledger.path);
    return written;
  }
  auto file = fileSystem.openForAppend(ledger.path);
  if (!file) return fail(file.error());
  return (*file)->append(lines);
}

Ledger::Ledger(platform::FileSystem& fileSystem, std::string downloadDir,
               const std::vector<oss::ObjectSummary>& listed,
               const std::set<std::string>& listedPaths)
    : fs_(fileSystem), downloadDir_(std::move(downloadDir)), rules_(hostNameRules()) {
  base_ = toPath(downloadDir_).lexically_normal();
  if (!base_.has_filename()) base_ = base_.parent_path();  // a trailing separator
  // The names a listed object is stored under, compared as the system
  // compares names.
  std::vector<std::string> names;
  std::set<int> taken;
  for (int n = 0; n < kLedgerNames; ++n) {
    names.push_back(identityFor(joinPath(downloadDir_, ledgerFileName(n)), rules_));
    if (listedPaths.contains(joinPath(downloadDir_, ledgerFileName(n)))) taken.insert(n);
  }
  if (rules_ == NameRules::Windows) {
    for (const std::string& path : listedPaths) {
      const std::string folded = foldNameCase(path);
      for (int n = 0; n < kLedgerNames; ++n) {
        if (folded == names[n]) taken.insert(n);
      }
    }
  }
  Search search = searchLedger(fs_, downloadDir_, rules_,
                               [&taken](int n) { return !taken.contains(n); });
  if (search.index >= 0) {
    path_ = joinPath(downloadDir_, ledgerFileName(search.index));
    adopt(std::move(search.ledger), listedPaths);
  } else {
    int free = 0;
    while (free < kLedgerNames && taken.contains(free)) ++free;
    if (free == kLedgerNames) {
      problem_ = Error("every name for a ledger in " + downloadDir_ + " is taken by a listed object");
    } else if (auto found = search.problems.find(free); found != search.problems.end()) {
      problem_ = found->second;
    } else {
      path_ = joinPath(downloadDir_, ledgerFileName(free));  // made with the first record
    }
    if (problem_) stopped_ = true;
  }
  if (!latest_.empty()) {
    for (const oss::ObjectSummary& object : listed) listedEtags_.emplace(object.key, object.etag);
  }
}

Ledger::~Ledger() = default;

void Ledger::adopt(DecodedLedger decoded, const std::set<std::string>& listedPaths) {
  ResolvedLedger live = resolveLedger(decoded, rules_, [this](const std::string& relative) {
    return stampIn(fs_, downloadDir_, relative);
  });
  const size_t kept = live.entries.size() + live.unsettled.size();
  const bool rewrite =
      decoded.tornTail || decoded.entries.size() > kLinesPerFile * kept + kSpareLines;
  for (const LedgerEntry& entry : live.entries) latest_.emplace(identity(entry.path), entry);
  for (const LedgerEntry& entry : live.unsettled) unsettled_.emplace(identity(entry.path), entry);
  if (!rewrite) return;
  // A line appended after a torn one would join it: the ledger is written
  // anew, whole, before anything is added.
  const std::string content = ledgerContent(live.entries, live.unsettled);
  // Rewrites a killed process left unfinished; unless a listed object bears
  // such a name, which is then no leftover of ours.
  const std::string leftovers = path_ + ".tmp-";
  const auto listedLeftover = listedPaths.lower_bound(leftovers);
  if (listedLeftover == listedPaths.end() || !listedLeftover->starts_with(leftovers)) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    fs_.removeStaleTempFiles(path_,
                             std::chrono::duration_cast<std::chrono::seconds>(now).count());
  }
  if (auto written = fs_.writeFileAtomic(path_, content); !written) {
    // What was read still tells stale copies; nothing can be added safely.
    stopped_ = true;
    writeError_ = written.error();
    return;
  }
  (void)fs_.markHidden(path_);
}

std::string Ledger::identity(const std::string& relative) const {
  return identityFor(relative, rules_);
}

std::optional<std::string> Ledger::relativePath(const std::string& localPath) const {
  const std::u8string text = toPath(localPath).lexically_relative(base_).generic_u8string();
  std::string relative(text.begin(), text.end());
  if (!isLedgerPath(relative, rules_)) return std::nullopt;
  return relative;
}

bool Ledger::isStale(const std::string& key, const std::string& localPath) {
  std::scoped_lock lock(mu_);
  if (latest_.empty()) return false;
  const std::optional<std::string> relative = relativePath(localPath);
  if (!relative) return false;
  const auto entry = latest_.find(identity(*relative));
  const auto listed = listedEtags_.find(key);
  if (entry == latest_.end() || listed == listedEtags_.end() || listed->second.empty() ||
      listed->second == entry->second.etag) {
    return false;
  }
  // Changed since we put it there: the user's own file, kept as it is.
  Result<platform::FileStamp> stamp = fs_.fileStamp(localPath);
  return stamp && stamp->size == entry->second.size && stamp->modified == entry->second.modified;
}

bool Ledger::isDamaged(const std::string& localPath) {
  std::scoped_lock lock(mu_);
  if (latest_.empty()) return false;
  const std::optional<std::string> relative = relativePath(localPath);
  if (!relative) return false;
  const auto entry = latest_.find(identity(*relative));
  return entry != latest_.end() && entry->second.kind == LineKind::Damaged;
}

bool Ledger::isUnsettled(const std::string& localPath) {
  std::scoped_lock lock(mu_);
  if (unsettled_.empty()) return false;
  const std::optional<std::string> relative = relativePath(localPath);
  if (!relative || !unsettled_.contains(identity(*relative))) return false;
  // The version in force is still there: the rename never happened, and the
  // usual rules hold.
  const auto entry = latest_.find(identity(*relative));
  if (entry == latest_.end()) return true;
  Result<platform::FileStamp> stamp = fs_.fileStamp(localPath);
  return !stamp || !matches(entry->second, *stamp);
}

void Ledger::placing(const std::string& key, const std::string& localPath,
                     const oss::PlacedFile& file) {
  const std::optional<std::string> relative = relativePath(localPath);
  if (!relative) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const LedgerEntry entry{key,
                          *relative,
                          file.size,
                          file.etag,
                          file.crc64,
                          file.modified,
                          std::chrono::duration_cast<std::chrono::seconds>(now).count(),
                          LineKind::Placing};
  const std::optional<std::string> line = encodeLedgerEntry(entry);
  if (!line) return;
  std::scoped_lock lock(mu_);
  if (stopped_) return;
  if (std::optional<Error> failed = appendLine(*line)) writeError_ = std::move(failed);
}

std::optional<Error> Ledger::appendLine(const std::string& line) {
  Result<void> written = file_ ? Result<void>() : openForRecording();
  if (written) written = file_->append(line);
  if (written) return std::nullopt;
  // A line cut short must stay the last one: nothing more is appended.
  stopped_ = true;
  file_.reset();
  return written.error();
}

Result<void> Ledger::openForRecording() {
  auto opened = fs_.openForAppend(path_);
  if (!opened && opened.error().kind() == ErrorKind::NotFound) {
    // A new ledger starts with its header, written whole.
    if (auto made = fs_.writeFileAtomic(path_, encodeLedgerHeader()); !made) {
      return fail(made.error());
    }
    (void)fs_.markHidden(path_);
    opened = fs_.openForAppend(path_);
  }
  if (!opened) return fail(opened.error());
  file_ = std::move(*opened);
  return {};
}

std::optional<Error> Ledger::record(const std::string& key, const std::string& localPath,
                                    const oss::DownloadResult& result) {
  {
    std::scoped_lock lock(mu_);
    if (stopped_) return std::exchange(writeError_, std::nullopt);
  }
  // Taken right after the file was put in place: what a later task compares.
  const std::optional<std::string> relative = relativePath(localPath);
  Result<platform::FileStamp> stamp = fs_.fileStamp(localPath);
  if (!relative || !stamp) return std::nullopt;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  LedgerEntry entry{key,
                    *relative,
                    stamp->size,
                    result.etag,
                    result.crc64,
                    stamp->modified,
                    std::chrono::duration_cast<std::chrono::seconds>(now).count()};
  std::optional<std::string> line = encodeLedgerEntry(entry);
  if (!line) return std::nullopt;
  std::scoped_lock lock(mu_);
  if (stopped_) return std::exchange(writeError_, std::nullopt);
  if (std::optional<Error> failed = appendLine(*line)) return failed;
  unsettled_.erase(identity(*relative));
  latest_.insert_or_assign(identity(*relative), std::move(entry));
  return std::nullopt;
}

}  // namespace varnok::storage
