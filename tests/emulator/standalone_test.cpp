// The oss-emulator program: flags, the endpoint line, loopback-only binding and
// a clean stop on SIGTERM.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "e2e/subprocess.h"
#include "oss/signer.h"
#include "oss_emulator/emulator.h"
#include "platform/http_transport.h"

#include "test_support.h"

namespace oss_emulator {
namespace {

namespace fs = std::filesystem;

// The emulator program with `args`, its standard output and error in one pipe.
std::vector<std::string> emulatorCommand(std::vector<std::string> args) {
  // The program's path goes first, ahead of its flags. `args` is a copy, so the caller's list
  // stays as it was.
  args.insert(args.begin(), VARNOK_EMULATOR_BINARY);
  return args;
}

class StandaloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so a build without the program
    // reports skipped tests instead of failures.
    if (!fs::exists(VARNOK_EMULATOR_BINARY)) GTEST_SKIP() << "oss-emulator is not built";
    root_ = varnok::test::freshTempDir("oss-emulator-standalone");
    fs::create_directories(root_ / "bkt" / "dir");
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before a test starts the emulator. The folder "bkt" is what requests address as the bucket.
    std::ofstream(root_ / "bkt" / "dir" / "f.txt") << "standalone";
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(StandaloneTest, PrintsTheEndpointServesSignedRequestsAndStopsOnSigterm) {
  const fs::path log = root_ / "access.log";
  varnok::e2e::Subprocess p(
      emulatorCommand({"--root", root_.string(), "--port", "0", "--region", "eu-central-1", "--access-key-id",
                       "id1", "--access-key-secret", "secret1", "--access-log", log.string()}),
      root_.string(), {});
  // The endpoint line comes first; what follows on standard error does not matter.
  ASSERT_TRUE(p.waitForOutput("\n", std::chrono::seconds(20))) << p.output();
  // The wait above has seen a newline, so find() returns a real position here.
  std::string line = p.output().substr(0, p.output().find('\n'));
  // Where lines end in "\r\n", the "\r" would otherwise stay in the endpoint and spoil the URLs
  // built from it.
  if (line.ends_with("\r")) line.pop_back();
  const std::string prefix = "export VARNOK_OSS_ENDPOINT=http://127.0.0.1:";
  ASSERT_TRUE(line.starts_with(prefix)) << line;
  // Cuts less than `prefix`: host and port both stay, because the endpoint is put into the URL as
  // "host:port".
  std::string endpoint = line.substr(std::string("export VARNOK_OSS_ENDPOINT=http://").size());

  auto transport = varnok::platform::makeHttpTransport({});
  // Sends one signed GET for the same object. The secret is the only input that differs between
  // calls, so a different status comes from the signature check.
  auto request = [&](const std::string& secret) {
    std::string date = varnok::oss::formatOssDate(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    varnok::platform::HttpRequest req{"GET", "http://" + endpoint + "/bkt/dir/f.txt",
                                      {{"x-oss-date", date}, {"x-oss-content-sha256", "UNSIGNED-PAYLOAD"}}};
    // The date must be the same text in the header and in the signing input. The Authorization
    // header is added afterwards, since it carries the result of the signing.
    varnok::oss::SigningInput in{"GET", "bkt", "dir/f.txt", {}, req.headers, {}, "eu-central-1", "id1", secret, date};
    req.headers.emplace_back("Authorization", varnok::oss::authorizationHeader(in));
    varnok::CancelContext ctx;
    return transport->perform(req, ctx, nullptr);
  };
  auto ok = request("secret1");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "standalone");
  auto bad = request("secret2");
  // A refusal is still an answer: the transport returns a value with status 403, not an error.
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->status, 403);
  // Each request's line is in the file as soon as its answer is out (the
  // "# sent" line of a body may follow later).
  std::string requests;
  // The log is read after both answers have arrived. Lines starting with "#" are left out because
  // their timing is not fixed, which leaves one line per request in the order sent.
  std::istringstream lines(varnok::test::readAll(log));
  for (std::string l; std::getline(lines, l);) {
    if (!l.starts_with("#")) requests += l + "\n";
  }
  EXPECT_EQ(requests, "GET 200 - dir/f.txt\nGET 403 - dir/f.txt\n");

  // The checks above have already run, and a failure among them still counts. Only the signal part
  // is left out.
  if (varnok::test::kWindows) {
    GTEST_SKIP() << "no signal reaches a Windows console program whose streams are pipes";
  }
  p.sendSignal(SIGTERM);
  // Status 0 means that the program handled the signal and ended by itself; the default action of
  // SIGTERM would kill it.
  EXPECT_EQ(p.wait(std::chrono::seconds(20)), 0);
}

TEST_F(StandaloneTest, RefusesBadCommandLines) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"no root", {"--port", "0"}},
      {"missing root folder", {"--root", (root_ / "absent").string()}},
      {"non-loopback host", {"--root", root_.string(), "--host", "0.0.0.0"}},
      {"bad port", {"--root", root_.string(), "--port", "http"}},
      {"unknown flag", {"--root", root_.string(), "--verbose"}},
      {"access log without a value", {"--root", root_.string(), "--access-log"}},
      {"access log in a missing folder", {"--root", root_.string(), "--access-log", (root_ / "no" / "log").string()}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    varnok::e2e::Finished f =
        varnok::e2e::runToEnd(emulatorCommand(tc.args), root_.string(), std::chrono::seconds(20));
    // A caller may evaluate the program's standard output, so a refused start must leave it empty
    // and put its explanation elsewhere.
    EXPECT_EQ(f.out, "") << "nothing may be announced";
    // Zero would tell a calling script that the emulator had started properly.
    EXPECT_GT(f.status, 0) << f.err;
  }
}

TEST(EmulatorStart, RefusesNonLoopbackAddresses) {
  fs::path root = fs::temp_directory_path();
  // The wildcard addresses of IPv4 and IPv6 and one ordinary address. The wildcards matter because
  // they would also accept connections from other machines.
  for (const char* host : {"0.0.0.0", "::", "192.0.2.1"}) {
    SCOPED_TRACE(host);
    EmulatorOptions options;
    options.rootDir = root.string();
    options.host = host;
    Emulator e(options);
    EXPECT_FALSE(e.start());
    // The message is checked too, so that a start failing for another reason, such as the folder
    // or the port, does not pass.
    EXPECT_NE(e.lastError().find("loopback"), std::string::npos);
  }
}

}  // namespace
}  // namespace oss_emulator
