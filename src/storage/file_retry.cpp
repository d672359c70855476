/*
 * Puts the file's name on a failed download's error and picks the failures worth another attempt.
 */
#include "storage/file_retry.h"

namespace varnok::storage {

Error makeDownloadError(const std::string& file, const Error& cause) {
  return Error::wrap("failed to download " + file, cause);
}

bool isRetryableError(const Error* err) {
  return err != nullptr && err->kind() == ErrorKind::Transient;
}

}  // namespace varnok::storage
