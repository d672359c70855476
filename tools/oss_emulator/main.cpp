// oss-emulator: serves a folder as object-storage buckets on loopback until
// SIGINT or SIGTERM. Prints "export VARNOK_OSS_ENDPOINT=http://<host>:<port>" once it
// listens; everything else goes to standard error.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include <pthread.h>

#include "oss_emulator/emulator.h"

namespace {

void usage(std::ostream& out) {
  // A default-constructed options object supplies the defaults printed below, so the help text
  // follows the struct when a default changes.
  oss_emulator::EmulatorOptions d;
  out << "Usage: oss-emulator --root DIR [options]\n"
         "Serves each subfolder of DIR as a bucket on a loopback address.\n"
         "  --root DIR                folder whose subfolders are buckets (required)\n"
         "  --host ADDR               loopback address to listen on (default "
      << d.host
      << ")\n"
         "  --port N                  port, 0 for any free one (default 0)\n"
         "  --region ID               region expected in signatures (default "
      << d.region
      << ")\n"
         "  --access-key-id ID        accepted access key id (default "
      << d.accessKeyId
      << ")\n"
         "  --access-key-secret S     its secret (default: the built-in test secret)\n"
         "  --allow-unsigned          also serve requests without a signature\n"
         "  --access-log FILE         append one line per answered request to FILE, and\n"
         "                            one starting \"# sent N\" once an object body ends\n"
         "  --help                    this text\n";
}

}  // namespace

int main(int argc, char** argv) {
  oss_emulator::EmulatorOptions options;
  // Set before the arguments are read; no option turns it off.
  options.warmUp = true;
  bool haveRoot = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Takes the next argument as the option's value and moves i past it, so the loop does not read
    // it as an option. The value is not examined: "--root --help" names a folder called "--help".
    // Without a next argument it prints the error itself, and the caller only has to return 2.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        std::cerr << "oss-emulator: " << arg << " needs a value\n";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    std::string port;
    if (arg == "--help" || arg == "-h") {
      usage(std::cout);
      return 0;
    } else if (arg == "--root") {
      if (!value(&options.rootDir)) return 2;
      haveRoot = true;
    } else if (arg == "--host") {
      if (!value(&options.host)) return 2;
    } else if (arg == "--port") {
      if (!value(&port)) return 2;
      try {
        size_t used = 0;
        int p = std::stoi(port, &used);
        // stoi stops at the first character that is not a digit, so "80x" gives 80 with used at 2
        // of 3 characters and is refused. The throw joins stoi's own exceptions in one handler,
        // which reports the port and exits with 2.
        if (used != port.size() || p < 0 || p > 65535) throw std::out_of_range("port");
        options.port = p;
      } catch (const std::exception&) {
        std::cerr << "oss-emulator: invalid port: " << port << "\n";
        return 2;
      }
    } else if (arg == "--region") {
      if (!value(&options.region)) return 2;
    } else if (arg == "--access-key-id") {
      if (!value(&options.accessKeyId)) return 2;
    } else if (arg == "--access-key-secret") {
      if (!value(&options.accessKeySecret)) return 2;
    } else if (arg == "--access-log") {
      if (!value(&options.accessLogPath)) return 2;
    } else if (arg == "--allow-unsigned") {
      options.allowUnsigned = true;
    } else {
      std::cerr << "oss-emulator: unknown option " << arg << "\n";
      usage(std::cerr);
      return 2;
    }
  }
  // Tracked apart from the value, so the check is about whether the option was given, not about
  // what it holds. Bad usage exits with 2, a failed start below with 1.
  if (!haveRoot) {
    std::cerr << "oss-emulator: --root is required\n";
    usage(std::cerr);
    return 2;
  }

  // Blocked before any thread starts, so that every thread inherits the mask
  // and only sigwait below sees the signals.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Constructed after the signal mask is set, since threads inherit the mask of the thread that
  // creates them.
  oss_emulator::Emulator emulator(options);
  if (!emulator.start()) {
    std::cerr << "oss-emulator: " << emulator.lastError() << "\n";
    return 1;
  }
  // Printed only after a successful start, when a port chosen by the system is known. It is the
  // only line on standard output in this mode, so a shell can evaluate it, and endl flushes it at
  // once to a reader on a pipe.
  std::cout << "export VARNOK_OSS_ENDPOINT=http://" << emulator.endpoint() << std::endl;
  std::cerr << "oss-emulator: serving " << options.rootDir << " in region " << options.region
            << (options.allowUnsigned ? " (unsigned requests allowed)" : "") << "\n";

  int received = 0;
  // Blocks the main thread while the emulator serves. A signal that came in during start is still
  // pending because of the mask, so it is not lost and this returns at once.
  sigwait(&signals, &received);
  std::cerr << "oss-emulator: stopping\n";
  // Stops the emulator before main returns, so an interrupt ends in a normal exit with status 0
  // rather than in death by signal.
  emulator.stop();
  return 0;
}
