// The attempts at one file: how many, and which failures earn another; the
// error that names the file.
#pragma once

#include <string>

#include "base/error.h"
#include "base/retry.h"

namespace varnok::storage {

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
