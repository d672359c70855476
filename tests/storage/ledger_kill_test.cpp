// A process killed (SIGKILL) while it records files in the ledger and while
// it rewrites the ledger: whatever is left reads, holds every file recorded
// before the kill, and no entry that is wrong. Files are put in place as a
// download puts them: a placing line, the rename, the plain line; a kill
// timed right before or right after the rename leaves a ledger that names
// exactly the version in place.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "oss/crc64.h"
#include "platform/fault_file_system.h"
#include "platform/filesystem.h"
#include "storage/ledger.h"
#include "storage/local_path.h"

#include "test_support.h"

namespace varnok::storage {
namespace {

namespace fs = std::filesystem;

// What the recording process tells the test, through a pipe.
struct Note {
  enum Kind : int32_t { Recorded, RewriteBegins, Renamed } kind;
  int32_t number;  // Recorded, Renamed: the version just recorded or put in place
};

// Where the recording process stops, to be killed there: nowhere, or at the
// file numbered `number`, right before or right after its rename.
struct Stop {
  enum Where { Nowhere, BeforeRename, AfterRename } where = Nowhere;
  int number = -1;
};

constexpr int kPaths = 5;

std::string pathOf(int number) { return "f" + std::to_string(number % kPaths) + ".txt"; }
std::string contentOf(int number) { return "version " + std::to_string(number); }
std::string etagOf(int number) { return "\"E" + std::to_string(number) + "\""; }

// The recording process: versions from `first` on, each one written to its
// file and recorded, a new ledger (as a new task makes it) every few files.
// Few paths and many versions make the ledger grow stale lines, so that it is
// rewritten often. Never returns.
[[noreturn]] void recordForever(const std::string& folder, int first, int out, Stop stop = {}) {
  test::FaultFileSystem disk;
  // Ledgers write whole files only to start or rewrite themselves.
  disk.setBeforeAtomicWrite([out] {
    Note note{Note::RewriteBegins, 0};
    if (::write(out, &note, sizeof note) != sizeof note) ::_exit(3);
  });
  for (int number = first;;) {
    Ledger ledger(disk, folder, {}, {});
    if (ledger.problem()) ::_exit(4);
    for (int i = 0; i < 3; ++i, ++number) {
      const std::string local = joinPath(folder, pathOf(number));
      const std::string work = local + ".temp";
      const std::string content = contentOf(number);
      std::ofstream(fs::path(work), std::ios::binary | std::ios::trunc) << content;
      auto stamp = disk.fileStamp(work);
      if (!stamp) ::_exit(6);
      ledger.placing("data/" + pathOf(number), local,
                     oss::PlacedFile{stamp->size, stamp->modified, etagOf(number),
                                     oss::crc64(0, content)});
      auto waitHere = [&](Stop::Where where) {
        if (stop.where != where || stop.number != number) return;
        Note note{Note::RewriteBegins, -1};  // "stopped here"
        if (::write(out, &note, sizeof note) != sizeof note) ::_exit(3);
        for (;;) ::pause();
      };
      waitHere(Stop::BeforeRename);
      if (!disk.renameFile(work, local)) ::_exit(7);
      Note renamed{Note::Renamed, number};
      if (::write(out, &renamed, sizeof renamed) != sizeof renamed) ::_exit(3);
      waitHere(Stop::AfterRename);
      oss::DownloadResult result{static_cast<int64_t>(content.size()), etagOf(number),
                                 oss::crc64(0, content)};
      if (ledger.record("data/" + pathOf(number), local, result)) ::_exit(5);
      Note note{Note::Recorded, number};
      if (::write(out, &note, sizeof note) != sizeof note) ::_exit(3);
    }
  }
}

// Starts the recording process (recordForever); returns its id and the end
// of the pipe its notes come through.
std::pair<pid_t, int> startRecording(const std::string& folder, int first, Stop stop = {}) {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return {-1, -1};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeEnds[0]);
    recordForever(folder, first, pipeEnds[1], stop);
  }
  ::close(pipeEnds[1]);
  return {child, pipeEnds[0]};
}

TEST(LedgerKill, AKillAtAnyMomentKeepsEveryRecordedFileAndNothingWrong) {
  const fs::path dir = test::freshTempDir("varnok-ledger-kill");
  const std::string folder = test::utf8(dir);
  std::map<std::string, int> recorded;  // path -> the last version the process reported
  int next = 0;
  std::mt19937 random(20250301);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto [child, notes] = startRecording(folder, next);
    ASSERT_GE(child, 0);
    // Every other round ends inside a rewrite (or right after it), the others
    // after some files were recorded.
    const bool atRewrite = round % 2 == 1;
    const int wanted = atRewrite ? 1 : static_cast<int>(random() % 40) + 1;
    int seen = 0;
    Note note{};
    auto take = [&] {
      if (::read(notes, &note, sizeof note) != sizeof note) return false;
      if (note.kind == Note::Recorded) {
        recorded[pathOf(note.number)] = note.number;
        next = note.number + 1;
      }
      return true;
    };
    while (seen < wanted && take()) {
      if ((note.kind == Note::RewriteBegins) == atRewrite) ++seen;
    }
    ::kill(child, SIGKILL);
    // What the process reported before the kill landed counts as well.
    while (take()) {
    }
    ::close(notes);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the recording process ended by itself: " << status;
    ASSERT_EQ(seen, wanted);

    auto read = readFolderLedger(platform::defaultFileSystem(), folder);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    std::map<std::string, const LedgerEntry*> entries;
    for (const LedgerEntry& entry : read->entries) entries[entry.path] = &entry;
    for (const auto& [path, number] : recorded) {
      SCOPED_TRACE(path);
      ASSERT_TRUE(entries.contains(path)) << "a recorded file lost its entry";
      const LedgerEntry& entry = *entries[path];
      const int version = std::stoi(entry.etag.substr(2));
      EXPECT_GE(version, number) << "an older entry came back";
      EXPECT_EQ(entry.etag, etagOf(version));
      EXPECT_EQ(entry.size, static_cast<int64_t>(contentOf(version).size()));
      EXPECT_EQ(entry.crc64, oss::crc64(0, contentOf(version)));
    }
  }
  fs::remove_all(dir);
}

// A kill at the two instants around a rename: the ledger names the version
// in place, whichever it is, and never one that is not.
TEST(LedgerKill, AKillAroundTheRenameLeavesTheVersionInPlaceNamed) {
  struct Case {
    const char* name;
    Stop::Where where;
  };
  const Case cases[] = {{"right before the rename", Stop::BeforeRename},
                        {"right after the rename", Stop::AfterRename}};
  for (const Case& c : cases) {
    for (int stopAt : {0, 6, 9}) {  // a first file; files downloaded again, under later ledgers
      SCOPED_TRACE(std::string(c.name) + ", file " + std::to_string(stopAt));
      const fs::path dir = test::freshTempDir("varnok-ledger-kill-rename");
      const std::string folder = test::utf8(dir);
      const auto [child, notes] = startRecording(folder, 0, Stop{c.where, stopAt});
      ASSERT_GE(child, 0);
      std::map<std::string, int> inPlace;  // path -> the version renamed into place
      Note note{};
      while (::read(notes, &note, sizeof note) == sizeof note) {
        if (note.kind == Note::Renamed) inPlace[pathOf(note.number)] = note.number;
        if (note.kind == Note::RewriteBegins && note.number == -1) break;
      }
      ::kill(child, SIGKILL);
      ::close(notes);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(inPlace.contains(pathOf(stopAt)) && inPlace[pathOf(stopAt)] == stopAt,
                c.where == Stop::AfterRename);

      auto read = readFolderLedger(platform::defaultFileSystem(), folder);
      ASSERT_TRUE(read.has_value()) << read.error().message();
      std::map<std::string, std::string> named;  // path -> ETag in force
      for (const LedgerEntry& entry : read->entries) named[entry.path] = entry.etag;
      std::map<std::string, std::string> want;
      for (const auto& [path, number] : inPlace) want[path] = etagOf(number);
      EXPECT_EQ(named, want);
      // And a task of the next run sees the same.
      Ledger next(platform::defaultFileSystem(), folder, {}, {});
      ASSERT_FALSE(next.problem().has_value());
      for (const auto& [path, number] : inPlace) {
        EXPECT_FALSE(next.isUnsettled(joinPath(folder, path))) << path;
      }
      fs::remove_all(dir);
    }
  }
}

}  // namespace
}  // namespace varnok::storage
