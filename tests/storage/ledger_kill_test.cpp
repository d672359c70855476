// A process killed (SIGKILL) while it records files in the ledger and while
// it rewrites the ledger: whatever is left reads, holds every file recorded
// before the kill, and no entry that is wrong.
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
  enum Kind : int32_t { Recorded, RewriteBegins } kind;
  int32_t number;  // Recorded: the version just recorded
};

constexpr int kPaths = 5;

std::string pathOf(int number) { return "f" + std::to_string(number % kPaths) + ".txt"; }
std::string contentOf(int number) { return "version " + std::to_string(number); }
std::string etagOf(int number) { return "\"E" + std::to_string(number) + "\""; }

// The recording process: versions from `first` on, each one written to its
// file and recorded, a new ledger (as a new task makes it) every few files.
// Few paths and many versions make the ledger grow stale lines, so that it is
// rewritten often. Never returns.
[[noreturn]] void recordForever(const std::string& folder, int first, int out) {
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
      const std::string content = contentOf(number);
      std::ofstream(fs::path(local), std::ios::binary | std::ios::trunc) << content;
      oss::DownloadResult result{static_cast<int64_t>(content.size()), etagOf(number),
                                 oss::crc64(0, content)};
      if (ledger.record("data/" + pathOf(number), local, result)) ::_exit(5);
      Note note{Note::Recorded, number};
      if (::write(out, &note, sizeof note) != sizeof note) ::_exit(3);
    }
  }
}

TEST(LedgerKill, AKillAtAnyMomentKeepsEveryRecordedFileAndNothingWrong) {
  const fs::path dir = test::freshTempDir("varnok-ledger-kill");
  const std::string folder = test::utf8(dir);
  std::map<std::string, int> recorded;  // path -> the last version the process reported
  int next = 0;
  std::mt19937 random(20250301);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipeEnds[0]);
      recordForever(folder, next, pipeEnds[1]);
    }
    ::close(pipeEnds[1]);
    // Every other round ends inside a rewrite (or right after it), the others
    // after some files were recorded.
    const bool atRewrite = round % 2 == 1;
    const int wanted = atRewrite ? 1 : static_cast<int>(random() % 40) + 1;
    int seen = 0;
    Note note{};
    auto take = [&] {
      if (::read(pipeEnds[0], &note, sizeof note) != sizeof note) return false;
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
    ::close(pipeEnds[0]);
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

}  // namespace
}  // namespace varnok::storage
