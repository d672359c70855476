// The parts of the child-process helper that are the same on every system;
// starting and watching the child is in subprocess_posix.cpp or
// subprocess_win32.cpp.
#include "e2e/subprocess.h"

#include <cstdlib>
#include <string_view>

namespace varnok::e2e {

// The wait also ends on eof_, so a child that exits early does not cost the full timeout; the
// second find then tells a match from a mere end of output. Text that came before the call counts
// too, because the whole output is searched, first of all before any waiting.
bool Subprocess::waitForOutput(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout,
                      [&] { return output_.find(needle) != std::string::npos || eof_; }) &&
         output_.find(needle) != std::string::npos;
}

std::string Subprocess::output() {
  std::scoped_lock lock(mu_);
  return output_;
}

std::vector<std::string> programCommand(const std::string& builtBinary) {
  const char* named = std::getenv("VARNOK_E2E_PROGRAM");
  if (named == nullptr || *named == '\0') return {builtBinary};
  std::vector<std::string> words;
  std::string_view rest(named);
  // Runs of spaces give no empty words: two spaces in "wine  a.exe" still yield {"wine", "a.exe"}.
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    size_t end = rest.find(' ', start);
    if (end == std::string_view::npos) end = rest.size();
    words.emplace_back(rest.substr(start, end - start));
    rest.remove_prefix(end);
  }
  return words;
}

bool isWindowsProgram(const std::vector<std::string>& command) {
  return !command.empty() && command.back().ends_with(".exe");
}

std::string stripControlCodes(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= 'a' && text[i] <= 'z'))) ++i;
      // i stands on the closing letter here, and the loop's own ++i steps over it: "\033[31mred"
      // leaves "red".
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace varnok::e2e
