/*
 * Checks the rule that decides whether a failed download gets another attempt, and the error that
 * is built around a failure's cause. Each table row is asked twice, as the plain error and wrapped
 * in context, and must get the same answer both times.
 */
#include "storage/file_retry.h"

#include <gtest/gtest.h>

#include <string>

#include "base/cancel.h"

namespace varnok::storage {
namespace {

// Another attempt is decided by the error's kind alone; the words of its text,
// which hold keys and paths, never change it.
TEST(RetryRule, DecidedByTheKindNeverByTheText) {
  struct Case {
    const char* name;
    std::string text;
    ErrorKind kind;
    bool want;
  };
  // Only the Transient rows expect true. Some texts mislead on purpose: "geo/geofence.csv"
  // contains "eof" but is Corrupt, so a search for words would wrongly retry it, while the bare
  // "x" is retried for its kind.
  const Case cases[] = {
      {"connection reset", "connection reset: Connection reset by peer", ErrorKind::Transient,
       true},
      {"timeout", "timeout: no data received for 30000 ms", ErrorKind::Transient, true},
      {"unexpected EOF", "unexpected EOF: transfer closed", ErrorKind::Transient, true},
      {"busy service", "oss: service error: status 503, ServiceUnavailable", ErrorKind::Transient,
       true},
      {"a transient cause without any known word", "x", ErrorKind::Transient, true},
      {"access denied", "oss: service error: status 403, AccessDenied", ErrorKind::Permanent,
       false},
      {"missing object", "oss: service error: status 404, NoSuchKey", ErrorKind::NotFound, false},
      {"checksum mismatch, key with eof",
       "oss: CRC-64 mismatch for geo/geofence.csv: crc64 of the downloaded data 1, the service "
       "reports 2",
       ErrorKind::Corrupt, false},
      {"checksum mismatch, key with network", "oss: CRC-64 mismatch for network/x.bin",
       ErrorKind::Corrupt, false},
      {"local file, path with connection words",
       "write /data/connection reset/timeout.bin: No space left on device", ErrorKind::LocalIO,
       false},
      {"object changed", "oss: object a changed during download", ErrorKind::PreconditionFailed,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err(c.text, c.kind);
    EXPECT_EQ(isRetryableError(&err), c.want);
    // Context put before the cause keeps the cause's kind.
    Error wrapped = Error::wrap("failed to download k", err);
    EXPECT_EQ(isRetryableError(&wrapped), c.want);
  }
  // Null stands for no error, so there is nothing to try again.
  EXPECT_FALSE(isRetryableError(nullptr));
  // Another attempt after a cancellation would carry on work that was told to stop.
  EXPECT_FALSE(isRetryableError(&cancelledError()));
}

TEST(DownloadError, NamesTheKeyAndKeepsTheCause) {
  Error cause("access is denied");
  Error err = makeDownloadError("a/b.txt", cause);
  EXPECT_EQ(err.message(), "failed to download a/b.txt: access is denied");
  // ASSERT ends the test here on null, before the next line dereferences the cause.
  ASSERT_NE(err.cause(), nullptr);
  // The cause must stay reachable as an error of its own, not only as words in the message.
  EXPECT_TRUE(err.cause()->sameAs(cause));
}

}  // namespace
}  // namespace varnok::storage
