// The kind of error each file operation returns when the system refuses it:
// the ledger, the check of a folder and the download task decide on these
// kinds (NotFound: nothing stands where a file is looked up; LocalIO: the
// disk refused), so they must not depend on which platform file holds the
// operation. The same table runs on POSIX and on Windows.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/file_streams.h"
#include "platform/filesystem.h"
#include "test_support.h"

namespace varnok::platform {
namespace {

namespace fs = std::filesystem;

// Every case runs in a folder holding a regular file "file" (one byte), an
// empty folder "folder" and, where links can be made, a link "link" to
// "file".
struct KindCase {
  const char* name;
  // Makes the one call under test; `dir` is the case's own folder, as UTF-8.
  std::function<Result<void>(FileSystem&, const std::string& dir)> run;
  ErrorKind kind;
  // Set for the rows that use "link": the test then makes the link first, and skips the row where
  // the system refuses to make one.
  bool needsLink = false;
};

// Brings operations with different value types to the one signature KindCase::run needs. The error
// passes through unchanged. The value is dropped, so a file that was opened against expectation is
// closed again before the test removes the folder.
template <typename T>
Result<void> dropValue(Result<T> result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

// Builds the table without touching the disk; the calls run when the test invokes them. The
// lambdas copy `at`, because they outlive this function and a reference to it would dangle.
std::vector<KindCase> kindCases() {
  // Joins with "/" on Windows too. With "file/inside" the path runs through the regular file as if
  // it were a folder.
  auto at = [](const std::string& dir, const char* name) { return dir + "/" + name; };
  return {
      // Looked up where it may rightly be absent: NotFound.
      {"open to read, nothing there",
       [=](FileSystem& f, const std::string& d) {
         return dropValue(f.openSequential(at(d, "none")));
       },
       ErrorKind::NotFound},
      {"open to read, a file where a folder must be",
       [=](FileSystem& f, const std::string& d) {
         // POSIX reports this with another code than a missing name (ENOTDIR, not ENOENT); both
         // have to end up as NotFound.
         return dropValue(f.openSequential(at(d, "file/inside")));
       },
       ErrorKind::NotFound},
      {"open to append, nothing there",
       [=](FileSystem& f, const std::string& d) {
         // Also shows that opening to append does not create the file, since the call would then
         // succeed.
         return dropValue(f.openForAppend(at(d, "none")));
       },
       ErrorKind::NotFound},
      {"open to append, a file where a folder must be",
       [=](FileSystem& f, const std::string& d) {
         return dropValue(f.openForAppend(at(d, "file/inside")));
       },
       ErrorKind::NotFound},
      {"stamp, nothing there",
       [=](FileSystem& f, const std::string& d) { return dropValue(f.fileStamp(at(d, "none"))); },
       ErrorKind::NotFound},
      {"stamp, a file where a folder must be",
       [=](FileSystem& f, const std::string& d) {
         return dropValue(f.fileStamp(at(d, "file/inside")));
       },
       ErrorKind::NotFound},
      // What is no regular file, where one is opened: LocalIO.
      {"open to read, a folder",
       [=](FileSystem& f, const std::string& d) {
         // On POSIX a plain open for reading succeeds on a folder, so the refusal cannot be left
         // to that call alone.
         return dropValue(f.openSequential(at(d, "folder")));
       },
       ErrorKind::LocalIO},
      {"open to append, a folder",
       [=](FileSystem& f, const std::string& d) {
         return dropValue(f.openForAppend(at(d, "folder")));
       },
       ErrorKind::LocalIO},
      {"open to append, a link",
       [=](FileSystem& f, const std::string& d) {
         // The link leads to a regular file, which could be appended to, so it is the link itself
         // that is refused.
         return dropValue(f.openForAppend(at(d, "link")));
       },
       ErrorKind::LocalIO, true},
      // Whatever the cause, a failure of an operation that needs the path:
      // LocalIO, a missing file or folder included.
      {"size, nothing there",
       [=](FileSystem& f, const std::string& d) { return dropValue(f.fileSize(at(d, "none"))); },
       ErrorKind::LocalIO},
      {"size, a file where a folder must be",
       [=](FileSystem& f, const std::string& d) {
         // The same path gives NotFound from fileStamp above. Code that must tell an absent file
         // from a disk failure can do so by the stamp's error, not by this one.
         return dropValue(f.fileSize(at(d, "file/inside")));
       },
       ErrorKind::LocalIO},
      {"create, a file there",
       [=](FileSystem& f, const std::string& d) {
         // An existing file has to be refused, not emptied or reused.
         return dropValue(f.createNewFile(at(d, "file")));
       },
       ErrorKind::LocalIO},
      {"create, a link there",
       [=](FileSystem& f, const std::string& d) {
         return dropValue(f.createNewFile(at(d, "link")));
       },
       ErrorKind::LocalIO, true},
      {"create, no folder",
       [=](FileSystem& f, const std::string& d) {
         // The missing parent folder is not made on the way.
         return dropValue(f.createNewFile(at(d, "none/inside")));
       },
       ErrorKind::LocalIO},
      {"create, a file where a folder must be",
       [=](FileSystem& f, const std::string& d) {
         return dropValue(f.createNewFile(at(d, "file/inside")));
       },
       ErrorKind::LocalIO},
      {"open existing, nothing there",
       [=](FileSystem& f, const std::string& d) {
         // Unlike openForAppend, which answers NotFound for the same missing name.
         return dropValue(f.openExistingFile(at(d, "none")));
       },
       ErrorKind::LocalIO},
      {"open existing, a folder",
       [=](FileSystem& f, const std::string& d) {
         return dropValue(f.openExistingFile(at(d, "folder")));
       },
       ErrorKind::LocalIO},
      {"open existing, a link",
       [=](FileSystem& f, const std::string& d) {
         return dropValue(f.openExistingFile(at(d, "link")));
       },
       ErrorKind::LocalIO, true},
      {"rename, nothing there",
       [=](FileSystem& f, const std::string& d) {
         return f.renameFile(at(d, "none"), at(d, "other"));
       },
       ErrorKind::LocalIO},
      {"rename, a file over a folder",
       [=](FileSystem& f, const std::string& d) {
         // The source exists, so the folder at the destination is the only cause of the failure.
         return f.renameFile(at(d, "file"), at(d, "folder"));
       },
       ErrorKind::LocalIO},
      {"rename, into no folder",
       [=](FileSystem& f, const std::string& d) {
         return f.renameFile(at(d, "file"), at(d, "none/inside"));
       },
       ErrorKind::LocalIO},
      {"create folders, a file in the way",
       [=](FileSystem& f, const std::string& d) {
         return f.createDirectories(at(d, "file/inside"));
       },
       ErrorKind::LocalIO},
      {"list, nothing there",
       [=](FileSystem& f, const std::string& d) { return dropValue(f.listFolder(at(d, "none"))); },
       ErrorKind::LocalIO},
      {"list, a file",
       [=](FileSystem& f, const std::string& d) { return dropValue(f.listFolder(at(d, "file"))); },
       ErrorKind::LocalIO},
      {"replace, no folder",
       [=](FileSystem& f, const std::string& d) {
         return f.writeFileAtomic(at(d, "none/inside"), "x");
       },
       ErrorKind::LocalIO},
      {"replace, a folder there",
       [=](FileSystem& f, const std::string& d) { return f.writeFileAtomic(at(d, "folder"), "x"); },
       ErrorKind::LocalIO},
      {"read capped, a folder",
       [=](FileSystem& f, const std::string& d) {
         // The folder is refused for what it is, whatever the cap.
         return dropValue(f.readRegularFileCapped(at(d, "folder"), 10));
       },
       ErrorKind::LocalIO},
      {"read capped, larger than the cap",
       [=](FileSystem& f, const std::string& d) {
         // The file's one byte is already over a cap of 0: the call must fail, not return the part
         // that fits.
         return dropValue(f.readRegularFileCapped(at(d, "file"), 0));
       },
       ErrorKind::LocalIO},
      {"remove, a folder",
       [=](FileSystem& f, const std::string& d) { return f.removeFile(at(d, "folder")); },
       ErrorKind::LocalIO},
      {"lock, no folder",
       [=](FileSystem& f, const std::string& d) {
         return dropValue(f.tryLockFile(at(d, "none/inside")));
       },
       ErrorKind::LocalIO},
  };
}

// Gives a kind as a word, so that a mismatch prints "NotFound" against "LocalIO" and not two
// numbers.
const char* kindName(ErrorKind kind) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a kind is added.
  switch (kind) {
    case ErrorKind::Permanent: return "Permanent";
    case ErrorKind::Transient: return "Transient";
    case ErrorKind::Cancelled: return "Cancelled";
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::PreconditionFailed: return "PreconditionFailed";
    case ErrorKind::Corrupt: return "Corrupt";
    case ErrorKind::LocalIO: return "LocalIO";
    case ErrorKind::Archived: return "Archived";
  }
  // Reached only by a value that none of the labels names.
  return "?";
}

// Runs each row in a fresh folder, because some calls, such as a rename that wrongly succeeds,
// would change what the next row finds. The checks are EXPECT and not ASSERT, so a failing row
// still reaches the cleanup and the rows after it still run.
TEST(ErrorKindsTest, EachRefusalOfTheFileSystemHasTheKindItsCallersDecideOn) {
  for (const KindCase& c : kindCases()) {
    SCOPED_TRACE(c.name);
    const fs::path dir = test::freshTempDir("varnok-error-kinds");
    test::writeFile(dir / "file", "x");
    fs::create_directory(dir / "folder");
    std::error_code linkError;
    // The overload with an error code reports a refused link in linkError, where the other one
    // would throw and end the test.
    if (c.needsLink) fs::create_symlink(dir / "file", dir / "link", linkError);
    if (c.needsLink && linkError) {
      // The continue jumps past the removal at the end of the loop, so the folder has to go here.
      fs::remove_all(dir);
      continue;  // no links here (Windows without the privilege)
    }
    Result<void> got = c.run(defaultFileSystem(), test::utf8(dir));
    EXPECT_FALSE(got.has_value());
    // An unexpected success was recorded just above; error() may not be called on a result that
    // holds a value.
    if (!got) {
      // Compares the characters of the names; EXPECT_EQ on two const char* would compare the
      // pointers.
      EXPECT_STREQ(kindName(got.error().kind()), kindName(c.kind)) << got.error().message();
    }
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace varnok::platform
