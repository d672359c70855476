// Outcome record of a download phase, the error that names a key and the
// transient-error rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/retry.h"

namespace varnok::storage {

struct FileInfo {
  std::string Key;
  int64_t Size = 0;
  std::string storageClass = {};  // as listed; empty when the listing left it out
};

struct DownloadStats {
  std::vector<std::string> successful;  // guarded by mutex
  std::map<std::string, Error> failed;  // guarded by mutex
  std::mutex mutex;
};

// Attempts at one file: kPatientRetry. The download task owns this level; each
// attempt is one downloadFile call, whose own retries are
// FileDownloader::kPartRetry.
inline constexpr RetryPolicy kFileRetry = kPatientRetry;

// "failed to download <file>: <cause>", with `cause` kept as the cause.
Error makeDownloadError(const std::string& file, const Error& cause);

// True when another attempt at the file is worthwhile: the error is of kind
// Transient (a dropped connection, a timeout, an unexpected end of data, a busy
// service). Decided by the kind alone; the words of the text (which may hold a
// key such as "network/geofence.csv") never change it.
bool isRetryableError(const Error* err);

}  // namespace varnok::storage
