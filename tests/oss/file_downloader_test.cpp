#include "oss/file_downloader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sys/stat.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/strings.h"
#include "oss/checkpoint.h"
#include "oss/client.h"
#include "oss/crc64.h"
#include "oss_emulator/emulator.h"
#include "platform/fault_file_system.h"
#include "platform/file_streams.h"
#include "platform/filesystem.h"
#include "platform/http_transport.h"

#include "test_support.h"

namespace varnok::oss {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kPart = 64 * 1024;
constexpr char kBucket[] = "delivery";

using varnok::test::randomBytes;
using varnok::test::readFile;
using varnok::test::writeFile;

// A file the downloader holds open, read through the platform layer, which
// shares it as the downloader does: on Windows a plain open fails meanwhile.
std::optional<std::string> readHeldFile(const fs::path& path) {
  auto file = platform::defaultFileSystem().openSequential(varnok::test::utf8(path));
  if (!file) return std::nullopt;
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    auto n = (*file)->read(buffer, sizeof buffer);
    if (!n) return std::nullopt;
    if (*n == 0) return bytes;
    bytes.append(buffer, *n);
  }
}

int64_t partCount(int64_t size, int64_t partSize = kPart) { return (size + partSize - 1) / partSize; }

// Every progress call, and whether two calls ever overlapped.
class ProgressLog {
 public:
  struct Report {
    int64_t increment;
    int64_t transferred;
    int64_t total;
  };

  // `onReport` runs inside the callback after the report is stored, with the
  // number of reports so far.
  ProgressFn callback(std::function<void(size_t)> onReport = nullptr) {
    return [this, onReport](int64_t increment, int64_t transferred, int64_t total) {
      if (inside_.exchange(true)) overlapped_ = true;
      size_t count;
      {
        std::scoped_lock lock(mu_);
        reports_.push_back({increment, transferred, total});
        count = reports_.size();
      }
      if (onReport) onReport(count);
      inside_ = false;
    };
  }

  std::vector<Report> reports() const {
    std::scoped_lock lock(mu_);
    return reports_;
  }
  bool overlapped() const { return overlapped_; }

  // The rules every download's reports follow: the right total, a running
  // count that grows by each increment and ends at the size.
  void expectConsistent(int64_t size) const {
    EXPECT_FALSE(overlapped()) << "two progress calls ran at once";
    int64_t running = 0;
    bool first = true;
    for (const auto& r : reports()) {
      EXPECT_EQ(r.total, size);
      EXPECT_GT(r.increment, 0);
      // A resumed download starts the count with the restored bytes.
      if (first) running = r.transferred - r.increment;
      first = false;
      running += r.increment;
      EXPECT_EQ(r.transferred, running);
    }
    if (size > 0) {
      ASSERT_FALSE(reports().empty());
      EXPECT_EQ(reports().back().transferred, size);
    }
  }

 private:
  mutable std::mutex mu_;
  std::vector<Report> reports_;  // guarded by mu_
  std::atomic<bool> inside_{false};
  std::atomic<bool> overlapped_{false};
};

class FileDownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = varnok::test::freshTempDir("varnok-dl");
    fs::create_directories(dir_ / "root" / kBucket);
    fs::create_directories(dir_ / "out" / ".checkpoint");
    emulatorOptions_.rootDir = (dir_ / "root").string();
    startEmulator();
  }

  // An emulator on a port the OS picks, and a client aimed at it whose pauses
  // are recorded instead of waited for.
  void startEmulator() {
    emulator_ = std::make_unique<oss_emulator::Emulator>(emulatorOptions_);
    ASSERT_TRUE(emulator_->start()) << emulator_->lastError();
    ClientConfig config;
    config.region = emulatorOptions_.region;
    config.endpoint = "http://127.0.0.1:" + std::to_string(emulator_->port());
    config.accessKeyId = emulatorOptions_.accessKeyId;
    config.accessKeySecret = emulatorOptions_.accessKeySecret;
    config.stallTimeout = std::chrono::milliseconds(5000);
    config.lowSpeed = lowSpeed_;
    config.sleeper = [this](const CancelContext& ctx, std::chrono::milliseconds pause) {
      std::scoped_lock lock(pausesMutex_);
      pauses_.push_back(pause);
      return ctx.cancelled();
    };
    client_ = std::make_unique<Client>(config);
  }

  // After an interrupted call, requests it had already sent may still reach
  // the emulator and enter its log. A new emulator on a new port (the old one
  // stopped, closing every connection) has only the next call's requests in
  // its log; no other process can take its port meanwhile, as it could take a
  // port given up for a restart. Objects live on disk and stay; faults are gone.
  void settleEmulator() {
    client_.reset();
    emulator_->stop();
    startEmulator();
  }

  // The clients' low-speed floor; settleEmulator() makes a client with a new one.
  platform::LowSpeedFloor lowSpeed_;

  std::vector<std::chrono::milliseconds> pauses() const {
    std::scoped_lock lock(pausesMutex_);
    return pauses_;
  }
  void clearPauses() {
    std::scoped_lock lock(pausesMutex_);
    pauses_.clear();
  }

  void TearDown() override {
    client_.reset();
    emulator_->stop();
    fs::remove_all(dir_);
  }

  FileDownloaderOptions options(int64_t partSize = kPart) const {
    FileDownloaderOptions o;
    o.partSize = partSize;
    o.parallel = 3;
    o.resumable = true;
    // Several reports per part, as a transfer of large parts sees them.
    o.writeBuffer = 16 * 1024;
    return o;
  }

  fs::path dest(const std::string& name = "file.bin") const { return dir_ / "out" / name; }
  fs::path temp(const std::string& name = "file.bin") const {
    return dest(name).string() + ".temp";
  }
  fs::path record(const std::string& name = "file.bin") const {
    return checkpointPathFor(temp(name).string());
  }

  Result<DownloadResult> download(const std::string& key, ProgressFn progress = nullptr,
                                  const CancelContext& ctx = CancelContext::never(),
                                  std::optional<int64_t> sizeHint = std::nullopt,
                                  const FileDownloaderOptions* opts = nullptr,
                                  const std::string& name = "file.bin") {
    return downloadThrough(platform::defaultFileSystem(), key, opts ? *opts : options(),
                           std::move(progress), ctx, sizeHint, name);
  }
  // As download(), with every file operation going through `disk`.
  Result<DownloadResult> downloadThrough(platform::FileSystem& disk, const std::string& key,
                                         const FileDownloaderOptions& opts,
                                         ProgressFn progress = nullptr,
                                         const CancelContext& ctx = CancelContext::never(),
                                         std::optional<int64_t> sizeHint = std::nullopt,
                                         const std::string& name = "file.bin") {
    FileDownloader downloader(*client_, disk, opts);
    DownloadRequest request{kBucket, key, std::move(progress), sizeHint, {}};
    return downloader.downloadFile(ctx, request, dest(name).string());
  }

  // Start offsets of the ranged GETs of `key` in the request log.
  std::multiset<int64_t> rangeStarts(const std::string& key) const {
    std::multiset<int64_t> out;
    for (const auto& r : emulator_->requests()) {
      if (r.method != "GET" || r.key != key || r.range.empty()) continue;
      auto start = parseInt64(r.range.substr(6, r.range.find('-') - 6));  // "bytes=a-b"
      EXPECT_TRUE(start) << r.range;
      if (start) out.insert(*start);
    }
    return out;
  }
  int requestCount(const std::string& method, const std::string& key) const {
    int n = 0;
    for (const auto& r : emulator_->requests()) n += r.method == method && r.key == key;
    return n;
  }

  // Where the ranged GETs that complete a download from `recorded` start:
  // each part the record does not list as finished, after its prefix.
  static std::multiset<int64_t> missingRanges(const CheckpointRecord& recorded, int64_t size) {
    std::multiset<int64_t> out;
    for (int64_t p = 0; p < partCount(size, recorded.partSize); ++p) {
      if (recorded.finishedParts.contains(p)) continue;
      auto prefix = recorded.partialParts.find(p);
      out.insert(p * recorded.partSize +
                 (prefix != recorded.partialParts.end() ? prefix->second.length : 0));
    }
    return out;
  }

  // Part start offsets of every part of an object of `size` bytes.
  static std::multiset<int64_t> allParts(int64_t size, int64_t partSize = kPart) {
    std::multiset<int64_t> out;
    for (int64_t p = 0; p < partCount(size, partSize); ++p) out.insert(p * partSize);
    return out;
  }

  // Runs a download of `key` that the progress callback interrupts through
  // `interrupt` once the checkpoint record lists at least `parts` finished
  // parts; returns the call's result.
  Result<DownloadResult> interruptedDownload(const std::string& key, size_t parts,
                                             const std::function<void()>& interrupt,
                                             const CancelContext& ctx = CancelContext::never()) {
    std::once_flag once;
    return download(key, interruptAfterRecorded(record(), parts, [&] {
                      std::call_once(once, interrupt);
                    }),
                    ctx);
  }

  // A progress callback that runs `interrupt` once the record at `path` lists
  // at least `parts` finished parts. Records are written while the workers
  // go on fetching, so a fast transfer could end before its record shows
  // them: once enough bytes are written that `parts` parts must be finished
  // (all but the three in flight), the callback holds that worker until the
  // record catches up.
  static ProgressFn interruptAfterRecorded(const fs::path& path, size_t parts,
                                           std::function<void()> interrupt) {
    return [path, parts, interrupt](int64_t, int64_t transferred, int64_t) {
      auto listed = [&] {
        auto recorded = decodeCheckpoint(readFile(path).value_or(""));
        return recorded && recorded->finishedParts.size() >= parts;
      };
      if (transferred >= (static_cast<int64_t>(parts) + 3) * kPart) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!listed() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      if (listed()) interrupt();
    };
  }

  // Leaves a half-done download of `key`: kept temporary file and a record
  // with at least `parts` finished parts. Returns that record.
  CheckpointRecord leaveHalfDone(const std::string& key, size_t parts = 3) {
    CancelContext ctx;
    auto result = interruptedDownload(key, parts, [&] { ctx.cancel(); }, ctx);
    EXPECT_FALSE(result);
    if (!result) {
      EXPECT_TRUE(isCancelled(result.error())) << result.error().message();
    }
    EXPECT_FALSE(fs::exists(dest()));
    EXPECT_TRUE(fs::exists(temp()));
    auto bytes = readFile(record());
    EXPECT_TRUE(bytes) << "no checkpoint record";
    auto decoded = decodeCheckpoint(bytes.value_or(""));
    EXPECT_TRUE(decoded) << decoded.error().message();
    if (!decoded) return {};
    EXPECT_GE(decoded->finishedParts.size(), parts);
    settleEmulator();
    return *decoded;
  }

  void expectCleanSuccess(const Result<DownloadResult>& result, const std::string& want,
                          const std::string& name = "file.bin") {
    ASSERT_TRUE(result) << result.error().message();
    auto got = readFile(dest(name));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), want.size());
    EXPECT_TRUE(*got == want) << "downloaded bytes differ from the object";
    EXPECT_FALSE(fs::exists(temp(name)));
    EXPECT_FALSE(fs::exists(record(name)));
  }

  // A call that failed as `kind` with `text` in its message, and left the
  // destination as it was ("previous") and nothing to resume.
  void expectFailureLeavingNothing(const Result<DownloadResult>& result, ErrorKind kind,
                                   const std::string& text) const {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), kind) << result.error().message();
    EXPECT_NE(result.error().message().find(text), std::string::npos) << result.error().message();
    EXPECT_EQ(readFile(dest()), "previous");
    EXPECT_FALSE(fs::exists(temp()));
    EXPECT_FALSE(fs::exists(record()));
  }

  // A client aimed at the emulator through `transport`, which must outlive it.
  std::unique_ptr<Client> clientOver(platform::HttpTransport& transport) const {
    ClientConfig config;
    config.region = emulatorOptions_.region;
    config.endpoint = "http://127.0.0.1:" + std::to_string(emulator_->port());
    config.accessKeyId = emulatorOptions_.accessKeyId;
    config.accessKeySecret = emulatorOptions_.accessKeySecret;
    return std::make_unique<Client>(config, transport);
  }

  // Ranged GETs of `key` as (start, If-Match header) in order of arrival.
  std::vector<std::pair<int64_t, std::string>> rangedGets(const std::string& key) const {
    std::vector<std::pair<int64_t, std::string>> out;
    for (const auto& r : emulator_->requests()) {
      if (r.method != "GET" || r.key != key || r.range.empty()) continue;
      std::string ifMatch;
      for (const auto& [name, value] : r.headers) {
        if (toLowerAscii(name) == "if-match") ifMatch = value;
      }
      out.emplace_back(parseInt64(r.range.substr(6, r.range.find('-') - 6)).value_or(-1), ifMatch);
    }
    return out;
  }
  std::string etagOf(const std::string& key) const {
    auto meta = client_->headObject(kBucket, key, CancelContext::never());
    EXPECT_TRUE(meta) << meta.error().message();
    return meta ? meta->etag : "";
  }

  fs::path dir_;
  oss_emulator::EmulatorOptions emulatorOptions_;
  std::unique_ptr<oss_emulator::Emulator> emulator_;
  std::unique_ptr<Client> client_;
  mutable std::mutex pausesMutex_;
  std::vector<std::chrono::milliseconds> pauses_;  // guarded by pausesMutex_
};

TEST_F(FileDownloaderTest, DownloadsByteIdenticalCopies) {
  struct Case {
    const char* name;
    int64_t size;
    bool sizeHint;
    bool existingDestination;
  } cases[] = {
      {"empty", 0, false, false},
      {"empty, size from the listing", 0, true, false},
      {"small", 1000, false, false},
      {"small, size from the listing", 1000, true, true},
      {"exactly one part", kPart, false, false},
      {"one byte more than a part", kPart + 1, false, true},
      {"exact multiple of the part size", 4 * kPart, true, false},
      {"many parts and a short last one", 20 * kPart + 777, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("objects/") + c.name;
    const std::string content = randomBytes(static_cast<size_t>(c.size), 11);
    emulator_->putObject(kBucket, key, content);
    if (c.existingDestination) writeFile(dest(), "an older copy that must be replaced");
    emulator_->clearRequests();

    ProgressLog log;
    auto result = download(key, log.callback(), CancelContext::never(),
                           c.sizeHint ? std::optional<int64_t>(c.size) : std::nullopt);
    expectCleanSuccess(result, content);
    log.expectConsistent(c.size);

    const bool multipart = c.size > kPart;
    if (multipart) {
      // Exactly one ranged request per part; no range twice.
      EXPECT_EQ(rangeStarts(key), allParts(c.size));
      ASSERT_FALSE(log.reports().empty());
      // The first report is a written part, not a resume.
      EXPECT_EQ(log.reports().front().transferred, log.reports().front().increment);
    } else {
      EXPECT_EQ(log.reports().empty(), c.size == 0);
      EXPECT_TRUE(rangeStarts(key).empty());
      EXPECT_EQ(requestCount("GET", key), 1);
    }
    fs::remove(dest());
  }
}

// Interrupted downloads keep their temporary file and record; the next call
// counts the restored bytes as they pass their check and fetches only the
// bytes not recorded.
TEST_F(FileDownloaderTest, ResumesFetchingOnlyMissingParts) {
  const int64_t size = 20 * kPart + 5;
  const std::string content = randomBytes(size, 21);
  struct Case {
    const char* name;
    bool cancel;  // else the connection drops
  } cases[] = {{"cancelled", true}, {"connections dropped", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("resume/") + c.name;
    emulator_->putObject(kBucket, key, content);

    CancelContext ctx;
    auto first = interruptedDownload(
        key, 3,
        [&] {
          if (c.cancel) {
            ctx.cancel();
          } else {
            oss_emulator::Fault fault;
            fault.key = key;
            fault.dropAfterBytes = 100;
            fault.dropCount = 1000000;
            emulator_->setFault(fault);
          }
        },
        ctx);
    ASSERT_FALSE(first);
    if (c.cancel) {
      EXPECT_TRUE(isCancelled(first.error())) << first.error().message();
    } else {
      // Worth another attempt by the caller.
      EXPECT_EQ(first.error().kind(), ErrorKind::Transient) << first.error().message();
    }
    EXPECT_FALSE(fs::exists(dest()));
    ASSERT_TRUE(fs::exists(temp()));
    auto recorded = decodeCheckpoint(readFile(record()).value_or(""));
    ASSERT_TRUE(recorded) << recorded.error().message();
    EXPECT_GE(recorded->finishedParts.size(), 3u);
    EXPECT_LT(recorded->finishedParts.size(), static_cast<size_t>(partCount(size)));
    EXPECT_EQ(recorded->key, key);
    EXPECT_EQ(recorded->destination, dest().string());
    EXPECT_EQ(recorded->objectSize, size);
    EXPECT_EQ(recorded->partSize, kPart);

    settleEmulator();
    ProgressLog log;
    auto second = download(key, log.callback());
    expectCleanSuccess(second, content);
    log.expectConsistent(size);

    // Parts in flight continue after the prefix they had written.
    EXPECT_EQ(rangeStarts(key), missingRanges(*recorded, size));
    fs::remove(dest());
  }
}

// A record that does not describe the current object and settings, or that
// cannot be trusted, is dropped: the download starts again from the first byte.
TEST_F(FileDownloaderTest, StartsOverWhenTheRecordDoesNotFit) {
  const int64_t size = 12 * kPart + 99;
  const std::string original = randomBytes(size, 31);
  struct Case {
    const char* name;
    // Changes something after the interrupted download; returns the content
    // the object has afterwards.
    std::function<std::string(const std::string& key)> change;
    int64_t partSizeAfter;
  } cases[] = {
      {"damaged record",
       [&](const std::string&) {
         std::string bytes = readFile(record()).value();
         bytes[bytes.size() / 2] ^= 0x20;
         writeFile(record(), bytes);
         return original;
       },
       kPart},
      {"record cut short",
       [&](const std::string&) {
         std::string bytes = readFile(record()).value();
         writeFile(record(), bytes.substr(0, bytes.size() - 10));
         return original;
       },
       kPart},
      {"object replaced with the same size",
       [&](const std::string& key) {
         std::string next = randomBytes(size, 32);
         emulator_->putObject(kBucket, key, next);
         return next;
       },
       kPart},
      {"object replaced with another size",
       [&](const std::string& key) {
         std::string next = randomBytes(size + kPart, 33);
         emulator_->putObject(kBucket, key, next);
         return next;
       },
       kPart},
      {"other part size", [&](const std::string&) { return original; },
       kPart / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("restart/") + c.name;
    emulator_->putObject(kBucket, key, original);
    leaveHalfDone(key);
    const std::string want = c.change(key);

    ProgressLog log;
    FileDownloaderOptions opts = options(c.partSizeAfter);
    auto result = download(key, log.callback(), CancelContext::never(), std::nullopt, &opts);
    expectCleanSuccess(result, want);
    log.expectConsistent(static_cast<int64_t>(want.size()));
    EXPECT_EQ(rangeStarts(key), allParts(static_cast<int64_t>(want.size()), c.partSizeAfter));
    ASSERT_FALSE(log.reports().empty());
    EXPECT_EQ(log.reports().front().transferred, log.reports().front().increment)
        << "reported restored bytes from a discarded record";
    fs::remove(dest());
  }
}

// A kill leaves the record as it was last saved: while parts are fetched it
// names how far each part in flight got, so the next call fetches only the
// rest of them, after checking the bytes the prefix names like a finished
// part's.
TEST_F(FileDownloaderTest, AKilledDownloadResumesEachPartInFlightAfterItsRecordedPrefix) {
  constexpr int64_t kBigPart = 4 * kPart;
  const int64_t size = 6 * kBigPart + 9;
  const std::string content = randomBytes(static_cast<size_t>(size), 27);
  struct Case {
    const char* name;
    bool alterPrefix;  // a byte inside the first recorded prefix is changed
  } cases[] = {{"as killed", false}, {"a prefix's bytes altered", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("killed/") + c.name;
    emulator_->putObject(kBucket, key, content);
    // Slow enough for the record to name parts in flight before the end.
    oss_emulator::Fault slow;
    slow.key = key;
    slow.throttleBytesPerSecond = 1 << 20;
    emulator_->setFault(slow);
    FileDownloaderOptions opts = options(kBigPart);
    opts.prefixStep = 2 * opts.writeBuffer;
    const fs::path savedRecord = dir_ / "saved.vvcp";
    const fs::path savedTemp = dir_ / "saved.temp";
    // What a kill at this moment would leave: the record as saved, then the
    // file (which holds at least every byte the record names).
    CancelContext ctx;
    std::once_flag once;
    auto killed = download(
        key,
        [&](int64_t, int64_t transferred, int64_t) {
          if (transferred < kBigPart) return;
          // Once the record names a part in flight.
          const std::string bytes = readFile(record()).value_or("");
          auto saved = decodeCheckpoint(bytes);
          if (!saved || saved->partialParts.empty()) return;
          std::call_once(once, [&] {
            writeFile(savedRecord, bytes);
            // Read, not copy_file: Windows' CopyFile refuses a file that is
            // open for writing.
            writeFile(savedTemp, readHeldFile(temp()).value_or(""));
            ctx.cancel();
          });
        },
        ctx, std::nullopt, &opts);
    ASSERT_FALSE(killed);
    settleEmulator();
    // Not copy_file: mingw's refuses to overwrite ("File exists").
    writeFile(record(), readFile(savedRecord).value_or(""));
    writeFile(temp(), readFile(savedTemp).value_or(""));
    auto recorded = decodeCheckpoint(readFile(record()).value_or(""));
    ASSERT_TRUE(recorded) << recorded.error().message();
    ASSERT_FALSE(recorded->partialParts.empty()) << "no part in flight was recorded";
    std::multiset<int64_t> want = missingRanges(*recorded, size);
    if (c.alterPrefix) {
      const auto& [index, prefix] = *recorded->partialParts.begin();
      std::fstream file(temp(), std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(index * kBigPart + prefix.length - 1);
      file.put('\xA5' ^ content[static_cast<size_t>(index * kBigPart + prefix.length - 1)]);
      file.close();
      want.erase(want.find(index * kBigPart + prefix.length));
      want.insert(index * kBigPart);
    }

    ProgressLog log;
    expectCleanSuccess(download(key, log.callback(), CancelContext::never(), std::nullopt, &opts),
                       content);
    log.expectConsistent(size);
    EXPECT_EQ(rangeStarts(key), want);
    fs::remove(dest());
  }
}

// A resumed download does not wait for its restored parts to be re-read:
// the missing parts are requested while they are checked.
TEST_F(FileDownloaderTest, FetchesWhileRestoredPartsAreChecked) {
  const int64_t size = 12 * kPart + 1;
  const std::string content = randomBytes(static_cast<size_t>(size), 28);
  const std::string key = "alongside.bin";
  emulator_->putObject(kBucket, key, content);
  const CheckpointRecord recorded = leaveHalfDone(key);
  test::FaultFileSystem disk;
  std::atomic<bool> fetchedFirst{true};
  // Each read of a finished part waits for a ranged GET to arrive first (or
  // for a generous deadline, when none ever comes).
  disk.setBeforeRead([&](const std::string& path, int64_t offset) {
    if (!path.ends_with(".temp") || !recorded.finishedParts.contains(offset / kPart)) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (rangeStarts(key).empty()) {
      if (std::chrono::steady_clock::now() > deadline) {
        fetchedFirst = false;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ProgressLog log;
  expectCleanSuccess(downloadThrough(disk, key, options(), log.callback()), content);
  log.expectConsistent(size);
  EXPECT_TRUE(fetchedFirst) << "the restored parts were all read before any request";
  EXPECT_EQ(rangeStarts(key), missingRanges(recorded, size));
}

// Records are written beside the fetching, never by a worker: with one worker
// and a disk that holds every record write until the whole object is in the
// file, the download still gets there.
TEST_F(FileDownloaderTest, ASlowRecordWriteHoldsUpNoWorker) {
  const int64_t size = 8 * kPart + 3;
  const std::string content = randomBytes(static_cast<size_t>(size), 29);
  const std::string key = "slow-record.bin";
  emulator_->putObject(kBucket, key, content);
  std::atomic<int64_t> transferred{0};
  std::atomic<bool> heldToTheEnd{true};
  test::FaultFileSystem disk;
  disk.setBeforeAtomicWrite([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (transferred.load() < size) {
      if (std::chrono::steady_clock::now() > deadline) {
        heldToTheEnd = false;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  FileDownloaderOptions opts = options();
  opts.parallel = 1;
  expectCleanSuccess(
      downloadThrough(disk, key, opts, [&](int64_t, int64_t now, int64_t) { transferred = now; }),
      content);
  EXPECT_TRUE(heldToTheEnd) << "the worker waited for a record write";
}

TEST_F(FileDownloaderTest, RefetchesARestoredPartWhoseBytesWereAltered) {
  const int64_t size = 10 * kPart + 3;
  const std::string content = randomBytes(size, 41);
  const std::string key = "altered.bin";
  emulator_->putObject(kBucket, key, content);
  CheckpointRecord recorded = leaveHalfDone(key);
  ASSERT_FALSE(recorded.finishedParts.empty());
  const int64_t victim = recorded.finishedParts.begin()->first;

  {
    std::fstream file(temp(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(victim * kPart + 1234);
    char byte = 0;
    file.read(&byte, 1);
    byte = static_cast<char>(byte ^ 0x01);
    file.seekp(victim * kPart + 1234);
    file.write(&byte, 1);
  }

  ProgressLog log;
  auto result = download(key, log.callback());
  expectCleanSuccess(result, content);
  log.expectConsistent(size);
  EXPECT_EQ(rangeStarts(key).count(victim * kPart), 1u) << "the altered part was not fetched again";
}

// An object replaced mid-download: the download starts over once and ends
// with the new version; the destination never holds bytes of both.
TEST_F(FileDownloaderTest, ObjectReplacedOnceStartsOverWithTheNewVersion) {
  const int64_t size = 15 * kPart + 10;
  const std::string original = randomBytes(size, 51);
  struct Case {
    const char* name;
    int64_t size;
    int64_t replacementSize;
    bool sizeHint;
  } cases[] = {{"same size", size, size, false},
               {"larger", size, size + 3 * kPart, false},
               {"multipart becomes single part", size, 500, false},
               {"one request, resumed after a break", 5000, 5000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("replaced/") + c.name;
    const std::string first = original.substr(0, static_cast<size_t>(c.size));
    const std::string replacement = randomBytes(static_cast<size_t>(c.replacementSize), 52);
    emulator_->putObject(kBucket, key, first);
    oss_emulator::Fault fault;
    fault.key = key;
    if (c.sizeHint) {
      // The first answer breaks off right after the object was replaced, so
      // the rest is asked for with If-Match of the version already written.
      fault.replaceAfterBytes = 1000;
      fault.dropAfterBytes = 2000;
    } else {
      // In the middle of the first part's body: the part ends only after the
      // object was replaced, and the one worker asks for the next part after
      // that. (With parts in flight beside it, the others could all be served
      // from the old file while it is being replaced, and the download would
      // rightly end with the old version whole.)
      fault.replaceAfterBytes = kPart / 2;
    }
    fault.replacement = replacement;
    // Without the final checksum only the version check can keep the bytes apart.
    fault.omitCrc = true;
    emulator_->setFault(fault);
    emulator_->clearRequests();

    FileDownloaderOptions opts = options();
    opts.parallel = 1;
    auto result = download(key, nullptr, CancelContext::never(),
                           c.sizeHint ? std::optional<int64_t>(c.size) : std::nullopt, &opts);
    expectCleanSuccess(result, replacement);
    if (!c.sizeHint) {
      EXPECT_EQ(requestCount("HEAD", key), 2) << "started over more than once";
    }
    emulator_->clearFaults();
    fs::remove(dest());
  }
}

// Replaced again after the start-over: a clear failure, no mixed bytes kept.
TEST_F(FileDownloaderTest, ObjectReplacedTwiceFails) {
  const int64_t size = 6 * kPart;
  const std::string key = "replaced/twice";
  emulator_->putObject(kBucket, key, randomBytes(size, 53));
  oss_emulator::Fault fault;
  fault.key = key;
  fault.replaceAfterBytes = kPart;  // at the end of the first part's answer
  fault.replacement = randomBytes(size, 54);
  fault.omitCrc = true;
  emulator_->setFault(fault);
  // One part at a time: the first part of each round replaces the object,
  // the second one finds that If-Match no longer holds.
  FileDownloaderOptions opts = options();
  opts.parallel = 1;
  std::once_flag again;
  ProgressLog log;
  auto result = download(key, log.callback([&](size_t) {
                           // Once the first part is in.
                           if (log.reports().back().transferred < kPart) return;
                           std::call_once(again, [&] {
                             oss_emulator::Fault second = fault;
                             second.replaceAfterBytes = 0;
                             second.replacement = randomBytes(size, 55);
                             emulator_->setFault(second);
                           });
                         }),
                         CancelContext::never(), std::nullopt, &opts);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::PreconditionFailed) << result.error().message();
  EXPECT_NE(result.error().message().find("changed during download"), std::string::npos)
      << result.error().message();
  EXPECT_EQ(requestCount("HEAD", key), 2);
  EXPECT_FALSE(fs::exists(dest()));
  EXPECT_TRUE(readFile(temp()).value_or("").empty()) << "mixed bytes kept for a resume";
  EXPECT_FALSE(fs::exists(record()));
}

// A connection that breaks once mid-body and then recovers: the rest is
// asked for from the byte where it broke, of the same version only.
TEST_F(FileDownloaderTest, ResumesABrokenTransferFromTheByteWhereItBroke) {
  struct Case {
    const char* name;
    int64_t size;
    bool sizeHint;
    int64_t brokenPartStart;  // where the broken request began
  } cases[] = {{"multipart", 6 * kPart + 5, false, -1},
               {"one request, size from the listing", 5000, true, 0},
               {"one request after HEAD", 5000, false, 0}};
  const int64_t kBreakAfter = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("broken/") + c.name;
    const std::string content = randomBytes(static_cast<size_t>(c.size), 56);
    emulator_->putObject(kBucket, key, content);
    const std::string etag = etagOf(key);
    oss_emulator::Fault fault;
    fault.key = key;
    fault.dropAfterBytes = kBreakAfter;
    fault.dropCount = 1;
    emulator_->setFault(fault);
    emulator_->clearRequests();
    clearPauses();

    ProgressLog log;
    auto result = download(key, log.callback(), CancelContext::never(),
                           c.sizeHint ? std::optional<int64_t>(c.size) : std::nullopt);
    expectCleanSuccess(result, content);
    log.expectConsistent(c.size);
    EXPECT_EQ(pauses().size(), 1u);

    const auto gets = rangedGets(key);
    if (c.size > kPart) {
      // One request per part, and one more that starts inside a part, right
      // where that part's first request broke.
      ASSERT_EQ(gets.size(), static_cast<size_t>(partCount(c.size) + 1));
      std::multiset<int64_t> starts;
      for (const auto& [start, ifMatch] : gets) {
        starts.insert(start);
        EXPECT_EQ(ifMatch, etag) << start;
      }
      std::vector<int64_t> inside;
      for (int64_t start : starts) {
        if (start % kPart != 0) inside.push_back(start);
      }
      ASSERT_EQ(inside.size(), 1u);
      EXPECT_EQ(inside[0] % kPart, kBreakAfter);
    } else {
      // The whole object once, then its rest.
      EXPECT_EQ(requestCount("GET", key), 2);
      ASSERT_EQ(gets.size(), 1u);
      EXPECT_EQ(gets[0].first, kBreakAfter);
      EXPECT_EQ(gets[0].second, etag);
    }
    emulator_->clearFaults();
    fs::remove(dest());
  }
}

// A part whose connection keeps breaking gets kPartRetry's requests, each
// continuing where the last one stopped, with pauses that double; then the
// call fails with a transient error for its caller's attempts.
TEST_F(FileDownloaderTest, APartThatKeepsBreakingGetsBoundedRequestsWithGrowingPauses) {
  struct Case {
    const char* name;
    int64_t size;
    bool sizeHint;
  } cases[] = {{"part of a multipart object", kPart + 1, false},
               {"one request", 3000, true}};
  const int64_t kBreakAfter = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("unstable/") + c.name;
    emulator_->putObject(kBucket, key, randomBytes(static_cast<size_t>(c.size), 57));
    oss_emulator::Fault fault;
    fault.key = key;
    fault.dropAfterBytes = kBreakAfter;
    fault.dropCount = 1000000;
    emulator_->setFault(fault);
    emulator_->clearRequests();
    clearPauses();
    FileDownloaderOptions opts = options();
    opts.parallel = 1;

    auto result = download(key, nullptr, CancelContext::never(),
                           c.sizeHint ? std::optional<int64_t>(c.size) : std::nullopt, &opts);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Transient) << result.error().message();
    const int want = FileDownloader::kPartRetry.maxAttempts;
    // Part 0 of the multipart object breaks want times; part 1 (one byte)
    // is too short to break and is fetched once, unless part 0's failure
    // stopped the call first.
    std::vector<int64_t> firstPart;
    for (const auto& [start, ifMatch] : rangedGets(key)) {
      if (start < kPart) firstPart.push_back(start);
    }
    if (c.sizeHint) {
      EXPECT_EQ(requestCount("GET", key), want);
      firstPart.insert(firstPart.begin(), 0);  // the unranged first request
    }
    ASSERT_EQ(firstPart.size(), static_cast<size_t>(want));
    for (int i = 0; i < want; ++i) EXPECT_EQ(firstPart[i], i * kBreakAfter) << i;
    const auto got = pauses();
    ASSERT_EQ(got.size(), static_cast<size_t>(want - 1));
    for (size_t i = 0; i < got.size(); ++i) {
      const auto full = FileDownloader::kPartRetry.firstPause * (1 << i);
      EXPECT_GE(got[i], full / 2) << "pause " << i;
      EXPECT_LE(got[i], full) << "pause " << i;
    }
    emulator_->clearFaults();
  }
}

// A download that failed for good keeps its temporary file and a record of
// what it holds only when it is resumable; otherwise nothing of it stays.
TEST_F(FileDownloaderTest, OnlyAResumableDownloadKeepsWhatAFailureLeft) {
  for (const bool resumable : {true, false}) {
    SCOPED_TRACE(resumable ? "resumable" : "not resumable");
    const std::string key = resumable ? "kept/resumable" : "kept/not resumable";
    emulator_->putObject(kBucket, key, randomBytes(static_cast<size_t>(2 * kPart), 59));
    oss_emulator::Fault fault;
    fault.key = key;
    fault.dropAfterBytes = 100;
    fault.dropCount = 1000000;
    emulator_->setFault(fault);
    FileDownloaderOptions opts = options();
    opts.parallel = 1;
    opts.resumable = resumable;

    auto result = download(key, nullptr, CancelContext::never(), std::nullopt, &opts);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Transient) << result.error().message();
    EXPECT_FALSE(fs::exists(dest()));
    EXPECT_EQ(fs::exists(temp()), resumable);
    EXPECT_EQ(fs::exists(record()), resumable);
    if (resumable) {
      auto recorded = decodeCheckpoint(readFile(record()).value_or(""));
      ASSERT_TRUE(recorded) << recorded.error().message();
      EXPECT_EQ(recorded->key, key);
    }
    emulator_->clearFaults();
    fs::remove(temp());
    fs::remove(record());
  }
}

TEST_F(FileDownloaderTest, CorruptedDataFailsAndLeavesTheDestinationUntouched) {
  struct Case {
    const char* name;
    int64_t size;
    bool sizeHint;
    const char* key;
  } cases[] = {{"multipart", 7 * kPart + 1, false, "flipped/multipart"},
               {"single part", 5000, false, "flipped/single part"},
               {"single part, size from the listing", 5000, true, "network/x.bin"},
               {"a key with words of transient errors", 5000, true, "geo/geofence.csv"}};
  const std::string previous = "the previous copy";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = c.key;
    emulator_->putObject(kBucket, key, randomBytes(static_cast<size_t>(c.size), 61));
    oss_emulator::Fault fault;
    fault.key = key;
    fault.flipByte = true;
    emulator_->setFault(fault);
    writeFile(dest(), previous);
    emulator_->clearRequests();

    auto result = download(key, nullptr, CancelContext::never(),
                           c.sizeHint ? std::optional<int64_t>(c.size) : std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find("CRC-64 mismatch"), std::string::npos)
        << result.error().message();
    EXPECT_EQ(result.error().kind(), ErrorKind::Corrupt);
    // Asking again would not mend it: one request per part.
    EXPECT_EQ(requestCount("GET", key), c.size > kPart ? partCount(c.size) : 1);
    EXPECT_EQ(readFile(dest()), previous);
    // Resuming from bytes known to be wrong would only repeat the failure.
    EXPECT_FALSE(fs::exists(temp()));
    EXPECT_FALSE(fs::exists(record()));
    emulator_->clearFaults();
  }
}

// Without a CRC-64, the Content-MD5 of a whole-object answer vouches for the
// bytes, also when they came in two requests; one that is not the Base64 of
// 16 bytes vouches for nothing, as an unreadable CRC-64 does. A CRC-64, when
// there is one, decides alone.
TEST_F(FileDownloaderTest, ContentMd5GuardsAWholeObjectWithoutCrc) {
  struct Case {
    const char* name;
    size_t size;
    bool omitCrc;
    std::optional<std::string> md5Text;  // nullopt: the true Content-MD5
    bool flip;
    bool breakOnce;
    const char* wantInError;  // nullptr: success
  };
  const Case cases[] = {
      {"true MD5", 5000, true, std::nullopt, false, false, nullptr},
      {"true MD5 of an empty object", 0, true, std::nullopt, false, false, nullptr},
      {"true MD5, body continued after a break", 5000, true, std::nullopt, false, true, nullptr},
      {"true MD5, a byte changed", 5000, true, std::nullopt, true, false, "MD5 mismatch"},
      {"true MD5, a byte changed, continued after a break", 5000, true, std::nullopt, true, true,
       "MD5 mismatch"},
      {"not Base64", 5000, true, "not base64 at all!!!!!==", false, false,
       "Content-MD5 header is not the Base64 of 16 bytes"},
      {"Base64 of 15 bytes", 5000, true, "AAAAAAAAAAAAAAAAAAAA", false, false,
       "Content-MD5 header is not the Base64 of 16 bytes"},
      {"spare bits set", 5000, true, "kAFQmDzST7DWlj99KOF/ch==", false, false,
       "Content-MD5 header is not the Base64 of 16 bytes"},
      {"a CRC-64 too: it decides", 5000, false, std::nullopt, true, false, "CRC-64 mismatch"},
      {"a CRC-64 and an unreadable MD5: the CRC decides", 5000, false, "abc", false, false, nullptr},
  };
  const std::string previous = "the previous copy";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("md5/") + c.name;
    const std::string content = randomBytes(c.size, 73);
    emulator_->putObject(kBucket, key, content);
    oss_emulator::Fault fault;
    fault.key = key;
    fault.omitCrc = c.omitCrc;
    fault.sendContentMd5 = true;
    fault.contentMd5Override = c.md5Text;
    fault.flipByte = c.flip;
    fault.flipCount = 1;
    if (c.breakOnce) fault.dropAfterBytes = 3000;
    emulator_->setFault(fault);
    writeFile(dest(), previous);

    auto result = download(key, nullptr, CancelContext::never(), static_cast<int64_t>(c.size));
    emulator_->clearFaults();
    if (c.wantInError == nullptr) {
      expectCleanSuccess(result, content);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find(c.wantInError), std::string::npos)
        << result.error().message();
    EXPECT_EQ(result.error().kind(), ErrorKind::Corrupt);
    EXPECT_EQ(readFile(dest()), previous);
    EXPECT_FALSE(fs::exists(temp()));
  }
}

// A Content-Range whose total is not the size the object was found to have,
// with the same ETag, is the service contradicting itself, not a new
// version: named so, and not answered by starting over.
TEST_F(FileDownloaderTest, AContentRangeWithAnotherTotalIsNoChangeOfTheObject) {
  struct Case {
    const char* name;
    int64_t size;
    bool breakOnce;  // a one-request object asks for a range only to continue
  } cases[] = {{"multipart", 6 * kPart + 5, false}, {"one request, continued", 5000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("total/") + c.name;
    emulator_->putObject(kBucket, key, randomBytes(static_cast<size_t>(c.size), 74));
    oss_emulator::Fault fault;
    fault.key = key;
    fault.overstateRangeTotalBy = 7;
    if (c.breakOnce) fault.dropAfterBytes = 1000;
    emulator_->setFault(fault);
    emulator_->clearRequests();

    auto result = download(key);
    emulator_->clearFaults();
    ASSERT_FALSE(result);
    const std::string& text = result.error().message();
    EXPECT_NE(text.find("the service's answers for " + key + " disagree"), std::string::npos)
        << text;
    EXPECT_NE(text.find("gives " + std::to_string(c.size + 7) + " bytes as the object's size"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("changed during download"), std::string::npos) << text;
    EXPECT_EQ(result.error().kind(), ErrorKind::Permanent);
    EXPECT_EQ(requestCount("HEAD", key), 1) << "no start over";
    EXPECT_FALSE(fs::exists(dest()));
  }
}

// An answer that crawls below the low-speed floor without ever falling
// silent is given up and continued from the byte reached, as a broken one is.
TEST_F(FileDownloaderTest, ACrawlingAnswerIsContinuedFromTheByteReached) {
  lowSpeed_ = platform::LowSpeedFloor{4096, std::chrono::milliseconds(500)};
  settleEmulator();
  struct Case {
    const char* name;
    int64_t size;
    int64_t crawlFrom;  // body byte of the first answer from which it crawls
  } cases[] = {{"one request", 60000, 20000}, {"multipart", 3 * kPart + 9, kPart / 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("crawl/") + c.name;
    const std::string content = randomBytes(static_cast<size_t>(c.size), 75);
    emulator_->putObject(kBucket, key, content);
    oss_emulator::Fault fault;
    fault.key = key;
    fault.throttleBytesPerSecond = 100;
    fault.throttleAfterBytes = c.crawlFrom;
    fault.throttleCount = 1;
    emulator_->setFault(fault);
    emulator_->clearRequests();
    FileDownloaderOptions opts = options();
    opts.parallel = 1;

    auto result = download(key, nullptr, CancelContext::never(), std::nullopt, &opts);
    expectCleanSuccess(result, content);
    // One request more than without the crawl, continuing the cut one after
    // the bytes it had delivered (with WinHTTP under wine those of a read
    // still waiting to be filled are not among them), never from its start.
    const auto gets = rangedGets(key);
    std::vector<int64_t> inside;
    for (const auto& [start, ifMatch] : gets) {
      if (c.size <= kPart || start % kPart != 0) inside.push_back(start);
    }
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_GT(inside[0] % kPart, 0);
    EXPECT_LT(inside[0] % kPart, (c.size <= kPart ? c.crawlFrom : c.crawlFrom % kPart) + 1000);
    emulator_->clearFaults();
    fs::remove(dest());
  }
}

TEST_F(FileDownloaderTest, SucceedsWhenTheServiceGivesNoCrc) {
  for (int64_t size : {int64_t{3000}, 6 * kPart + 17}) {
    SCOPED_TRACE(size);
    const std::string key = "nocrc-" + std::to_string(size);
    const std::string content = randomBytes(static_cast<size_t>(size), 71);
    emulator_->putObject(kBucket, key, content);
    oss_emulator::Fault fault;
    fault.key = key;
    fault.omitCrc = true;
    emulator_->setFault(fault);
    expectCleanSuccess(download(key), content);
    fs::remove(dest());
  }
}

// A server that answers a range with the whole object must not have that
// body written at the part's offset.
TEST_F(FileDownloaderTest, RefusesAWholeObjectAnswerToARangedRequest) {
  const std::string key = "norange.bin";
  emulator_->putObject(kBucket, key, randomBytes(5 * kPart + 1, 81));
  oss_emulator::Fault fault;
  fault.key = key;
  fault.ignoreRange = true;
  emulator_->setFault(fault);
  writeFile(dest(), "previous");

  auto result = download(key);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("206"), std::string::npos) << result.error().message();
  EXPECT_EQ(readFile(dest()), "previous");
  // No part was finished, so no record was written: the temporary file held
  // nothing to resume and is gone.
  EXPECT_FALSE(fs::exists(temp()));
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(FileDownloaderTest, RetriesBusyAnswers) {
  struct Case {
    const char* name;
    int status;
    int count;
    int64_t size;
  } cases[] = {{"503 twice, multipart", 503, 2, 4 * kPart + 1},
               {"500 once, single part", 500, 1, 2000},
               {"429 twice, multipart", 429, 2, 3 * kPart}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("busy/") + c.name;
    const std::string content = randomBytes(static_cast<size_t>(c.size), 91);
    emulator_->putObject(kBucket, key, content);
    oss_emulator::Fault fault;
    fault.key = key;
    fault.errorStatus = c.status;
    fault.errorCount = c.count;
    emulator_->setFault(fault);
    expectCleanSuccess(download(key), content);
    emulator_->clearFaults();
    fs::remove(dest());
  }
}

TEST_F(FileDownloaderTest, ReportsTheCauseOfAFailure) {
  emulator_->putObject(kBucket, "busy-forever.bin", randomBytes(3 * kPart, 92));
  emulator_->putObject(kBucket, "fine.bin", "small");
  oss_emulator::Fault fault;
  fault.key = "busy-forever.bin";
  fault.errorStatus = 503;
  fault.errorCount = 1000000;
  emulator_->setFault(fault);
  fs::create_directories(dir_ / "out" / "blocked");
  writeFile(dir_ / "out" / "blocked" / "sub", "a file where a folder must be");
  // Archived objects: HEAD answers, every GET is refused until a restore.
  emulator_->putObject(kBucket, "frozen-parts.bin", randomBytes(3 * kPart, 93));
  emulator_->putObject(kBucket, "frozen.bin", "small");
  emulator_->setStorageClass(kBucket, "frozen-parts.bin", "ColdArchive");
  emulator_->setStorageClass(kBucket, "frozen.bin", "Archive");

  struct Case {
    const char* name;
    std::string key;
    std::string destination;
    std::string wantInText;
    ErrorKind wantKind;
  } cases[] = {
      {"missing object", "no-such-key", "missing.bin", "404", ErrorKind::NotFound},
      {"service stays busy", "busy-forever.bin", "busy.bin", "503", ErrorKind::Transient},
      {"destination folder is a file", "fine.bin", "blocked/sub/x.bin", "blocked/sub/x.bin",
       ErrorKind::LocalIO},
      {"archived, in parts", "frozen-parts.bin", "parts.bin", "InvalidObjectState",
       ErrorKind::Archived},
      {"archived, in one request", "frozen.bin", "one.bin", "InvalidObjectState",
       ErrorKind::Archived},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = download(c.key, nullptr, CancelContext::never(), std::nullopt, nullptr,
                           c.destination);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find(fs::path(c.wantInText).make_preferred().string()),
              std::string::npos)
        << result.error().message();
    EXPECT_EQ(result.error().kind(), c.wantKind) << result.error().message();
    EXPECT_FALSE(fs::exists(dest(c.destination)));
  }
}

TEST_F(FileDownloaderTest, CancellationEndsOutstandingRequestsPromptly) {
  const std::string key = "slow.bin";
  emulator_->putObject(kBucket, key, randomBytes(10 * kPart, 101));
  oss_emulator::Fault fault;
  fault.key = key;
  fault.throttleBytesPerSecond = 16 * 1024;  // about 40 s for the whole object
  emulator_->setFault(fault);

  CancelContext ctx;
  std::jthread canceller([&ctx](std::stop_token) {
    // Lets the download get its requests under way first.
    if (!ctx.waitFor(std::chrono::milliseconds(300))) ctx.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto result = download(key, nullptr, ctx);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_TRUE(isCancelled(result.error())) << result.error().message();
  // Far below the time the throttled transfer needs, yet generous for a busy machine.
  EXPECT_LT(elapsed, std::chrono::seconds(15));
  EXPECT_FALSE(fs::exists(dest()));

  // An already cancelled context sends nothing.
  settleEmulator();
  auto again = download(key, nullptr, ctx);
  ASSERT_FALSE(again);
  EXPECT_TRUE(isCancelled(again.error()));
  EXPECT_TRUE(emulator_->requests().empty());
}


// Forwards every request to the real transport and replaces the CRC-64 header
// of each answer that carries one, as a service that sends a damaged value.
class CrcHeaderRewriter final : public platform::HttpTransport {
 public:
  CrcHeaderRewriter(platform::HttpTransport& inner, std::string value)
      : inner_(inner), value_(std::move(value)) {}

  Result<platform::HttpResponse> perform(const platform::HttpRequest& request,
                                         const CancelContext& ctx,
                                         const platform::ResponseHandler* handler) override {
    platform::ResponseHandler rewriting;
    if (handler != nullptr) {
      rewriting.onBody = handler->onBody;
      rewriting.onHeaders = [&](const platform::HttpResponse& response) {
        platform::HttpResponse changed = response;
        rewrite(changed);
        return handler->onHeaders(changed);
      };
    }
    auto response = inner_.perform(request, ctx, handler != nullptr ? &rewriting : nullptr);
    if (response) rewrite(*response);
    return response;
  }

 private:
  void rewrite(platform::HttpResponse& response) const {
    for (auto& [name, value] : response.headers) {
      if (name == "x-oss-hash-crc64ecma") value = value_;
    }
  }

  platform::HttpTransport& inner_;
  const std::string value_;
};

// Only an absent checksum skips the check: one that is present but cannot be
// read fails the download as corrupt data, before a multipart object's first
// range is fetched, and nothing of it is kept.
TEST_F(FileDownloaderTest, AnUnreadableCrcHeaderFailsAsCorruptData) {
  auto real = platform::makeHttpTransport({});
  const int64_t sizes[] = {3000, 5 * kPart + 3};
  const char* values[] = {"abc", "0x1f", "-5", "99999999999999999999999", "12 34"};
  for (int64_t size : sizes) {
    const std::string key = "crc/" + std::to_string(size);
    emulator_->putObject(kBucket, key, randomBytes(static_cast<size_t>(size), 17));
    for (const char* value : values) {
      SCOPED_TRACE(key + " with " + value);
      CrcHeaderRewriter transport(*real, value);
      auto client = clientOver(transport);
      writeFile(dest(), "previous");
      emulator_->clearRequests();

      FileDownloader downloader(*client, platform::defaultFileSystem(), options());
      auto result = downloader.downloadFile(CancelContext::never(), {kBucket, key, nullptr, {}, {}},
                                            dest().string());
      expectFailureLeavingNothing(result, ErrorKind::Corrupt, "not a decimal number");
      if (size > kPart) {
        EXPECT_TRUE(rangeStarts(key).empty());
      }
    }
  }
}

// Forwards every request to the real transport, without the CRC-64 header
// in any answer, and answers each GET of a whole object with a body
// `delta` bytes longer or shorter than the object, declared as such: a proxy
// on the way that rewrites what it passes on (say, compresses it).
class BodyRewriter final : public platform::HttpTransport {
 public:
  BodyRewriter(platform::HttpTransport& inner, int64_t delta) : inner_(inner), delta_(delta) {}

  Result<platform::HttpResponse> perform(const platform::HttpRequest& request,
                                         const CancelContext& ctx,
                                         const platform::ResponseHandler* handler) override {
    int64_t length = -1;  // of the rewritten body; -1: passed as it is
    int64_t passed = 0;
    platform::ResponseHandler rewriting;
    if (handler != nullptr) {
      rewriting.onHeaders = [&](const platform::HttpResponse& response) {
        platform::HttpResponse changed = response;
        dropCrc(changed);
        for (auto& [name, value] : changed.headers) {
          if (name != "content-length" || response.status != 200 || request.method != "GET") {
            continue;
          }
          length = parseInt64(value).value_or(0) + delta_;
          value = std::to_string(length);
        }
        return handler->onHeaders(changed);
      };
      rewriting.onBody = [&](const char* data, size_t size) {
        if (length < 0) return handler->onBody(data, size);
        const auto taken = static_cast<size_t>(std::clamp<int64_t>(length - passed, 0, size));
        passed += static_cast<int64_t>(taken);
        return taken == 0 || handler->onBody(data, taken);
      };
    }
    auto response = inner_.perform(request, ctx, handler != nullptr ? &rewriting : nullptr);
    if (!response) return response;
    dropCrc(*response);
    if (length > passed) {
      const std::string more(static_cast<size_t>(length - passed), 'x');
      if (!handler->onBody(more.data(), more.size())) return fail("aborted by receiver");
    }
    return response;
  }

 private:
  static void dropCrc(platform::HttpResponse& response) {
    std::erase_if(response.headers,
                  [](const auto& header) { return header.first == "x-oss-hash-crc64ecma"; });
  }

  platform::HttpTransport& inner_;
  const int64_t delta_;
};

// A file of another size than the object is not the object: it fails as
// corrupt data and never takes the destination's place, even with no
// checksum to compare. A listed size that is merely out of date (the object
// was replaced since) is no such case: the service confirms the new size.
TEST_F(FileDownloaderTest, AFileOfAnotherSizeThanTheObjectFailsAsCorruptData) {
  auto real = platform::makeHttpTransport({});
  struct Case {
    const char* name;
    int64_t size;
    std::optional<int64_t> listed;  // the size hint
    int64_t delta;                  // of each whole GET's body
    bool growFile;                  // someone else writes past the end meanwhile
    bool wantCorrupt;
  } cases[] = {
      {"one request, a shorter body", 3000, 3000, -1000, false, true},
      {"one request, a longer body", 3000, 3000, 500, false, true},
      {"one request without a listed size, a shorter body", 3000, std::nullopt, -1000, false,
       true},
      {"one request, the listed size out of date", 3000, 2500, 0, false, false},
      {"in parts, the file grown meanwhile", 6 * kPart + 5, std::nullopt, 0, true, true},
      {"in parts", 6 * kPart + 5, 6 * kPart + 5, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // On Windows no plain open can write the work file meanwhile: the
    // downloader holds it open for deletion, which such an open does not share.
    if (c.growFile && varnok::test::kWindows) continue;
    const std::string key = std::string("size/") + c.name;
    const std::string content = randomBytes(static_cast<size_t>(c.size), 19);
    emulator_->putObject(kBucket, key, content);
    writeFile(dest(), "previous");
    BodyRewriter transport(*real, c.delta);
    auto client = clientOver(transport);
    std::once_flag grown;
    ProgressFn progress = [&](int64_t, int64_t transferred, int64_t) {
      if (!c.growFile || transferred < c.size / 2) return;
      std::call_once(grown, [&] {
        std::fstream file(temp(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(c.size + 10);
        file.put('!');
      });
    };

    FileDownloader downloader(*client, platform::defaultFileSystem(), options());
    auto result = downloader.downloadFile(
        CancelContext::never(), {kBucket, key, progress, c.listed, {}}, dest().string());
    if (c.wantCorrupt) {
      expectFailureLeavingNothing(result, ErrorKind::Corrupt, "size mismatch");
    } else {
      expectCleanSuccess(result, content);
    }
  }
}

// Two runs of the program in one folder, as a second start by mistake makes
// them: the second finds the first's temporary file, removes it and makes
// its own. Forced order: the second stops at its first bytes while the first
// ends, then goes on and is interrupted. The first went on writing into the
// file it has open, which its path no longer names: its rename must not put
// the second's unfinished file in place. Whatever happens, the destination
// holds the object or what it held before, never another run's partial bytes.
TEST_F(FileDownloaderTest, ATemporaryFileTakenOverByAnotherRunIsNeverPutInPlace) {
  struct Case {
    const char* name;
    int64_t size;
    std::optional<int64_t> listed;
  } cases[] = {
      {"one request", 5 * 16 * 1024 + 7, 5 * 16 * 1024 + 7},
      {"in parts", 8 * kPart + 3, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("twice/") + c.name;
    const std::string content = randomBytes(static_cast<size_t>(c.size), 61);
    emulator_->putObject(kBucket, key, content);
    writeFile(dest(), "previous");

    std::mutex mu;
    std::condition_variable news;
    bool secondWrote = false;   // guarded by mu
    bool secondEnded = false;   // guarded by mu
    bool firstEnded = false;    // guarded by mu
    CancelContext secondCtx;
    std::thread secondRun;
    std::once_flag once;
    ProgressFn secondProgress = [&](int64_t, int64_t, int64_t) {
      std::unique_lock lock(mu);
      secondWrote = true;
      news.notify_all();
      news.wait_for(lock, std::chrono::seconds(30), [&] { return firstEnded; });
    };
    // The first's first bytes start the second, and wait until it has made
    // its own temporary file and written to it (or has ended).
    ProgressFn firstProgress = [&](int64_t, int64_t, int64_t) {
      std::call_once(once, [&] {
        secondRun = std::thread([&] {
          (void)download(key, secondProgress, secondCtx, c.listed);
          std::scoped_lock lock(mu);
          secondEnded = true;
          news.notify_all();
        });
        std::unique_lock lock(mu);
        news.wait_for(lock, std::chrono::seconds(30), [&] { return secondWrote || secondEnded; });
      });
    };
    auto first = download(key, firstProgress, CancelContext::never(), c.listed);
    const std::optional<std::string> placed = readFile(dest());
    {
      std::scoped_lock lock(mu);
      firstEnded = true;
      news.notify_all();
    }
    secondCtx.cancel();
    if (secondRun.joinable()) secondRun.join();
    ASSERT_TRUE(placed);
    EXPECT_TRUE(*placed == "previous" || *placed == content)
        << "another run's unfinished file was put in place";
#ifndef _WIN32
    // Renames go by path here: the first notices that its file is gone.
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), ErrorKind::LocalIO) << first.error().message();
    EXPECT_EQ(*placed, "previous");
#endif
    const std::optional<std::string> after = readFile(dest());
    EXPECT_TRUE(after == "previous" || after == content);

    // A later run ends with the object, whatever the two left.
    settleEmulator();
    expectCleanSuccess(download(key, nullptr, CancelContext::never(), c.listed), content);
    fs::remove(dest());
  }
}

// Disk faults in the middle of a multipart download, one part at a time so
// that the parts finished before the fault are known: what the caller gets,
// what stays on disk, and what the next call (the disk healed) does.
TEST_F(FileDownloaderTest, DiskFaults) {
  using test::FaultOp;
  using test::FileFault;
  const int64_t size = 6 * kPart + 17;
  const std::set<int64_t> allIndexes = {0, 1, 2, 3, 4, 5, 6};
  static_assert(kPart % (16 * 1024) == 0, "the prefixes below are whole writes of the test buffer");
  const FileFault diskFull{FaultOp::WriteAt, ".temp", 2 * kPart + kPart / 2, false,
                           "No space left on device"};
  struct Case {
    const char* name;
    std::vector<FileFault> prepare;  // a run before the faulted one; none when empty
    std::vector<FileFault> fault;
    const char* wantText;
    std::set<int64_t> wantParts;  // finished parts the kept record lists
    // Bytes the kept record names of the part in flight, after wantParts;
    // with no parts and no prefix, neither record nor temporary file stays.
    // Writes follow the pieces that arrive: a write the disk refuses lands
    // nothing, so the prefix may end up to one buffer before this.
    int64_t wantPrefix = 0;
    // The parts are checked, and the record written, beside the fetching:
    // parts fetched before the check fails, or before the record is written,
    // may be listed too.
    bool moreParts = false;
    // The record saved may name any prefix the part in flight had reached.
    bool anyPrefix = false;
    // The worker waits, once past the first part, until a record on disk
    // lists that part: the next part then brings a second record write for
    // certain. (Left alone, the record writer may find every part finished
    // by the time it first runs, and write them all at once.)
    bool recordFirst = false;
  };
  const Case cases[] = {
      // What reached the file before the fault counts: the record names the
      // written prefix of the part in flight.
      {"disk full in the middle of a part", {}, {diskFull}, "No space left on device", {0, 1},
       kPart / 2},
      {"a short write, then full",
       {},
       {{FaultOp::WriteAt, ".temp", 2 * kPart + kPart / 2 + 100, true, "No space left on device"}},
       "No space left on device",
       {0, 1},
       kPart / 2},
      // Finished parts are flushed as they come: the first flush fails once
      // a part is done, and ends the download.
      {"a failed flush",
       {},
       {{FaultOp::Sync, ".temp", 0, false, "Input/output error"}},
       "Input/output error",
       {0},
       0,
       true,
       true},
      // The system may report a lost write to one flush only: the flush
      // before the rename would pass, and must not count for the whole file.
      {"a flush fails once",
       {},
       {{FaultOp::Sync, ".temp", 0, false, "Input/output error", true}},
       "Input/output error",
       {0},
       0,
       true,
       true},
      {"the record cannot be saved",
       {},
       {{FaultOp::WriteFileAtomic, ".vvcp", 1, false, "Input/output error"}},
       "Input/output error",
       {0},
       0,
       false,
       false,
       true},
      {"a failed rename", {}, {{FaultOp::Rename, "out/file.bin", 0, false, "Input/output error"}},
       "Input/output error", allIndexes},
      {"a read error while restored parts are checked",
       {diskFull},
       {{FaultOp::ReadAt, ".temp", 0, false, "Input/output error"}},
       "Input/output error",
       {0, 1},
       0,
       true},
      {"disk full before the first part ends",
       {},
       {{FaultOp::WriteAt, ".temp", kPart / 2, false, "No space left on device"}},
       "No space left on device",
       {},
       kPart / 2},
      {"disk full at the first byte",
       {},
       {{FaultOp::WriteAt, ".temp", 0, false, "No space left on device"}},
       "No space left on device",
       {}},
  };
  const std::string content = randomBytes(static_cast<size_t>(size), 23);
  const std::string key = "faults.bin";
  emulator_->putObject(kBucket, key, content);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(temp());
    fs::remove(record());
    writeFile(dest(), "previous");
    test::FaultFileSystem disk;
    FileDownloaderOptions opts = options();
    opts.parallel = 1;
    if (!c.prepare.empty()) {
      disk.setFaults(c.prepare);
      ASSERT_FALSE(downloadThrough(disk, key, opts));
    }

    disk.setFaults(c.fault);
    ProgressFn progress;
    if (c.recordFirst) {
      progress = [this](int64_t, int64_t transferred, int64_t) {
        if (transferred <= kPart) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!decodeCheckpoint(readFile(record()).value_or("")) &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      };
    }
    auto result = downloadThrough(disk, key, opts, progress);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::LocalIO) << result.error().message();
    EXPECT_NE(result.error().message().find(c.wantText), std::string::npos)
        << result.error().message();
    EXPECT_EQ(readFile(dest()), "previous");
    auto kept = readFile(record());
    CheckpointRecord decoded;
    decoded.partSize = kPart;
    if (c.wantParts.empty() && c.wantPrefix == 0) {
      EXPECT_FALSE(kept) << "a record without finished parts";
      EXPECT_FALSE(fs::exists(temp())) << "a temporary file with nothing to resume";
    } else {
      ASSERT_TRUE(kept);
      auto got = decodeCheckpoint(*kept);
      ASSERT_TRUE(got) << got.error().message();
      decoded = *got;
      std::set<int64_t> parts;
      for (const auto& entry : decoded.finishedParts) parts.insert(entry.first);
      if (c.moreParts) {
        EXPECT_TRUE(std::includes(parts.begin(), parts.end(), c.wantParts.begin(),
                                  c.wantParts.end()));
      } else {
        EXPECT_EQ(parts, c.wantParts);
        std::set<int64_t> prefixParts;
        for (const auto& [index, prefix] : decoded.partialParts) {
          prefixParts.insert(index);
          if (!c.anyPrefix) {
            EXPECT_LE(prefix.length, c.wantPrefix) << "part " << index;
            EXPECT_GT(prefix.length, c.wantPrefix - static_cast<int64_t>(opts.writeBuffer))
                << "part " << index;
          }
        }
        std::set<int64_t> wantPrefixParts;
        if (c.wantPrefix > 0) wantPrefixParts.insert(c.wantParts.empty() ? 0 : *c.wantParts.rbegin() + 1);
        if (!c.anyPrefix) {
          EXPECT_EQ(prefixParts, wantPrefixParts);
        }
      }
      EXPECT_TRUE(fs::exists(temp()));
    }

    // The rerun fetches exactly the bytes the record does not name.
    disk.setFaults({});
    emulator_->clearRequests();
    expectCleanSuccess(download(key, nullptr, CancelContext::never(), std::nullopt, &opts),
                       content);
    EXPECT_EQ(rangeStarts(key), missingRanges(decoded, size));
  }
}

// The disk's log of one file's writes, flushes and cache drops, and its renames.
class FileLog {
 public:
  FileLog(std::vector<test::FileOperation> ops, std::string path)
      : ops_(std::move(ops)), path_(std::move(path)) {}

  const std::vector<test::FileOperation>& ops() const { return ops_; }
  bool is(size_t i, test::FileOperation::Kind kind) const {
    return ops_[i].kind == kind && ops_[i].path == path_;
  }
  // The first operation of `kind` at or after `from` for which `also` holds; -1 when none.
  int64_t first(test::FileOperation::Kind kind, size_t from = 0,
                const std::function<bool(const test::FileOperation&)>& also = nullptr) const {
    for (size_t i = from; i < ops_.size(); ++i) {
      if (is(i, kind) && (!also || also(ops_[i]))) return static_cast<int64_t>(i);
    }
    return -1;
  }
  // The last operation of `kind` before `end` for which `also` holds; -1 when none.
  int64_t lastBefore(test::FileOperation::Kind kind, size_t end,
                     const std::function<bool(const test::FileOperation&)>& also = nullptr) const {
    for (size_t i = std::min(end, ops_.size()); i-- > 0;) {
      if (is(i, kind) && (!also || also(ops_[i]))) return static_cast<int64_t>(i);
    }
    return -1;
  }
  // Whether a flush began after the operation at `after` and before the one at `before`.
  bool flushedBetween(int64_t after, int64_t before) const {
    const int64_t sync = lastBefore(test::FileOperation::Sync, static_cast<size_t>(before));
    return sync > after;
  }

 private:
  std::vector<test::FileOperation> ops_;
  std::string path_;
};

// Finished parts reach the disk while the download goes on, not all at its
// end: with one worker a flush begins before the last part is written, and the
// cache of a part is dropped only after a flush that began after its last
// write (earlier, the system would keep the bytes cached anyway and drop
// nothing). The whole file is flushed once more after its last write, before
// the rename. The disk is slow where that shows: the writes into the last part
// wait until a flush began, and that flush, begun before the last part's
// bytes were there, lasts until the record lists every part.
TEST_F(FileDownloaderTest, FlushesPartsAsTheyFinishAndTheWholeFileBeforeTheRename) {
  using Op = test::FileOperation;
  const int64_t size = 6 * kPart + 17;
  const int64_t lastPart = 6 * kPart;
  const std::string content = randomBytes(static_cast<size_t>(size), 26);
  const std::string key = "flushed.bin";
  emulator_->putObject(kBucket, key, content);
  const std::string work = temp().string();
  const auto flushOfWork = [&](const Op& op) { return op.kind == Op::Sync && op.path == work; };
  const auto writeOfTheEnd = [&](const Op& op) {
    return op.kind == Op::Write && op.path == work && op.offset + op.length == size;
  };
  test::FaultFileSystem disk;
  std::atomic<bool> writeHeldInVain = false;
  std::atomic<bool> flushHeldInVain = false;
  std::atomic<bool> flushHeld = false;
  disk.setBeforeWrite([&](const std::string& path, int64_t offset, size_t) {
    if (path != work || offset < lastPart) return;
    if (!disk.waitForLog([&](const std::vector<Op>& ops) {
          return std::ranges::any_of(ops, flushOfWork);
        })) {
      writeHeldInVain = true;
    }
  });
  disk.setOnSync([&](const std::string& path) {
    if (path != work || std::ranges::any_of(disk.operations(), writeOfTheEnd) ||
        flushHeld.exchange(true)) {
      return;
    }
    if (!disk.waitForLog([&](const std::vector<Op>& ops) {
          if (!std::ranges::any_of(ops, writeOfTheEnd)) return false;
          auto recorded = decodeCheckpoint(readFile(record()).value_or(""));
          return recorded && static_cast<int64_t>(recorded->finishedParts.size()) == partCount(size);
        })) {
      flushHeldInVain = true;
    }
  });
  FileDownloaderOptions opts = options();
  opts.parallel = 1;
  expectCleanSuccess(downloadThrough(disk, key, opts), content);
  EXPECT_FALSE(writeHeldInVain) << "no flush while the parts before the last one were written";
  EXPECT_FALSE(flushHeldInVain) << "the record never listed every part";

  const FileLog log(disk.operations(), work);
  const auto intoLastPart = [&](const Op& op) { return op.offset + op.length > lastPart; };
  const int64_t lastPartWrite = log.first(Op::Write, 0, intoLastPart);
  ASSERT_GE(lastPartWrite, 0);
  EXPECT_GE(log.lastBefore(Op::Sync, static_cast<size_t>(lastPartWrite)), 0)
      << "nothing was flushed before the last part's first write";
  int drops = 0;
  for (size_t i = 0; i < log.ops().size(); ++i) {
    if (!log.is(i, Op::DropCache)) continue;
    ++drops;
    const Op& drop = log.ops()[i];
    const int64_t lastWrite = log.lastBefore(Op::Write, i, [&](const Op& op) {
      return op.offset < drop.offset + drop.length && drop.offset < op.offset + op.length;
    });
    EXPECT_TRUE(log.flushedBetween(lastWrite, static_cast<int64_t>(i)))
        << "the cache of bytes " << drop.offset << "-" << drop.offset + drop.length - 1
        << " was dropped before they were flushed";
  }
  EXPECT_GT(drops, 0) << "no flushed part left the cache";

  const int64_t rename = log.first(Op::Rename);
  ASSERT_GE(rename, 0);
  EXPECT_EQ(log.ops()[static_cast<size_t>(rename)].to, dest().string());
  const int64_t lastWrite = log.lastBefore(Op::Write, log.ops().size());
  EXPECT_LT(lastWrite, rename) << "a write after the rename";
  EXPECT_TRUE(log.flushedBetween(lastWrite, rename))
      << "the file was renamed without a flush after its last write";
}

// With the default buffer a part of several MiB reaches the file, and the
// progress reports, in pieces of at most 1 MiB; parts that end inside a
// buffer's span still get every byte at its place.
TEST_F(FileDownloaderTest, WritesLargePartsInPiecesOfTheBuffer) {
  constexpr int64_t kMiB = 1 << 20;
  const int64_t size = 7 * kMiB + 5;  // parts of 2.5 MiB: pieces end inside a part
  const std::string content = randomBytes(static_cast<size_t>(size), 25);
  emulator_->putObject(kBucket, "pieces.bin", content);
  FileDownloaderOptions opts = options(5 * kMiB / 2);
  opts.writeBuffer = 0;
  ProgressLog log;
  expectCleanSuccess(
      download("pieces.bin", log.callback(), CancelContext::never(), std::nullopt, &opts),
      content);
  log.expectConsistent(size);
  for (const auto& r : log.reports()) EXPECT_LE(r.increment, kMiB);
}

// Parts are written in pieces and recorded while other parts are still being
// fetched: whatever piece the disk refuses, with three parts in flight, the
// record names only parts whose every byte is in the temporary file.
TEST_F(FileDownloaderTest, ARecordNamesOnlyWrittenParts) {
  using test::FaultOp;
  using test::FileFault;
  const int64_t size = 9 * kPart + 7;
  const std::string content = randomBytes(static_cast<size_t>(size), 24);
  const std::string key = "written.bin";
  emulator_->putObject(kBucket, key, content);
  struct Case {
    const char* name;
    int64_t after;  // bytes that reach the file before the disk is full
    bool shortWrite;
  };
  const Case cases[] = {
      {"full inside the first piece of a part", 4 * kPart + 100, false},
      {"full at the last piece of a part", 5 * kPart - 100, true},
      {"full right at a part's end", 6 * kPart, false},
      {"a short write in the middle", 3 * kPart + kPart / 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(temp());
    fs::remove(record());
    test::FaultFileSystem disk({{FaultOp::WriteAt, ".temp", c.after, c.shortWrite}});
    ASSERT_FALSE(downloadThrough(disk, key, options()));
    auto kept = readFile(record());
    if (!kept) continue;  // no part finished: nothing to check
    auto decoded = decodeCheckpoint(*kept);
    ASSERT_TRUE(decoded) << decoded.error().message();
    const std::string onDisk = readFile(temp()).value_or("");
    for (const auto& [index, crc] : decoded->finishedParts) {
      const size_t start = static_cast<size_t>(index * kPart);
      const size_t length = static_cast<size_t>(std::min(kPart, size - index * kPart));
      ASSERT_GE(onDisk.size(), start + length) << "part " << index;
      EXPECT_EQ(onDisk.substr(start, length), content.substr(start, length)) << "part " << index;
      EXPECT_EQ(crc, crc64(0, content.data() + start, length)) << "part " << index;
    }
  }
}

// A link planted at a work file's or the final file's path is replaced, never
// written through; a record that is a device or a FIFO is no record.
TEST_F(FileDownloaderTest, NeverWritesThroughPlantedLinks) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX links, a FIFO and /dev/zero: wine reports no links to Win32 calls";
#else
  const fs::path victim = dir_ / "victim.txt";
  struct Case {
    const char* name;
    int64_t size;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a link at the temporary file, one request", 3000,
       [&] { fs::create_symlink(victim, temp()); }},
      {"a link at the temporary file, multipart", 4 * kPart + 5,
       [&] { fs::create_symlink(victim, temp()); }},
      {"a link at the destination", 3000, [&] { fs::create_symlink(victim, dest()); }},
      {"a link at the record", 4 * kPart + 5, [&] { fs::create_symlink(victim, record()); }},
      {"a record linked to /dev/zero", 4 * kPart + 5,
       [&] { fs::create_symlink("/dev/zero", record()); }},
      {"a FIFO as the record", 4 * kPart + 5,
       [&] { ASSERT_EQ(::mkfifo(record().c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("links/") + c.name;
    const std::string content = randomBytes(static_cast<size_t>(c.size), 29);
    emulator_->putObject(kBucket, key, content);
    writeFile(victim, "the user's own file");
    for (const fs::path& p : {dest(), temp(), record()}) fs::remove(p);
    c.plant();

    auto result = download(key, nullptr, CancelContext::never(),
                           c.size <= kPart ? std::optional<int64_t>(c.size) : std::nullopt);
    expectCleanSuccess(result, content);
    EXPECT_FALSE(fs::is_symlink(dest()));
    EXPECT_EQ(readFile(victim), "the user's own file");
  }
#endif
}

// Nothing is fetched for a destination no file can take; a one-request
// download that fails leaves no empty temporary file behind.
TEST_F(FileDownloaderTest, FailsAtOnceOnAFolderAndLeavesNoEmptyTemporaryFile) {
  emulator_->putObject(kBucket, "small.bin", "0123456789");
  fs::create_directories(dest("folder.bin") / "inside");
  emulator_->clearRequests();
  auto blocked = download("small.bin", nullptr, CancelContext::never(), 10, nullptr, "folder.bin");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), ErrorKind::LocalIO);
  EXPECT_NE(blocked.error().message().find(dest("folder.bin").string()), std::string::npos)
      << blocked.error().message();
  EXPECT_TRUE(emulator_->requests().empty());
  EXPECT_TRUE(fs::is_directory(dest("folder.bin") / "inside"));

  oss_emulator::Fault denied;
  denied.key = "small.bin";
  denied.errorStatus = 403;
  denied.errorCount = 1000;
  emulator_->setFault(denied);
  for (std::optional<int64_t> hint : {std::optional<int64_t>(10), std::optional<int64_t>()}) {
    auto result = download("small.bin", nullptr, CancelContext::never(), hint);
    ASSERT_FALSE(result);
    EXPECT_FALSE(fs::exists(temp()));
    EXPECT_FALSE(fs::exists(dest()));
  }
}

// The caller may name the temporary file (a listed object may own
// "<name>.temp"): that file is used, its record is beside it and names it,
// and "<name>.temp" is never touched.
TEST_F(FileDownloaderTest, WritesThroughTheTemporaryFileTheCallerNames) {
  const std::string content = randomBytes(5 * kPart + 9, 31);
  emulator_->putObject(kBucket, "named.bin", content);
  writeFile(temp(), "an object of the user stored as file.bin.temp");
  const fs::path work = dir_ / "out" / "file.bin.1.temp";
  CancelContext ctx;
  DownloadRequest request{kBucket, "named.bin",
                          interruptAfterRecorded(checkpointPathFor(work.string()), 1,
                                                 [&] { ctx.cancel(); }),
                          {}, work.string()};
  FileDownloader downloader(*client_, platform::defaultFileSystem(), options());
  ASSERT_FALSE(downloader.downloadFile(ctx, request, dest().string()));
  auto kept = readFile(checkpointPathFor(work.string()));
  ASSERT_TRUE(kept);
  auto decoded = decodeCheckpoint(*kept);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->tempPath, work.string());
  settleEmulator();

  FileDownloader again(*client_, platform::defaultFileSystem(), options());
  request.progress = nullptr;
  auto result = again.downloadFile(CancelContext::never(), request, dest().string());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(readFile(dest()), content);
  EXPECT_FALSE(fs::exists(work));
  EXPECT_FALSE(fs::exists(checkpointPathFor(work.string())));
  EXPECT_EQ(readFile(temp()), "an object of the user stored as file.bin.temp");
}

// A crash of the machine takes what the temporary file got since its last
// flush, while the resume record, saved without a flush, may stand as it was
// last saved or be torn. A record that stands names bytes the file may no
// longer hold: the resume keeps only what it finds in the file (each part or
// prefix whose bytes were lost is fetched again from the part's start); a torn
// record is no record. Either way the copy is exact.
TEST_F(FileDownloaderTest, AfterACrashTheRecordResumesOnlyWhatTheFileStillHolds) {
  constexpr int64_t kBigPart = 4 * kPart;
  const int64_t size = 6 * kBigPart + 9;
  const std::string content = randomBytes(static_cast<size_t>(size), 28);
  struct Case {
    const char* name;
    bool tornRecord;  // the crash left the record half written
  } cases[] = {{"the record as last saved", false}, {"a torn record", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("crashed/") + c.name;
    emulator_->putObject(kBucket, key, content);
    FileDownloaderOptions opts = options(kBigPart);
    opts.prefixStep = 2 * opts.writeBuffer;
    {
      // The machine goes down as the second flush of the file begins: no
      // flush after the first one reaches the disk, and the download ends.
      test::FaultFileSystem disk({{test::FaultOp::Sync, ".temp", 1}});
      ASSERT_FALSE(downloadThrough(disk, key, opts));
      disk.crash();
    }
    settleEmulator();
    auto recorded = decodeCheckpoint(readFile(record()).value_or(""));
    ASSERT_TRUE(recorded) << recorded.error().message();
    const std::string held = readFile(temp()).value_or("");
    const auto holds = [&](int64_t from, int64_t length) {
      return static_cast<int64_t>(held.size()) >= from + length &&
             held.compare(static_cast<size_t>(from), static_cast<size_t>(length), content,
                          static_cast<size_t>(from), static_cast<size_t>(length)) == 0;
    };
    std::multiset<int64_t> want;
    int lost = 0;  // parts and prefixes the record names whose bytes the crash took
    for (int64_t p = 0; p < partCount(size, kBigPart); ++p) {
      const int64_t start = p * kBigPart;
      const auto prefix = recorded->partialParts.find(p);
      const int64_t named = recorded->finishedParts.contains(p) ? std::min(kBigPart, size - start)
                            : prefix != recorded->partialParts.end() ? prefix->second.length
                                                                     : 0;
      const bool kept = named > 0 && holds(start, named);
      lost += named > 0 && !kept;
      if (!kept) {
        want.insert(start);
      } else if (!recorded->finishedParts.contains(p)) {
        want.insert(start + named);
      }
    }
    if (!c.tornRecord) {
      EXPECT_GT(lost, 0) << "the crash took nothing the record names";
    }
    if (c.tornRecord) {
      const std::string whole = readFile(record()).value_or("");
      writeFile(record(), whole.substr(0, whole.size() / 2));
      want = allParts(size, kBigPart);
    }

    ProgressLog log;
    expectCleanSuccess(download(key, log.callback(), CancelContext::never(), std::nullopt, &opts),
                       content);
    log.expectConsistent(size);
    EXPECT_EQ(rangeStarts(key), want);
    fs::remove(dest());
  }
}

}  // namespace
}  // namespace varnok::oss
