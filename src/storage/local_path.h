// Where an object of a download task is stored locally, and which keys can
// never be stored safely.
#pragma once

#include <optional>
#include <string>

namespace varnok::storage {

// The name of the task's checkpoint folder directly in the download folder.
inline constexpr char kCheckpointFolderName[] = ".checkpoint";

// Which names the local file system can hold. Windows: the relative path of
// a key goes through windowsLocalPath (storage/windows_names.h) first.
enum class NameRules { Posix, Windows };

// The rules of the system this program is built for.
NameRules hostNameRules();

// A key's local path, and whether the key had to be renamed for the rules.
struct LocalPath {
  std::string path;
  bool renamed = false;
};

// The local path of `key` under `downloadDir`: the key with `prefix` removed
// from its front (byte-wise, when it begins with it) and then one leading "/",
// joined to the folder and cleaned of "." and ".." elements and doubled
// separators. A key equal to the prefix (a file picked from the menu) lands
// as the folder joined with the key's last "/"-separated segment.
// Returns nullopt when the key cannot be stored safely: the relative path
// holds a NUL byte, is absolute, leads outside the folder, names the folder
// itself or a folder, or lies in the checkpoint folder (which the task removes
// at its end). Under NameRules::Windows the relative path is mapped before
// any of these checks, so a drive letter, a UNC prefix or a backslash in a key
// is a character of a name, never a root or a separator.
std::optional<LocalPath> localPathFor(const std::string& downloadDir, const std::string& prefix,
                                      const std::string& key, NameRules rules);
// As above, under the rules of this system.
std::optional<std::string> localPathFor(const std::string& downloadDir, const std::string& prefix,
                                        const std::string& key);

// `folder` joined with `relative`, cleaned as above.
std::string joinPath(const std::string& folder, const std::string& relative);
// The folder part of `path` ("." when it has none).
std::string parentPath(const std::string& path);

}  // namespace varnok::storage
