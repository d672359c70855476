// Names of the temporary files that atomic saves write beside their target;
// shared by the platform files so that both make and recognise the same form.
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

}  // namespace varnok::platform
