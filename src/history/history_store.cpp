#include "history/history_store.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/calendar.h"
#include "platform/filesystem.h"

namespace varnok::history {
namespace {

constexpr char kConfigDirName[] = ".varnok_virorivi";
constexpr char kHistoryFileName[] = "download_history.json";
// A history holds one short entry per folder ever downloaded: a few hundred
// bytes each. A file past this size is not one we wrote; it is refused like a
// damaged file, without reading it into memory.
constexpr size_t kMaxHistoryBytes = size_t{32} << 20;

std::string joinPath(const std::string& folder, std::string_view name) {
  if (folder.empty() || folder.back() == '/' || folder.back() == '\\') {
    return folder + std::string(name);
  }
  return folder + "/" + std::string(name);
}

// ---- Writing -------------------------------------------------------------

// Length of the valid UTF-8 sequence at `i`, or 0 when the byte there does not
// start one (stray continuation, overlong form, surrogate, beyond U+10FFFF,
// truncated).
size_t utf8SequenceLength(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

// A JSON string literal in the form the history file has always used: the
// short escapes, \u00xx for other control characters, "<", ">" and "&"
// escaped so the file is safe to embed in HTML, U+2028 and U+2029 escaped for
// JavaScript readers, other characters as plain UTF-8. Bytes that are not
// UTF-8 become U+FFFD, so the file always parses again.
void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const size_t length = utf8SequenceLength(s, i);
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    const std::string_view sequence = s.substr(i, length);
    if (sequence == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (sequence == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += sequence;
    }
    i += length;
  }
  out += '"';
}

// RFC 3339 local time with whole seconds: 2025-03-01T09:30:05+08:00, or a
// trailing "Z" where the local offset is zero.
std::string formatLocalTime(std::time_t now) {
  // The callers of the C library's shared broken-down time take turns (the
  // dialogue's task; a pull's lines, which its task serializes), so the copy
  // is taken safely.
  std::tm local{};
  if (const std::tm* shared = std::localtime(&now); shared != nullptr) local = *shared;
  CivilTime wall{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                 local.tm_hour, local.tm_min, local.tm_sec};
  // The zone offset is the local wall-clock reading taken as UTC, minus the
  // instant itself.
  const int64_t offsetMinutes = (secondsFromCivil(wall) - static_cast<int64_t>(now)) / 60;
  wall.second = std::min(wall.second, 59);
  return extendedWithOffset(wall, offsetMinutes);
}

// ---- Reading -------------------------------------------------------------

// Key matching ignores letter case, including the two non-ASCII letters whose
// simple case folding is an ASCII letter (U+017F long s, U+212A Kelvin sign).
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    if (key.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      char c = key[i];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

const char* typeName(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::object: return "object";
    case nlohmann::ordered_json::value_t::array: return "array";
    case nlohmann::ordered_json::value_t::string: return "string";
    case nlohmann::ordered_json::value_t::boolean: return "bool";
    case nlohmann::ordered_json::value_t::null: return "null";
    default: return "number";
  }
}

Error wrongType(const nlohmann::ordered_json& value, std::string_view where,
                std::string_view want) {
  return Error("cannot read download history: " + std::string(where) + " is a " +
               typeName(value) + ", not a " + std::string(want));
}

Result<DownloadHistory> decodeEntry(const nlohmann::ordered_json& value) {
  DownloadHistory entry;
  // A null entry reads as an entry of empty texts.
  if (value.is_null()) return entry;
  if (!value.is_object()) return fail(wrongType(value, "a history entry", "object"));
  // Later keys win, so a key written twice (in any letter case) keeps its
  // last value; null leaves a field as it was.
  for (const auto& [key, field] : value.items()) {
    const std::string folded = foldKey(key);
    std::string* target = folded == "source_path" ? &entry.SourcePath
                          : folded == "local_path" ? &entry.LocalPath
                          : folded == "last_used"  ? &entry.LastUsed
                                                   : nullptr;
    if (target == nullptr || field.is_null()) continue;
    if (!field.is_string()) return fail(wrongType(field, "\"" + folded + "\"", "string"));
    *target = field.get<std::string>();
  }
  return entry;
}

// Deepest nesting of arrays and objects a history file may have. The file
// itself needs three levels; the bound keeps a damaged or hostile file (a
// long run of "[") from exhausting the stack of the JSON library, which
// copies nested values recursively, on the dialogue's worker thread.
constexpr int kMaxNesting = 256;

// True when arrays and objects, counted outside string literals, nest deeper
// than kMaxNesting. A text that is not JSON at all is left to the parser.
bool nestedTooDeeply(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::string withoutExceptionTag(std::string text) {
  // nlohmann prefixes its messages with "[json.exception.<kind>.<id>] ".
  if (!text.empty() && text.front() == '[') {
    if (size_t end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

Result<std::string> historyFilePath(platform::FileSystem& fileSystem) {
  Result<std::string> folder = getConfigDir(fileSystem);
  if (!folder) return fail(folder.error());
  return joinPath(*folder, kHistoryFileName);
}

}  // namespace

std::string encodeDownloadHistory(const DownloadHistoryList& list) {
  std::string out = "{\n  \"histories\": [";
  if (list.Histories.empty()) return out + "]\n}";
  for (size_t i = 0; i < list.Histories.size(); ++i) {
    const DownloadHistory& entry = list.Histories[i];
    out += i == 0 ? "\n    {\n" : ",\n    {\n";
    out += "      \"source_path\": ";
    appendQuoted(out, entry.SourcePath);
    out += ",\n      \"local_path\": ";
    appendQuoted(out, entry.LocalPath);
    out += ",\n      \"last_used\": ";
    appendQuoted(out, entry.LastUsed);
    out += "\n    }";
  }
  return out + "\n  ]\n}";
}

Result<DownloadHistoryList> decodeDownloadHistory(const std::string& text) {
  if (nestedTooDeeply(text)) {
    return fail("cannot read download history: nested deeper than " +
                std::to_string(kMaxNesting) + " levels");
  }
  nlohmann::ordered_json document;
  try {
    document = nlohmann::ordered_json::parse(text);
  } catch (const std::exception& e) {
    return fail("cannot read download history: " + withoutExceptionTag(e.what()));
  }
  // Only a document of ours is a history: an object with "histories" (in
  // any letter case), the one key every history this program or its
  // predecessors wrote has, even an empty one. Any other JSON at this name
  // ("{}", "null", another program's settings behind a link) is someone
  // else's file, which a save would destroy: it fails like a damaged file.
  if (!document.is_object()) return fail(wrongType(document, "the document", "object"));
  bool hasHistories = false;
  for (const auto& [key, value] : document.items()) hasHistories |= foldKey(key) == "histories";
  if (!hasHistories) {
    return fail("cannot read download history: the document has no \"histories\", so it is "
                "not a download history");
  }
  DownloadHistoryList list;
  for (const auto& [key, value] : document.items()) {
    if (foldKey(key) != "histories") continue;
    list.Histories.clear();
    if (value.is_null()) continue;
    if (!value.is_array()) return fail(wrongType(value, "\"histories\"", "array"));
    for (const auto& item : value) {
      Result<DownloadHistory> entry = decodeEntry(item);
      if (!entry) return fail(entry.error());
      list.Histories.push_back(std::move(*entry));
    }
  }
  return list;
}

Result<std::string> getConfigDir(platform::FileSystem& fileSystem) {
  Result<std::string> home = fileSystem.homeDir();
  if (!home) return fail(home.error());
  std::string folder = joinPath(*home, kConfigDirName);
  if (Result<void> made = fileSystem.createDirectories(folder); !made) {
    return fail(made.error());
  }
  return folder;
}

Result<DownloadHistoryList> loadDownloadHistory(platform::FileSystem& fileSystem) {
  Result<std::string> path = historyFilePath(fileSystem);
  if (!path) return fail(path.error());
  Result<std::optional<std::string>> content =
      fileSystem.readRegularFileCapped(*path, kMaxHistoryBytes);
  if (!content) return fail(content.error());
  if (!content->has_value()) return DownloadHistoryList{};
  return decodeDownloadHistory(**content);
}

Result<void> saveDownloadHistory(platform::FileSystem& fileSystem,
                                 const DownloadHistoryList& list) {
  Result<std::string> path = historyFilePath(fileSystem);
  if (!path) return fail(path.error());
  // Saves that a killed process left unfinished would otherwise stay for good.
  fileSystem.removeStaleTempFiles(*path, static_cast<int64_t>(std::time(nullptr)));
  // A temporary file renamed over the old one: a failed or interrupted save
  // leaves the previous history whole instead of a truncated file. The file
  // is the user's: its mode is kept (a new one gets the platform's mode for
  // user files) and a link to it stays a link.
  return fileSystem.replaceUserFileAtomic(*path, encodeDownloadHistory(list));
}

LocalPathProblem checkLocalPath(std::string_view path) {
  if (path.empty()) return LocalPathProblem::Empty;
  if (path.find('\0') != std::string_view::npos) return LocalPathProblem::NulByte;
  for (size_t i = 0; i < path.size();) {
    if (static_cast<unsigned char>(path[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t length = utf8SequenceLength(path, i);
    if (length == 0) return LocalPathProblem::NotUtf8;
    i += length;
  }
  return LocalPathProblem::None;
}

Result<void> addDownloadHistory(platform::FileSystem& fileSystem, const std::string& sourcePath,
                                const std::string& localPath) {
  // Such a path would be cut short by the system, or read back as other text.
  if (checkLocalPath(localPath) != LocalPathProblem::None) {
    return fail("cannot record download folder: not a usable path");
  }
  // A file that cannot be read is never overwritten: it may be mended by hand.
  Result<DownloadHistoryList> list = loadDownloadHistory(fileSystem);
  if (!list) return fail(list.error());
  const std::string now = formatLocalTime(std::time(nullptr));
  for (DownloadHistory& entry : list->Histories) {
    if (entry.SourcePath == sourcePath) {
      entry.LocalPath = localPath;
      entry.LastUsed = now;
      return saveDownloadHistory(fileSystem, *list);
    }
  }
  list->Histories.push_back(DownloadHistory{sourcePath, localPath, now});
  return saveDownloadHistory(fileSystem, *list);
}

RememberedLocalPath getLocalPathForSource(platform::FileSystem& fileSystem,
                                          const std::string& sourcePath) {
  Result<DownloadHistoryList> list = loadDownloadHistory(fileSystem);
  if (!list) return {};
  for (const DownloadHistory& entry : list->Histories) {
    if (entry.SourcePath != sourcePath) continue;
    // A hand-edited entry may hold a path that no folder can have; offering
    // it would download somewhere the user never named.
    if (checkLocalPath(entry.LocalPath) != LocalPathProblem::None) return {};
    return {entry.LocalPath, true};
  }
  return {};
}

std::string localTimestamp(std::time_t when) { return formatLocalTime(when); }

}  // namespace varnok::history
