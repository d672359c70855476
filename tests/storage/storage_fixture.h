// A storage connection against an in-process emulator, with a private temp
// folder, scripted answers for the restart question and recorded pauses.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/retry.h"
#include "console/line_reader.h"
#include "console/task_screen.h"
#include "oss_emulator/emulator.h"
#include "platform/filesystem.h"
#include "storage/connection.h"
#include "storage/ledger.h"
#include "storage/windows_names.h"

#include "test_support.h"

namespace varnok::storage {

namespace fs = std::filesystem;

// Captures std::cout for its lifetime and runs `onFlush` with the text so far
// each time the code under test flushes, so a test can act at a known point
// of the output (for instance right after the start header).
class FlushWatchingCapture : public std::stringbuf {
 public:
  explicit FlushWatchingCapture(std::function<void(const std::string&)> onFlush = {})
      : onFlush_(std::move(onFlush)), previous_(std::cout.rdbuf(this)) {}
  ~FlushWatchingCapture() override { std::cout.rdbuf(previous_); }
  FlushWatchingCapture(const FlushWatchingCapture&) = delete;
  FlushWatchingCapture& operator=(const FlushWatchingCapture&) = delete;

  std::string text() const { return str(); }

 protected:
  int sync() override {
    if (onFlush_) onFlush_(str());
    return 0;
  }

 private:
  std::function<void(const std::string&)> onFlush_;
  std::streambuf* previous_;
};

using varnok::test::readAll;
using varnok::test::writeFile;

using varnok::test::randomBytes;

using varnok::test::countOf;

inline fs::path u8path(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

class StorageTest : public ::testing::Test {
 protected:
  static constexpr char kBucket[] = "delivery";

  void SetUp() override {
    base_ = varnok::test::freshTempDir("varnok-storage");
    fs::create_directories(base_ / "root" / kBucket);
    options_.rootDir = (base_ / "root").string();
    emulator_ = std::make_unique<oss_emulator::Emulator>(options_);
    ASSERT_TRUE(emulator_->start());
    connection_ = connect(options_.accessKeySecret, kBucket);
    downloadFolder_ = downloadDir().string();
  }

  void TearDown() override {
    connection_.reset();
    emulator_->stop();
    fs::remove_all(base_);
  }

  // A connection made the way the program makes it, aimed at the emulator;
  // its client records the pauses of its retries instead of waiting. The
  // task's pauses between attempts (whole seconds, the only ones that long)
  // go to pauses_. Its tasks work through `fileSystem`, which must outlive
  // the connection.
  std::unique_ptr<OSSDownloader> connect(
      const std::string& secret, const std::string& bucket,
      platform::FileSystem& fileSystem = platform::defaultFileSystem()) {
    const std::string endpoint = "http://" + emulator_->endpoint();
    std::unique_ptr<OSSDownloader> connection;
    {
      // Only for the making: tests that share the process must not find it set.
      varnok::test::ScopedEnv env("VARNOK_OSS_ENDPOINT", endpoint);
      connection =
          newOSSDownloader(options_.region, options_.accessKeyId, secret, bucket, fileSystem);
    }
    oss::ClientConfig config{options_.region, endpoint, options_.accessKeyId, secret};
    config.sleeper = [this](const CancelContext& ctx, std::chrono::milliseconds pause) {
      // Several files may pause at once, each on its own thread.
      if (pause >= std::chrono::seconds(1)) {
        {
          std::scoped_lock lock(requestPausesMutex_);
          pauses_.push_back(std::chrono::duration_cast<std::chrono::seconds>(pause).count());
        }
        return ctx.cancelled();
      }
      {
        std::scoped_lock lock(requestPausesMutex_);
        requestPauses_.push_back(pause);
      }
      if (onRequestPause_) onRequestPause_();
      return ctx.cancelled();
    };
    connection->client = std::make_unique<oss::Client>(config);
    return connection;
  }

  void put(const std::string& key, const std::string& content) {
    emulator_->putObject(kBucket, key, content);
  }

  fs::path downloadDir() const { return base_ / "dl"; }
  // Where the program puts `relative`: on Windows, some keys under other names.
  fs::path local(const std::string& relative) const {
    return downloadDir() / u8path(test::kWindows ? windowsLocalPath(relative) : relative);
  }

  // Runs the task with `answers` as standard input of the restart question,
  // and returns its result; the printed text goes to `output`.
  Result<void> download(const std::string& prefix, const std::string& answers = "",
                        const CancelContext& ctx = CancelContext::never(),
                        std::function<void(const std::string&)> onFlush = {}) {
    std::istringstream input(answers);
    console::LineReader reader(input);
    FlushWatchingCapture capture(std::move(onFlush));
    console::TaskScreen screen(&reader);
    Result<void> result = connection_->downloadFiles(ctx, prefix, downloadFolder_, screen);
    output_ = capture.text();
    return result;
  }

  // Every regular file under the download folder, relative, as UTF-8; the
  // folder's ledger (tests/storage/ledger_*_test.cpp) left out.
  std::vector<std::string> localFiles() const {
    std::vector<std::string> files;
    if (!fs::exists(downloadDir())) return files;
    for (const auto& entry : fs::recursive_directory_iterator(downloadDir())) {
      if (!entry.is_regular_file() || entry.path() == downloadDir() / ledgerFileName(0)) continue;
      std::u8string text = entry.path().lexically_relative(downloadDir()).generic_u8string();
      files.emplace_back(text.begin(), text.end());
      // As keys: on Windows the program stores some under other names.
      if (test::kWindows) files.back() = originalKeyPath(files.back());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  bool checkpointFolderExists() const { return fs::exists(downloadDir() / ".checkpoint"); }

  fs::path base_;
  oss_emulator::EmulatorOptions options_;
  std::unique_ptr<oss_emulator::Emulator> emulator_;
  std::unique_ptr<OSSDownloader> connection_;
  std::string downloadFolder_;  // handed to each task; the temp folder's "dl" unless a test says
  // Seconds, in the order the files paused between attempts.
  std::vector<int64_t> pauses_;  // guarded by requestPausesMutex_ while a task runs
  // Runs in every pause of a request's retries, on the thread that pauses;
  // set before the task starts.
  std::function<void()> onRequestPause_;
  std::mutex requestPausesMutex_;
  // Pauses of the client's and the downloader's retries, recorded, not waited for.
  std::vector<std::chrono::milliseconds> requestPauses_;  // guarded by requestPausesMutex_
  std::string output_;
};

}  // namespace varnok::storage
