// The oss-emulator program: flags, the endpoint line, loopback-only binding and
// a clean stop on SIGTERM.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/cancel.h"
#include "oss/signer.h"
#include "oss_emulator/emulator.h"
#include "platform/http_transport.h"

#include "test_support.h"

namespace oss_emulator {
namespace {

namespace fs = std::filesystem;

// A child process running the emulator program with its standard output piped.
class Program {
 public:
  // Forks and runs the program with the given arguments. If the pipe cannot be made, pid_ and out_
  // keep their -1 and the destructor has nothing to release.
  explicit Program(std::vector<std::string> args) {
    int fds[2];
    // With O_CLOEXEC both pipe ends vanish from the child at exec. The copy that dup2 puts on
    // standard output does not inherit the flag, so that one stays open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      int devNull = ::open("/dev/null", O_WRONLY);
      ::dup2(devNull, STDERR_FILENO);
      std::vector<char*> argv;
      // argv holds bare pointers into this string and into args, so both must live until execv.
      // The list has to end with a null pointer.
      std::string binary = VARNOK_EMULATOR_BINARY;
      argv.push_back(binary.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has just closed its write end. Were it still open, a read here would never report
    // end of file after the child's exit.
    out_ = fds[0];
  }
  ~Program() {
    // Kills only a child that has not been reaped: once wait() has collected it, the system may
    // give the same pid to another process. A wait() that timed out leaves status_ at -2, so such
    // a child ends here.
    if (pid_ > 0 && status_ == -2) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // Reads standard output until a full line arrives or 20 seconds pass.
  std::string readLine() {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      // Short polls let the loop look at the deadline again even when the program prints nothing.
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      // Single-byte reads take nothing beyond the newline. At end of file the text so far is
      // returned, which is empty for a program that printed nothing.
      if (::read(out_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }

  // Waits up to 20 seconds for the exit status (-1: still running or killed).
  int wait() {
    // 200 rounds of 100 ms make the 20 seconds.
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
      }
      ::usleep(100000);
    }
    return -1;
  }

  void signal(int sig) { ::kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  // -2 stands for not yet reaped, apart from -1 for a child ended by a signal.
  int status_ = -2;
};

class StandaloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running.
    if (!fs::exists(VARNOK_EMULATOR_BINARY)) GTEST_SKIP() << "oss-emulator is not built";
    root_ = varnok::test::freshTempDir("oss-emulator-standalone");
    fs::create_directories(root_ / "bkt" / "dir");
    std::ofstream(root_ / "bkt" / "dir" / "f.txt") << "standalone";
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(StandaloneTest, PrintsTheEndpointServesSignedRequestsAndStopsOnSigterm) {
  const fs::path log = root_ / "access.log";
  Program p({"--root", root_.string(), "--port", "0", "--region", "eu-central-1", "--access-key-id", "id1",
             "--access-key-secret", "secret1", "--access-log", log.string()});
  std::string line = p.readLine();
  const std::string prefix = "export VARNOK_OSS_ENDPOINT=http://127.0.0.1:";
  ASSERT_TRUE(line.starts_with(prefix)) << line;
  std::string endpoint = line.substr(std::string("export VARNOK_OSS_ENDPOINT=http://").size());

  auto transport = varnok::platform::makeHttpTransport({});
  auto request = [&](const std::string& secret) {
    // The same date text goes into the header and into the signing input; the two must agree for
    // the signature to match.
    std::string date = varnok::oss::formatOssDate(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    varnok::platform::HttpRequest req{"GET", "http://" + endpoint + "/bkt/dir/f.txt",
                                      {{"x-oss-date", date}, {"x-oss-content-sha256", "UNSIGNED-PAYLOAD"}}};
    // Bucket and key are passed separately here although the URL joins them in its path. The
    // signature is computed before the Authorization header is added, as that header carries the
    // result.
    varnok::oss::SigningInput in{"GET", "bkt", "dir/f.txt", {}, req.headers, {}, "eu-central-1", "id1", secret, date};
    req.headers.emplace_back("Authorization", varnok::oss::authorizationHeader(in));
    varnok::CancelContext ctx;
    return transport->perform(req, ctx, nullptr);
  };
  auto ok = request("secret1");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "standalone");
  // A refused signature is still a complete HTTP exchange: the transport succeeds and the refusal
  // is in the status.
  auto bad = request("secret2");
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->status, 403);
  // Each request's line is in the file as soon as its answer is out (the
  // "# sent" line of a body may follow later).
  std::string requests;
  std::istringstream lines(varnok::test::readAll(log));
  for (std::string l; std::getline(lines, l);) {
    if (!l.starts_with("#")) requests += l + "\n";
  }
  EXPECT_EQ(requests, "GET 200 - dir/f.txt\nGET 403 - dir/f.txt\n");

  p.signal(SIGTERM);
  // Requires a normal exit with code 0. A process that SIGTERM killed outright would give -1.
  EXPECT_EQ(p.wait(), 0);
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
    Program p(tc.args);
    // A refused command line makes the program exit, so the read meets end of file quickly. A
    // program that started to serve would print its endpoint line here.
    EXPECT_EQ(p.readLine(), "") << "nothing may be announced";
    int status = p.wait();
    // The positive bound also rejects -1, that is, a program still running or ended by a signal.
    EXPECT_GT(status, 0);
  }
}

TEST(EmulatorStart, RefusesNonLoopbackAddresses) {
  fs::path root = fs::temp_directory_path();
  for (const char* host : {"0.0.0.0", "::", "192.0.2.1"}) {
    SCOPED_TRACE(host);
    EmulatorOptions options;
    options.rootDir = root.string();
    options.host = host;
    Emulator e(options);
    EXPECT_FALSE(e.start());
    EXPECT_NE(e.lastError().find("loopback"), std::string::npos);
  }
}

}  // namespace
}  // namespace oss_emulator
