// Where an object of a download task is stored locally, which keys can
// never be stored safely, and which typed download folders this system can
// name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace varnok::platform {
class FileSystem;
}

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
// at its end; under NameRules::Windows in any letter case, ".Checkpoint"
// being that folder there). Under NameRules::Windows the relative path is
// mapped before any of these checks, so a drive letter, a UNC prefix or a
// backslash in a key is a character of a name, never a root or a separator.
std::optional<LocalPath> localPathFor(const std::string& downloadDir, const std::string& prefix,
                                      const std::string& key, NameRules rules);
// As above, under the rules of this system.
std::optional<std::string> localPathFor(const std::string& downloadDir, const std::string& prefix,
                                        const std::string& key);

// `folder` joined with `relative`, cleaned as above.
std::string joinPath(const std::string& folder, const std::string& relative);
// The folder part of `path` ("." when it has none).
std::string parentPath(const std::string& path);

// The download folder a task is given, made absolute once it is chosen
// (resolved against the current working folder and normalised): every path of
// the task is built from it. A relative folder would leave the system to put
// the working folder in front of each path, and on Windows, where only paths
// known to be long get the long-path form, a path that becomes longer than
// the system's limit that way fails. The dialogue, `--verify` and unattended
// pulls all take their folder through here.
[[nodiscard]] Result<std::string> absoluteDownloadFolder(platform::FileSystem& fileSystem,
                                                         const std::string& folder);

// A typed answer to the download-folder question, ready for use.
struct FolderAnswer {
  std::string folder;             // empty: the user gave no folder
  const char* refusal = nullptr;  // the catalogue key saying why it is refused
};

// Cleans a typed download folder (white space already trimmed): one pair of
// double quotes around the whole answer is removed, as consoles add them to a
// folder pasted with "Copy as path" or dragged in (no name on Windows starts
// and ends with one). Then refuses what downloadFolderRefusal refuses.
FolderAnswer cleanFolderAnswer(std::string_view answer, NameRules rules = hostNameRules());

// The catalogue key saying why no folder can have the path `folder`, or
// nullptr: a NUL byte (the system would cut the path there), text that is
// not UTF-8 (it would be kept in the history as other text), a control
// character (a key the terminal did not edit, such as an arrow or Backspace),
// and under NameRules::Windows one of < > " | ? * or a ":" other than right
// after a leading drive letter, or an element of the path that names a device
// ("con", "C:\users\me\NUL", "COM1\x": the system would open the device,
// or fail to make a folder there).
const char* downloadFolderRefusal(std::string_view folder, NameRules rules = hostNameRules());

}  // namespace varnok::storage
