// Process entry: arguments, language choice, signal watch, shutdown and exit status.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_args.h"
#include "base/cancel.h"
#include "base/error.h"
#include "console/line_reader.h"
#include "i18n/translations.h"
#include "main_loop.h"
#include "platform/command_line.h"
#include "platform/console.h"
#include "platform/filesystem.h"
#include "platform/http_transport.h"
#include "platform/signals.h"
#include "pull_command.h"
#include "verify_command.h"

namespace {

using varnok::i18n::T;

// The two things the entry waits for: the main loop's one result and the
// first signal. Both slots are written once.
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<varnok::Result<void>> result;  // guarded by mu
  std::optional<std::string> signal;           // guarded by mu
};

// Ends the process. The main loop may still be blocked reading a line, so
// threads are not joined; the terminal gets its echo back first, and a
// console window of the program's own stays open until Enter (a signal
// ends that wait at once).
[[noreturn]] void exitNow(int status, varnok::platform::ExitCause cause) {
  std::cout.flush();
  std::fflush(stdout);
  varnok::platform::restoreTerminal();
  varnok::platform::holdConsoleBeforeExit(cause, T("press_enter_to_close"), [] {
    return varnok::platform::waitForSignal(std::chrono::milliseconds(100)).has_value();
  });
  std::_Exit(status);
}

void printError(const varnok::Error& err) { std::cout << "Error: " << err.message() << "\n"; }

// Watches for signals: the first one goes into `signal` under `mu`, and `cv`
// is woken. Stops on request (within 100 ms, or at once after wakeSignalWait).
std::jthread watchSignals(std::mutex& mu, std::condition_variable& cv,
                          std::optional<std::string>& signal) {
  return std::jthread([&mu, &cv, &signal](std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::optional<std::string> name =
          varnok::platform::waitForSignal(std::chrono::milliseconds(100));
      if (!name) continue;
      std::scoped_lock lock(mu);
      signal = std::move(name);
      cv.notify_all();
      return;  // only the first signal is acted on
    }
  });
}

// How long an interrupted pull may take to stop its work, save its records
// and write its report before the process ends regardless.
constexpr std::chrono::seconds kPullGrace{3};

// `pull ...`: no language question, no question at all, and never a wait for
// Enter at the end (under a scheduler nobody may see the console). Ends the
// process with the pull's status, 130 after a signal.
[[noreturn]] void pullAndExit(std::span<const std::string_view> args) {
  if (args.size() == 2 && args[1] == "--help") {
    varnok::printHelp(std::cout);
    std::cout.flush();
    std::_Exit(0);
  }
  std::expected<varnok::PullArguments, std::string> parsed =
      varnok::parsePullArguments(args.subspan(1));
  if (!parsed) {
    std::cerr << "pull: " << parsed.error() << "\n";
    varnok::printHelp(std::cerr);
    std::cerr.flush();
    std::_Exit(static_cast<int>(varnok::PullStatus::WrongArguments));
  }
  varnok::i18n::SetLanguage(parsed->language);
  varnok::platform::httpGlobalInit();
  varnok::CancelContext ctx;
  varnok::platform::blockTerminationSignals();
  struct {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<int> status;          // guarded by mu
    std::optional<std::string> signal;  // guarded by mu
  } outcome;
  std::jthread watcher = watchSignals(outcome.mu, outcome.cv, outcome.signal);
  const varnok::PullEnvironment env = varnok::pullEnvironment();
  // Never joined while it may still work: the process ends around it when
  // the grace is over.
  std::jthread work([&] {
    const varnok::PullStatus status = varnok::runPull(
        ctx, *parsed, env, std::cin, std::cout, varnok::platform::stdoutIsTerminal(),
        varnok::platform::defaultFileSystem());
    std::scoped_lock lock(outcome.mu);
    outcome.status = static_cast<int>(status);
    outcome.cv.notify_all();
  });
  std::unique_lock lock(outcome.mu);
  outcome.cv.wait(lock, [&] { return outcome.status || outcome.signal; });
  int status = static_cast<int>(varnok::PullStatus::Interrupted);
  if (outcome.status) {
    status = *outcome.status;
  } else {
    ctx.cancel();
    if (outcome.cv.wait_for(lock, kPullGrace, [&] { return outcome.status.has_value(); })) {
      status = *outcome.status;
    }
  }
  const bool workEnded = outcome.status.has_value();
  lock.unlock();
  // A pull that has told its status is past its last step: the process does
  // not end around a thread that is still on its way out (an exit that wine
  // sometimes turned into a crash).
  if (workEnded) work.join();
  if (!varnok::platform::canExitDuringSignalWait()) {
    watcher.request_stop();
    varnok::platform::wakeSignalWait();
    watcher.join();
  }
  std::cout.flush();
  std::fflush(stdout);
  varnok::platform::restoreTerminal();
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  varnok::platform::initConsoleStreams();
  const std::vector<std::string> args = varnok::platform::commandLineArguments(argc, argv);
  // `--verify [FOLDER]` checks a download folder and ends: no dialogue, no network.
  if (std::optional<int> status =
          varnok::runVerifyCommand(args, std::cout, varnok::platform::stdoutIsTerminal())) {
    std::cout.flush();
    return *status;
  }
  const std::vector<std::string_view> views(args.begin(), args.end());
  if (varnok::isPullCommand(views)) pullAndExit(views);
  if (std::optional<int> status = varnok::handleArguments(views, std::cout, std::cerr)) {
    std::cout.flush();
    return *status;
  }
  varnok::platform::httpGlobalInit();
  varnok::console::LineReader reader(std::cin);

  std::cout << T("language_selection") << "\n"
            << T("chinese_option") << "\n"
            << T("english_option") << "\n"
            << T("enter_language_choice") << std::flush;
  varnok::console::Line choice = reader.readLine();
  varnok::i18n::SetLanguage(choice.text == "1" ? "zh" : "en");

  varnok::CancelContext ctx;
  // Signals are blocked before any thread starts, so only the watcher takes them.
  varnok::platform::blockTerminationSignals();
  Outcome outcome;

  std::jthread watcher = watchSignals(outcome.mu, outcome.cv, outcome.signal);
  // Never joined while it may be blocked on standard input: exitNow ends the
  // process before the jthread's destructor could wait for it.
  std::jthread loop([&ctx, &reader, &outcome] {
    varnok::Result<void> result = varnok::run(ctx, reader);
    std::scoped_lock lock(outcome.mu);
    outcome.result = std::move(result);
    outcome.cv.notify_all();
  });

  std::unique_lock lock(outcome.mu);
  outcome.cv.wait(lock, [&] { return outcome.result || outcome.signal; });

  using varnok::platform::ExitCause;
  // The watcher stops first when a window of the program's own will wait for
  // Enter, so that a signal during that wait reaches the wait (one that came
  // meanwhile ends the process at once), and where the system cannot end the
  // process around its wait. Otherwise the process ends with it, without
  // waiting for the watcher's next look (up to 100 ms).
  auto leave = [&](int status, ExitCause cause) {
    if (cause == ExitCause::Finished && outcome.signal) cause = ExitCause::Terminated;
    if (varnok::platform::holdsConsoleBeforeExit(cause) ||
        !varnok::platform::canExitDuringSignalWait()) {
      lock.unlock();
      watcher.request_stop();
      varnok::platform::wakeSignalWait();
      watcher.join();
      if (cause == ExitCause::Finished && outcome.signal) cause = ExitCause::Terminated;
    }
    exitNow(status, cause);
  };
  if (!outcome.signal) {
    if (!*outcome.result) {
      printError(outcome.result->error());
      leave(1, ExitCause::Finished);
    }
    ctx.cancel();
    leave(0, ExitCause::Finished);
  }

  std::cout << "\nReceived signal " << *outcome.signal << ", starting graceful shutdown...\n"
            << std::flush;
  ctx.cancel();
  const bool interrupt = *outcome.signal == "interrupt";
  bool finished = outcome.cv.wait_for(lock, std::chrono::seconds(1),
                                      [&] { return outcome.result.has_value(); });
  if (!finished) leave(1, interrupt ? ExitCause::InterruptedPastGrace : ExitCause::Terminated);
  const ExitCause cause = interrupt ? ExitCause::Interrupted : ExitCause::Terminated;
  if (!*outcome.result && !varnok::isCancelled(outcome.result->error())) {
    printError(outcome.result->error());
    leave(1, cause);
  }
  leave(0, cause);
}
