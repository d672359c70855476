// An object of a task as the listing gave it.
#pragma once

#include <cstdint>
#include <string>

namespace varnok::storage {

struct FileInfo {
  std::string Key;
  int64_t Size = 0;
  std::string storageClass = {};  // as listed; empty when the listing left it out
};

}  // namespace varnok::storage
