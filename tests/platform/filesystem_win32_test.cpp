#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/filesystem_internal.h"
#include "platform/filesystem_win32_internal.h"
#include "test_support.h"

namespace varnok::platform {
namespace {

// A scratch folder as a UTF-8 path (std::filesystem's narrow strings would go
// through the ANSI code page).
std::string scratch() {
  std::u8string dir = test::freshTempDir("fs-win").u8string();
  return std::string(dir.begin(), dir.end());
}

std::string parentPathOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The UTF-16 form of a UTF-8 path, with backslashes.
std::wstring wide(const std::string& utf8) {
  std::filesystem::path p(std::u8string(utf8.begin(), utf8.end()));
  return p.make_preferred().wstring();
}

TEST(FilesystemWin32, UnicodeNamesRoundTrip) {
  const std::string base = scratch();
  const std::string names[] = {"数据/报告.csv", "émoji 😀/✅.txt", "Ωmega/щука/файл"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    std::string path = base + "/" + name;
    std::string folder = path.substr(0, path.rfind('/'));
    ASSERT_TRUE(createDirectories(folder));
    EXPECT_TRUE(isDirectory(folder));
    ASSERT_TRUE(writeFileAtomic(path, name, 0644));
    auto read = readFileIfExists(path);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, name);
    EXPECT_EQ(fileSize(path).value_or(-1), static_cast<int64_t>(name.size()));
  }
}

// Beyond 260 characters only the "\\?\" form works.
TEST(FilesystemWin32, LongPaths) {
  const std::string base = scratch();
  std::string path = base;
  for (int i = 0; i < 12; ++i) path += "/" + std::string(30, static_cast<char>('a' + i));
  ASSERT_GT(path.size(), 300u);
  ASSERT_TRUE(createDirectories(path));
  std::string file = path + "/data.bin";
  ASSERT_TRUE(writeFileAtomic(file, "long", 0644));
  EXPECT_EQ(fileSize(file).value_or(-1), 4);
  auto opened = openRandomAccess(file);
  ASSERT_TRUE(opened);
  EXPECT_TRUE((*opened)->writeAt(4, "er", 2));
  opened->reset();
  EXPECT_EQ(readFileIfExists(file).value_or(std::nullopt).value_or(""), "longer");
  ASSERT_TRUE(renameFile(file, path + "/renamed.bin"));
  EXPECT_FALSE(exists(file));
  // std::filesystem of this C++ library cannot remove such a tree; ours can.
  ASSERT_TRUE(removeAll(base));
  EXPECT_FALSE(exists(base));
}

// The current folder counts towards the limit: a relative path short enough
// on its own is given to the system in the absolute long form once the two
// together pass it (with long paths off, the Windows default, the plain form
// would fail). wine enforces no limit, so what the calls get is checked.
TEST(FilesystemWin32, RelativePathsAreMeasuredWithTheCurrentFolder) {
  const std::string base = scratch() + "/" + std::string(100, 'w');
  ASSERT_TRUE(createDirectories(base));
  struct RestoreCurrentFolder {
    wchar_t saved[MAX_PATH * 4] = {};
    RestoreCurrentFolder() { GetCurrentDirectoryW(MAX_PATH * 4, saved); }
    ~RestoreCurrentFolder() { SetCurrentDirectoryW(saved); }
  } restore;
  ASSERT_TRUE(SetCurrentDirectoryW(wide(base).c_str()));
  std::wstring cwd(MAX_PATH * 4, L'\0');
  cwd.resize(GetCurrentDirectoryW(MAX_PATH * 4, cwd.data()));
  struct Case {
    const char* name;
    std::string path;
    bool longForm;
  };
  std::string key190;
  for (int i = 0; i < 6; ++i) key190 += std::string(30, static_cast<char>('a' + i)) + "/";
  key190 += "file.bin";
  const Case cases[] = {
      {"a 300-character key below the default folder",
       "downloads/" + std::string(150, 'k') + "/" + std::string(149, 'l'), true},
      {"a 198-character key below a relative folder", "downloads/" + key190, true},
      {"a short relative path", "downloads/a.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::wstring> given = winPath(c.path);
    ASSERT_TRUE(given);
    if (c.longForm) {
      std::wstring want = L"\\\\?\\" + cwd + L"\\" + wide(c.path);
      EXPECT_EQ(*given, want);
    } else {
      EXPECT_EQ(*given, wide(c.path));
    }
  }
  // The whole way through the calls: made, written and found by the relative
  // path.
  const std::string deep = "downloads/" + key190;
  EXPECT_TRUE(createDirectories(parentPathOf(deep)));
  EXPECT_TRUE(writeFileAtomic(deep, "deep", 0644));
  EXPECT_EQ(fileSize(deep).value_or(-1), 4);
  EXPECT_TRUE(removeAll("downloads"));
}

TEST(FilesystemWin32, ReplacesAndRemoves) {
  const std::string base = scratch();
  const std::string a = base + "/a.txt";
  const std::string b = base + "/b.txt";
  ASSERT_TRUE(writeFileAtomic(a, "new", 0644));
  ASSERT_TRUE(writeFileAtomic(b, "old content", 0644));
  ASSERT_TRUE(renameFile(a, b));
  EXPECT_EQ(readFileIfExists(b).value_or(std::nullopt).value_or(""), "new");
  EXPECT_FALSE(exists(a));
  EXPECT_TRUE(readFileIfExists(a).has_value());
  EXPECT_FALSE(readFileIfExists(a)->has_value());
  EXPECT_TRUE(removeFile(a));  // missing is fine
  ASSERT_TRUE(createDirectories(base + "/tree/x/y"));
  ASSERT_TRUE(writeFileAtomic(base + "/tree/x/y/z", "z", 0644));
  ASSERT_TRUE(removeAll(base + "/tree"));
  EXPECT_FALSE(exists(base + "/tree"));
  EXPECT_TRUE(removeAll(base + "/tree"));
}

// The short name of the entry at `path` (GetShortPathNameW), as UTF-8; empty
// when the volume gives none.
std::string shortNameOf(const std::string& path) {
  wchar_t buffer[MAX_PATH * 4];
  DWORD got = GetShortPathNameW(wide(path).c_str(), buffer, MAX_PATH * 4);
  if (got == 0 || got >= MAX_PATH * 4) return "";
  std::u8string name = std::filesystem::path(std::wstring(buffer, got)).filename().u8string();
  return std::string(name.begin(), name.end());
}

// A path can name an entry by its short name; entryName tells the long one,
// and neither rename replaces an entry named so: that would replace a file of
// another name.
TEST(FilesystemWin32, ShortNamesLeadToTheLongNameAndAreNeverReplaced) {
  const std::string base = scratch();
  ASSERT_TRUE(writeFileAtomic(base + "/REPORT-FINAL.CSV", "the user's own", 0644));
  ASSERT_TRUE(createDirectories(base + "/.checkpoint"));
  const std::string report = shortNameOf(base + "/REPORT-FINAL.CSV");
  const std::string checkpoint = shortNameOf(base + "/.checkpoint");
  if (report.empty() || report == "REPORT-FINAL.CSV") GTEST_SKIP() << "no short names here";

  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {base + "/" + report, "REPORT-FINAL.CSV"},
      {base + "\\" + report, "REPORT-FINAL.CSV"},
      {base + "/" + checkpoint, ".checkpoint"},
      {base + "/report-final.csv", "REPORT-FINAL.CSV"},  // the same entry: as listed
      {base + "/REPORT-FINAL.CSV", "REPORT-FINAL.CSV"},
      {base + "/NOTHE~1.CSV", "NOTHE~1.CSV"},  // nothing there
      {base + "/a*", "a*"},                    // never a pattern
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(entryName(c.path), c.want);
  }

  auto file = createNewFile(base + "/x.csv.temp");
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE((*file)->writeAt(0, "a key's", 7));
  auto renamed = (*file)->renameTo(base + "/" + report);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().kind(), ErrorKind::LocalIO);
  EXPECT_NE(renamed.error().message().find("short name of REPORT-FINAL.CSV"), std::string::npos)
      << renamed.error().message();
  file->reset();
  ASSERT_FALSE(renameFile(base + "/x.csv.temp", base + "/" + report));
  EXPECT_EQ(readFileIfExists(base + "/REPORT-FINAL.CSV").value_or(std::nullopt).value_or(""),
            "the user's own");
  // A name in another letter case is the same file: replaced as usual.
  ASSERT_TRUE(renameFile(base + "/x.csv.temp", base + "/report-final.csv"));
  EXPECT_EQ(readFileIfExists(base + "/REPORT-FINAL.CSV").value_or(std::nullopt).value_or(""),
            "a key's");
  ASSERT_TRUE(removeAll(base));
}

// Another program (a spreadsheet, a sync tool) holds the file to be replaced
// open without leave to delete it: the rename waits for it, and when it
// keeps it, fails as a transient failure saying so; Ctrl-C ends the wait.
TEST(FilesystemWin32, RenameWaitsWhileAnotherProgramHoldsTheTarget) {
  const std::string base = scratch();
  const std::string target = base + "/report.xlsx";
  ASSERT_TRUE(writeFileAtomic(target, "old", 0644));
  auto hold = [&] {
    return CreateFileW(wide(target).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  auto finished = [&](const std::string& content) {
    auto file = createNewFile(base + "/report.xlsx.temp");
    EXPECT_TRUE(file) << file.error().message();
    EXPECT_TRUE((*file)->writeAt(0, content.data(), content.size()));
    return std::move(*file);
  };
  struct Restore {
    ~Restore() { inUseWaitMs() = 30000; }
  } restore;

  // Let go of during the wait: put in place then.
  HANDLE held = hold();
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto file = finished("new");
  std::thread release([held] {
    Sleep(400);
    CloseHandle(held);
  });
  auto moved = file->renameTo(target);
  release.join();
  EXPECT_TRUE(moved) << moved.error().message();
  file.reset();
  EXPECT_EQ(readFileIfExists(target).value_or(std::nullopt).value_or(""), "new");

  // Kept open past the wait.
  held = hold();
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  inUseWaitMs() = 300;
  file = finished("newer");
  moved = file->renameTo(target);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), ErrorKind::Transient);
  EXPECT_NE(moved.error().message().find("in use by another program"), std::string::npos)
      << moved.error().message();

  // Ctrl-C during a long wait ends it at once.
  inUseWaitMs() = 60000;
  CancelContext ctx;
  std::thread interrupt([&ctx] {
    Sleep(300);
    ctx.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  moved = file->renameTo(target, ctx);
  interrupt.join();
  ASSERT_FALSE(moved);
  EXPECT_TRUE(isCancelled(moved.error())) << moved.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  file.reset();
  CloseHandle(held);
  EXPECT_EQ(readFileIfExists(target).value_or(std::nullopt).value_or(""), "new");
  ASSERT_TRUE(removeAll(base));
}

// When another process moved the finished file away and put a file of its
// own at its old path, the rename fails and moves nothing: neither file.
TEST(FilesystemWin32, RenameToRefusesAPathThatNamesAnotherFileByNow) {
  const std::string base = scratch();
  const std::string temp = base + "/object.bin.temp";
  ASSERT_TRUE(writeFileAtomic(base + "/object.bin", "previous", 0644));
  auto file = createNewFile(temp);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE((*file)->writeAt(0, "mine", 4));
  ASSERT_TRUE(MoveFileExW(wide(temp).c_str(), wide(base + "/aside").c_str(), 0));
  ASSERT_TRUE(writeFileAtomic(temp, "another's, unfinished", 0644));
  auto moved = (*file)->renameTo(base + "/object.bin");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), ErrorKind::LocalIO);
  file->reset();
  EXPECT_EQ(readFileIfExists(base + "/object.bin").value_or(std::nullopt).value_or(""),
            "previous");
  EXPECT_EQ(readFileIfExists(temp).value_or(std::nullopt).value_or(""), "another's, unfinished");
  EXPECT_EQ(readFileIfExists(base + "/aside").value_or(std::nullopt).value_or(""), "mine");
}

TEST(FilesystemWin32, FileInTheWayOfAFolder) {
  const std::string base = scratch();
  ASSERT_TRUE(writeFileAtomic(base + "/blocker", "x", 0644));
  auto made = createDirectories(base + "/blocker/sub");
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().message().find("is not a folder"), std::string::npos);
  EXPECT_EQ(made.error().kind(), ErrorKind::LocalIO);
}

// Every refusal of the file system is a local one, whatever the Win32 code:
// none is worth asking the service again.
TEST(FilesystemWin32, FailuresAreLocalIO) {
  const std::string base = scratch();
  ASSERT_TRUE(writeFileAtomic(base + "/file", "x", 0644));
  ASSERT_TRUE(createDirectories(base + "/folder"));
  struct Case {
    const char* name;
    Result<void> got;
  };
  const Case cases[] = {
      {"write into a missing folder", writeFileAtomic(base + "/missing/x", "x", 0644)},
      {"replace a folder", writeFileAtomic(base + "/folder", "x", 0644)},
      {"rename a missing file", renameFile(base + "/none", base + "/other")},
      {"folder below a file", createDirectories(base + "/file/sub")},
      {"name not UTF-8", createDirectories(base + "/bad\xff")},
      {"open a folder", [&]() -> Result<void> {
         auto r = openRandomAccess(base + "/folder");
         if (!r) return fail(r.error());
         return {};
       }()},
      {"read a folder", [&]() -> Result<void> {
         auto r = readFileIfExists(base + "/folder");
         if (!r) return fail(r.error());
         return {};
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().kind(), ErrorKind::LocalIO) << c.got.error().message();
  }
}

TEST(FilesystemWin32, PositionalWritesFromThreads) {
  const std::string path = scratch() + "/parts.bin";
  const std::string content = test::randomBytes(4 * 300000, 7);
  auto file = openRandomAccess(path);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->truncate(static_cast<int64_t>(content.size())));
  {
    std::vector<std::jthread> writers;
    for (int part = 0; part < 4; ++part) {
      writers.emplace_back([&, part] {
        size_t offset = static_cast<size_t>(part) * 300000;
        EXPECT_TRUE((*file)->writeAt(static_cast<int64_t>(offset), content.data() + offset, 300000));
      });
    }
  }
  ASSERT_TRUE((*file)->sync());
  EXPECT_EQ((*file)->size().value_or(-1), static_cast<int64_t>(content.size()));
  std::string back(content.size(), '\0');
  EXPECT_EQ((*file)->readAt(0, back.data(), back.size()).value_or(0), content.size());
  EXPECT_EQ(back, content);
  EXPECT_EQ((*file)->readAt(static_cast<int64_t>(content.size()), back.data(), 10).value_or(99), 0u);
}

TEST(FilesystemWin32, AbsolutePathsAndHome) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"C:/a/./b/../c//d/", "C:\\a\\c\\d"},
      {"C:\\", "C:\\"},
      {"D:\\x\\..\\y", "D:\\y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(absolutePath(c.in).value_or(""), c.want);
  }
  const char* profile = std::getenv("USERPROFILE");
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(homeDir().value_or(""), profile);
}

// The history file linked into place from elsewhere: the file at the link's
// end is replaced and the link stays a link.
TEST(FilesystemWin32, ReplaceUserFileWritesThroughALink) {
  const std::string base = scratch();
  ASSERT_TRUE(createDirectories(base + "/kept"));
  ASSERT_TRUE(writeFileAtomic(base + "/kept/history.json", "old", 0644));
  const std::wstring link = wide(base + "/history.json");
  if (!CreateSymbolicLinkW(link.c_str(), wide(base + "/kept/history.json").c_str(),
                           SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "no symbolic link: error " << GetLastError();
  }
  ASSERT_NE(GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  // TODO(win): under wine 8 the save replaces the link by a file, the target
  // keeping its old content: the link's end is not found through the opened
  // handle there. Reading the link's reparse data would serve both.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    GTEST_SKIP() << "wine: the file at a link's end is not found through the link";
  }
  ASSERT_TRUE(replaceUserFileAtomic(base + "/history.json", "new", 0644));
  EXPECT_NE(GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  EXPECT_EQ(readFileIfExists(base + "/kept/history.json").value_or(std::nullopt).value_or(""),
            "new");
}

// Work files: a new one is never created over anything standing at its path,
// and an existing one is opened only when it is a regular file itself.
TEST(FilesystemWin32, WorkFilesAndPathKinds) {
  const std::string base = scratch();
  ASSERT_TRUE(writeFileAtomic(base + "/plain", "kept bytes", 0644));
  ASSERT_TRUE(createDirectories(base + "/folder"));
  struct Case {
    const char* name;
    bool create;  // createNewFile, else openExistingFile
    bool wantOpened;
  };
  const Case cases[] = {
      {"missing", true, true},   {"plain", true, false},   {"folder", true, false},
      {"missing", false, false}, {"plain", false, true},   {"folder", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.create ? ", created" : ", opened"));
    ASSERT_TRUE(removeFile(base + "/missing"));
    auto file = c.create ? createNewFile(base + "/" + c.name) : openExistingFile(base + "/" + c.name);
    EXPECT_EQ(file.has_value(), c.wantOpened);
    if (file) {
      ASSERT_TRUE((*file)->writeAt(0, "new", 3));
    } else {
      EXPECT_EQ(file.error().kind(), ErrorKind::LocalIO);
    }
  }
  // Opened as it was: written at the offset, not truncated.
  EXPECT_EQ(readFileIfExists(base + "/plain").value_or(std::nullopt).value_or(""), "newt bytes");

  const struct {
    const char* name;
    PathKind want;
  } kinds[] = {{"plain", PathKind::File},       {"folder", PathKind::Folder},
               {"none", PathKind::None},        {"plain/below", PathKind::None},
               {"folder/none", PathKind::None}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    auto kind = pathKind(base + "/" + k.name);
    ASSERT_TRUE(kind) << kind.error().message();
    EXPECT_EQ(*kind, k.want);
  }
  // A link at the path (where this system lets us make one) is a link and
  // is never opened or created through.
  const std::wstring link = wide(base + "/link");
  // TODO(win): wine 8 makes the link a POSIX one that its own calls then look
  // through (no reparse attribute): try this on Windows itself.
  const bool underWine =
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  if (!underWine && CreateSymbolicLinkW(link.c_str(), wide(base + "/plain").c_str(),
                                        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    EXPECT_EQ(pathKind(base + "/link").value_or(PathKind::None), PathKind::Link);
    EXPECT_FALSE(createNewFile(base + "/link"));
    EXPECT_FALSE(openExistingFile(base + "/link"));
  }
}

TEST(FilesystemWin32, PathTooLongCountsUtf16Units) {
  const std::string base = scratch();
  // "é" is two UTF-8 bytes but one UTF-16 unit: 255 of them still fit.
  std::string fits;
  for (int i = 0; i < 255; ++i) fits += "\xc3\xa9";
  EXPECT_FALSE(pathTooLong(base + "/" + fits));
  EXPECT_TRUE(pathTooLong(base + "/" + std::string(256, 'a')));
  std::string deep = base;
  while (deep.size() < 33000) deep += "/" + std::string(200, 'd');
  EXPECT_TRUE(pathTooLong(deep));
  std::string longButFine = base;
  while (longButFine.size() < 1000) longButFine += "/" + std::string(200, 'd');
  EXPECT_FALSE(pathTooLong(longButFine));
}

TEST(FilesystemWin32, InvalidUtf8IsRefused) {
  const std::string bad = scratch() + "/bad\xff name";
  EXPECT_FALSE(writeFileAtomic(bad, "x", 0644));
  EXPECT_FALSE(createDirectories(bad));
}

}  // namespace
}  // namespace varnok::platform
