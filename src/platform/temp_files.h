// Names of the temporary files that atomic saves write beside their target,
// and the content of lock files; shared by the platform files so that both
// make and recognise the same forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnok::platform {

// "<path>.tmp-<pid>-<n>-<n>": a name beside `path` that no other writer
// (thread or process) will pick. Thread safe.
std::string tempNameFor(const std::string& path, int64_t pid);

// The process id in `name` when it is "<base>.tmp-<pid>-<n>-<n>" with three
// decimal numbers and a pid in 1..`maxPid`, or nullopt for any other name.
std::optional<int64_t> tempFileOwner(std::string_view name, std::string_view base,
                                     int64_t maxPid);

// What a lock file holds: its holder's process id and a line feed.
std::string lockFileContent(int64_t pid);
// The process id in `content` when it is lockFileContent's form (a holder
// that has not written it whole yet gives nullopt).
std::optional<int64_t> lockHolderIn(std::string_view content);

}  // namespace varnok::platform
