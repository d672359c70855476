// The one mapping from errno to the kind of an error, for every POSIX file
// operation.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/system_files_posix.h"

namespace varnok::platform {
namespace {

// The table runs every code through both Absence values. Only ENOENT and ENOTDIR have differing
// columns: ENOENT gives LocalIO under Refusal but NotFound under Answer. ENOTDIR belongs with it
// because a path that runs through a non-directory can have nothing at its end.
TEST(SystemFilesPosixTest, NothingAtThePathIsNotFoundOnlyWhereTheOperationLooksItUp) {
  struct Case {
    int code;
    ErrorKind asRefusal;
    ErrorKind asAnswer;
  };
  // A code whose kind should depend on Absence needs different values in its two columns; EEXIST,
  // for one, expects LocalIO in both.
  const Case cases[] = {
      {ENOENT, ErrorKind::LocalIO, ErrorKind::NotFound},
      {ENOTDIR, ErrorKind::LocalIO, ErrorKind::NotFound},
      {EEXIST, ErrorKind::LocalIO, ErrorKind::LocalIO},
      {EISDIR, ErrorKind::LocalIO, ErrorKind::LocalIO},
      {ENOSPC, ErrorKind::LocalIO, ErrorKind::LocalIO},
      {EDQUOT, ErrorKind::LocalIO, ErrorKind::LocalIO},
      {EACCES, ErrorKind::LocalIO, ErrorKind::LocalIO},
      {EPERM, ErrorKind::LocalIO, ErrorKind::LocalIO},
      {EROFS, ErrorKind::LocalIO, ErrorKind::LocalIO},
      {EXDEV, ErrorKind::LocalIO, ErrorKind::LocalIO},
      {ELOOP, ErrorKind::LocalIO, ErrorKind::LocalIO},
      {ENAMETOOLONG, ErrorKind::LocalIO, ErrorKind::LocalIO},
      {EIO, ErrorKind::LocalIO, ErrorKind::LocalIO},
      {EMFILE, ErrorKind::LocalIO, ErrorKind::LocalIO},
      {EAGAIN, ErrorKind::LocalIO, ErrorKind::LocalIO},
      {ESTALE, ErrorKind::LocalIO, ErrorKind::LocalIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::strerror(c.code));
    EXPECT_EQ(errnoKind(c.code, Absence::Refusal), c.asRefusal);
    EXPECT_EQ(errnoKind(c.code, Absence::Answer), c.asAnswer);
    // The built error must carry the same kind as errnoKind, so the Absence argument has to reach
    // the mapping through errnoError as well.
    EXPECT_EQ(errnoError("open", "/x", c.code, Absence::Answer).error().kind(), c.asAnswer);
  }
}

TEST(SystemFilesPosixTest, TheTextNamesTheActionThePathAndTheSystemsReason) {
  // The reason comes from strerror at run time, since its wording differs between C libraries and
  // locales.
  EXPECT_EQ(errnoError("create", "/d/f", ENOSPC).error().message(),
            std::string("create /d/f: ") + std::strerror(ENOSPC));
  // ENOSPC is LocalIO under either Absence value, so leaving that argument out does not affect
  // this check.
  EXPECT_EQ(errnoError("create", "/d/f", ENOSPC).error().kind(), ErrorKind::LocalIO);
}

}  // namespace
}  // namespace varnok::platform
