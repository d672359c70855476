// Process entry: arguments, language choice, signal watch, shutdown and exit status.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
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
#include "platform/console.h"
#include "platform/http_transport.h"
#include "platform/signals.h"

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

// Ends the process at once. The main loop may still be blocked reading a
// line, so threads are not joined; the terminal gets its echo back first.
[[noreturn]] void exitNow(int status) {
  std::cout.flush();
  std::fflush(stdout);
  varnok::platform::restoreTerminal();
  std::_Exit(status);
}

void printError(const varnok::Error& err) { std::cout << "Error: " << err.message() << "\n"; }

}  // namespace

int main(int argc, char** argv) {
  varnok::platform::initConsoleStreams();
  const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  if (std::optional<int> status = varnok::handleArguments(args, std::cout, std::cerr)) {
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

  std::jthread watcher([&outcome](std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::optional<std::string> name =
          varnok::platform::waitForSignal(std::chrono::milliseconds(100));
      if (!name) continue;
      std::scoped_lock lock(outcome.mu);
      outcome.signal = std::move(name);
      outcome.cv.notify_all();
      return;  // only the first signal is acted on
    }
  });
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

  if (!outcome.signal) {
    if (!*outcome.result) {
      printError(outcome.result->error());
      exitNow(1);
    }
    ctx.cancel();
    exitNow(0);
  }

  std::cout << "\nReceived signal " << *outcome.signal << ", starting graceful shutdown...\n"
            << std::flush;
  ctx.cancel();
  bool finished = outcome.cv.wait_for(lock, std::chrono::seconds(1),
                                      [&] { return outcome.result.has_value(); });
  if (!finished) exitNow(1);
  if (!*outcome.result && !varnok::isCancelled(outcome.result->error())) {
    printError(outcome.result->error());
    exitNow(1);
  }
  exitNow(0);
}
