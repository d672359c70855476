// The one mapping from Win32 error codes to the kind of an error, for every
// Windows file operation.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "platform/system_files_win32.h"

namespace varnok::platform {
namespace {

TEST(SystemFilesWin32Test, NothingAtThePathIsNotFoundOnlyWhereTheOperationLooksItUp) {
  struct Case {
    DWORD code;
    ErrorKind asRefusal;
    ErrorKind asAnswer;
    bool namesNothing;
  };
  const Case cases[] = {
      {ERROR_FILE_NOT_FOUND, ErrorKind::LocalIO, ErrorKind::NotFound, true},
      {ERROR_PATH_NOT_FOUND, ErrorKind::LocalIO, ErrorKind::NotFound, true},
      // A name that cannot be, a share that is gone: nothing to remove, but
      // no "no such file" for the ledger or the check of a folder.
      {ERROR_INVALID_NAME, ErrorKind::LocalIO, ErrorKind::LocalIO, true},
      {ERROR_BAD_NETPATH, ErrorKind::LocalIO, ErrorKind::LocalIO, true},
      {ERROR_FILE_EXISTS, ErrorKind::LocalIO, ErrorKind::LocalIO, false},
      {ERROR_ALREADY_EXISTS, ErrorKind::LocalIO, ErrorKind::LocalIO, false},
      {ERROR_DIRECTORY, ErrorKind::LocalIO, ErrorKind::LocalIO, false},
      {ERROR_DISK_FULL, ErrorKind::LocalIO, ErrorKind::LocalIO, false},
      {ERROR_HANDLE_DISK_FULL, ErrorKind::LocalIO, ErrorKind::LocalIO, false},
      {ERROR_ACCESS_DENIED, ErrorKind::LocalIO, ErrorKind::LocalIO, false},
      {ERROR_SHARING_VIOLATION, ErrorKind::LocalIO, ErrorKind::LocalIO, false},
      {ERROR_LOCK_VIOLATION, ErrorKind::LocalIO, ErrorKind::LocalIO, false},
      {ERROR_NOT_SAME_DEVICE, ErrorKind::LocalIO, ErrorKind::LocalIO, false},
      {ERROR_CANT_RESOLVE_FILENAME, ErrorKind::LocalIO, ErrorKind::LocalIO, false},
      {ERROR_FILENAME_EXCED_RANGE, ErrorKind::LocalIO, ErrorKind::LocalIO, false},
      {ERROR_WRITE_PROTECT, ErrorKind::LocalIO, ErrorKind::LocalIO, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code));
    EXPECT_EQ(win32Kind(c.code, Absence::Refusal), c.asRefusal);
    EXPECT_EQ(win32Kind(c.code, Absence::Answer), c.asAnswer);
    EXPECT_EQ(win32Error("open", "C:\\x", c.code, Absence::Answer).error().kind(), c.asAnswer);
    EXPECT_EQ(namesNothing(c.code), c.namesNothing);
  }
}

TEST(SystemFilesWin32Test, HandlesCloseOnceAndPathsThatAreNoTextFailToConvert) {
  Handle none(INVALID_HANDLE_VALUE);
  EXPECT_FALSE(none.valid());
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event.valid());
  EXPECT_TRUE(event.reset());
  EXPECT_FALSE(event.valid());
  EXPECT_TRUE(event.reset());  // nothing left to close

  auto bad = winPathFor("C:\\data\\\xff.bin", "open");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::LocalIO);
  EXPECT_EQ(bad.error().message(), "open C:\\data\\\xff.bin: name is not valid UTF-8");
}

}  // namespace
}  // namespace varnok::platform
