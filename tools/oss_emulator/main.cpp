// oss-emulator: serves a folder as object-storage buckets on loopback until
// SIGINT or SIGTERM (on Windows Ctrl-C, Ctrl-Break or the console's close).
// Prints "export VARNOK_OSS_ENDPOINT=http://<host>:<port>" once it listens;
// everything else goes to standard error.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "oss_emulator/emulator.h"
#include "oss_emulator/os_shim.h"
#include "platform/command_line.h"

namespace {

// Turns command-line options into an EmulatorOptions, runs one Emulator on them and blocks until a
// stop is requested. Options are read left to right, so the first bad one decides the message, and
// a repeated one overwrites the earlier value. Exit status 2 means a usage error, 1 a failed
// start, and 0 help or an orderly stop. Standard output carries just the help text or the export
// line, so a script can evaluate it.
void usage(std::ostream& out) {
  // A default-constructed set of options supplies the defaults shown, so the help text follows a
  // change to them.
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
  options.warmUp = true;
  bool haveRoot = false;
  // UTF-8 on every system (Windows hands main its arguments in the ANSI code page).
  const std::vector<std::string> args = varnok::platform::commandLineArguments(argc, argv);
  const size_t count = args.size();
  for (size_t i = 0; i < count; ++i) {
    std::string_view arg = args[i];
    // Takes the next argument as the value and advances i, so the loop does not read it as an
    // option. The content is not looked at: "--root --port" makes "--port" the root.
    auto value = [&](std::string* out) {
      if (i + 1 >= count) {
        std::cerr << "oss-emulator: " << arg << " needs a value\n";
        return false;
      }
      *out = args[++i];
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
        // stoi stops at the first non-digit, so "80x" gives 80 with 2 of 3 characters used and is
        // refused here; 70000 fails the range test. The throw shares the catch with stoi's own
        // exceptions.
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
  if (!haveRoot) {
    std::cerr << "oss-emulator: --root is required\n";
    usage(std::cerr);
    return 2;
  }

  oss_emulator::os::prepareStopWait();

  oss_emulator::Emulator emulator(options);
  if (!emulator.start()) {
    std::cerr << "oss-emulator: " << emulator.lastError() << "\n";
    return 1;
  }
  // endl flushes, so a parent reading through a pipe gets the line at once; with port 0 this is
  // how it learns the chosen port.
  std::cout << "export VARNOK_OSS_ENDPOINT=http://" << emulator.endpoint() << std::endl;
  std::cerr << "oss-emulator: serving " << options.rootDir << " in region " << options.region
            << (options.allowUnsigned ? " (unsigned requests allowed)" : "") << "\n";

  oss_emulator::os::waitForStopRequest();
  std::cerr << "oss-emulator: stopping\n";
  emulator.stop();
  return 0;
}
