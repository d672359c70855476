// The outcome record of a download phase: the files put in place and the
// files that failed, with why.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace varnok::storage {

struct DownloadStats {
  std::vector<std::string> successful;  // guarded by mutex
  std::map<std::string, Error> failed;  // guarded by mutex
  std::mutex mutex;
};

}  // namespace varnok::storage
