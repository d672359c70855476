#include "storage/local_path.h"

#include <filesystem>

#include "base/strings.h"
#include "platform/filesystem.h"
#include "storage/windows_names.h"

namespace varnok::storage {
namespace {

// Paths are UTF-8 throughout the program; std::filesystem serves here only for
// its lexical operations, so go through u8 texts to keep the bytes as they are.
std::filesystem::path toPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string fromPath(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Set by the build: 1 when built for Windows.
constexpr bool kWindowsNames = VARNOK_WINDOWS_NAMES;

// Whether a relative path's first element is the task's checkpoint folder,
// which the system takes for the same name in any letter case on Windows.
bool isCheckpointFolder(const std::string& element, NameRules rules) {
  if (rules == NameRules::Windows) {
    return foldNameCase(element) == foldNameCase(kCheckpointFolderName);
  }
  return element == kCheckpointFolderName;
}

bool isControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Characters no Windows name holds; ":" is the drive's separator only.
bool isWindowsForbidden(std::string_view folder, size_t at) {
  switch (folder[at]) {
    case '<': case '>': case '"': case '|': case '?': case '*':
      return true;
    case ':': {
      const char drive = folder[0];
      return at != 1 || !((drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z'));
    }
    default:
      return false;
  }
}

// Whether an element of `folder` (separated by "\\" or "/") is a device name.
bool namesDevice(std::string_view folder) {
  size_t start = 0;
  while (start <= folder.size()) {
    size_t end = folder.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = folder.size();
    if (isReservedDeviceName(folder.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

NameRules hostNameRules() { return kWindowsNames ? NameRules::Windows : NameRules::Posix; }

std::optional<std::string> localPathFor(const std::string& downloadDir, const std::string& prefix,
                                        const std::string& key) {
  std::optional<LocalPath> local = localPathFor(downloadDir, prefix, key, hostNameRules());
  if (!local) return std::nullopt;
  return std::move(local->path);
}

std::optional<LocalPath> localPathFor(const std::string& downloadDir, const std::string& prefix,
                                      const std::string& key, NameRules rules) {
  std::string relative = startsWith(key, prefix) ? key.substr(prefix.size()) : key;
  if (startsWith(relative, "/")) relative.erase(0, 1);
  if (relative.empty()) {
    // The key is the prefix itself: the user picked a file entry of the menu.
    // It lands under its own name rather than on the download folder.
    size_t slash = key.rfind('/');
    relative = slash == std::string::npos ? key : key.substr(slash + 1);
    if (relative.empty()) return std::nullopt;
  }
  // The system would cut the path at a NUL byte (a key may hold one, sent as
  // "%00" in a URL-encoded listing): "a\0/../../x" would name "a".
  // Refused before any renaming, so that such a key is left out on every
  // system alike.
  if (relative.find('\0') != std::string::npos) return std::nullopt;
  bool renamed = false;
  if (rules == NameRules::Windows) {
    std::string mapped = windowsLocalPath(relative);
    renamed = mapped != relative;
    relative = std::move(mapped);
  }
  std::filesystem::path rel = toPath(relative);
  if (rel.has_root_path()) return std::nullopt;
  rel = rel.lexically_normal();
  if (rel.empty() || !rel.has_filename() || rel == ".") return std::nullopt;
  const std::filesystem::path& first = *rel.begin();
  if (first == ".." || isCheckpointFolder(fromPath(first), rules)) return std::nullopt;
  return LocalPath{fromPath((toPath(downloadDir) / rel).lexically_normal()), renamed};
}

std::string joinPath(const std::string& folder, const std::string& relative) {
  return fromPath((toPath(folder) / toPath(relative)).lexically_normal());
}

std::string parentPath(const std::string& path) {
  // A bare name lies in the working folder: "." names it, where an empty text
  // would name nothing (a download folder of "." gives such local paths).
  std::string parent = fromPath(toPath(path).parent_path());
  return parent.empty() ? "." : parent;
}

Result<std::string> absoluteDownloadFolder(platform::FileSystem& fileSystem,
                                           const std::string& folder) {
  return fileSystem.absolutePath(folder);
}

FolderAnswer cleanFolderAnswer(std::string_view answer, NameRules rules) {
  if (answer.size() >= 2 && answer.front() == '"' && answer.back() == '"') {
    answer = answer.substr(1, answer.size() - 2);
  }
  return FolderAnswer{std::string(answer), downloadFolderRefusal(answer, rules)};
}

const char* downloadFolderRefusal(std::string_view folder, NameRules rules) {
  if (folder.find('\0') != std::string_view::npos) return "download_dir_has_nul";
  const char* refusal = nullptr;
  for (size_t i = 0; i < folder.size();) {
    const Utf8Char ch = utf8CharAt(folder, i);
    if (ch.length == 0) return "download_dir_not_utf8";
    // A control character counts before a Windows one: it is the likelier
    // accident, and its text says what to look for.
    if (isControl(ch.codePoint)) return "download_dir_control_character";
    if (refusal == nullptr && rules == NameRules::Windows && isWindowsForbidden(folder, i)) {
      refusal = "download_dir_windows_character";
    }
    i += ch.length;
  }
  if (refusal == nullptr && rules == NameRules::Windows && namesDevice(folder)) {
    refusal = "download_dir_device_name";
  }
  return refusal;
}

}  // namespace varnok::storage
