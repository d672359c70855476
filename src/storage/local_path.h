// Where an object of a download task is stored locally, and which keys can
// never be stored safely.
#pragma once

#include <optional>
#include <string>

namespace varnok::storage {

// The name of the task's checkpoint folder directly in the download folder.
inline constexpr char kCheckpointFolderName[] = ".checkpoint";

// The local path of `key` under `downloadDir`: the key with `prefix` removed
// from its front (byte-wise, when it begins with it) and then one leading "/",
// joined to the folder and cleaned of "." and ".." elements and doubled
// separators. A key equal to the prefix (a file picked from the menu) lands
// as the folder joined with the key's last "/"-separated segment.
// Returns nullopt when the key cannot be stored safely: the relative path
// holds a NUL byte, is absolute, leads outside the folder, names the folder
// itself or a folder, or lies in the checkpoint folder (which the task removes
// at its end).
std::optional<std::string> localPathFor(const std::string& downloadDir, const std::string& prefix,
                                        const std::string& key);

// `folder` joined with `relative`, cleaned as above.
std::string joinPath(const std::string& folder, const std::string& relative);
// The folder part of `path` ("." when it has none).
std::string parentPath(const std::string& path);

}  // namespace varnok::storage
