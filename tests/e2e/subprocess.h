// Runs the real program as a child process with piped standard input and
// output, for end-to-end tests: subprocess_posix.cpp or subprocess_win32.cpp
// (the tests run on both systems; on Linux the program they drive may be the
// Windows build run through wine).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnok::e2e {

class Subprocess {
 public:
  // Starts `command` (the program and its arguments; a program name without
  // a slash is looked up in PATH) in `workdir` with the current environment
  // plus `env`.
  Subprocess(const std::vector<std::string>& command, const std::string& workdir,
             const std::map<std::string, std::string>& env);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  void write(const std::string& text);
  void closeInput();
  // POSIX only: Windows cannot signal a console program whose streams are
  // pipes.
  void sendSignal(int signal);
  // Ends the program at once, nothing saved on the way out (SIGKILL;
  // TerminateProcess on Windows).
  void kill();
  // Waits until the output contains `needle`; false on timeout or exit.
  bool waitForOutput(const std::string& needle, std::chrono::milliseconds timeout);
  // Waits for the exit; returns the exit status, or -1 after killing it on timeout.
  int wait(std::chrono::milliseconds timeout);
  std::string output();

 private:
  // A process id and descriptors on POSIX; handles on Windows; -1: none.
  intptr_t pid_ = -1;
  intptr_t stdin_ = -1;
  intptr_t stdout_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;  // guarded by mu_
  bool eof_ = false;    // guarded by mu_
  std::thread reader_;
};

// A program run to its end with its standard input empty, its standard
// output and error read apart.
struct Finished {
  int status = -1;  // the exit status, or -1 when killed on timeout
  std::string out;
  std::string err;
};
Finished runToEnd(const std::vector<std::string>& command, const std::string& workdir,
                  std::chrono::milliseconds timeout);

// The program the end-to-end tests drive: `builtBinary`, or the command that
// the environment variable VARNOK_E2E_PROGRAM names, its words separated by
// spaces (e.g. "wine build-windows/varnok-virorivi.exe").
std::vector<std::string> programCommand(const std::string& builtBinary);

// True when `command` runs a Windows program (its last word ends in ".exe").
bool isWindowsProgram(const std::vector<std::string>& command);

// Removes terminal control sequences (ESC [ ... letter) from a transcript.
std::string stripControlCodes(const std::string& text);

}  // namespace varnok::e2e
