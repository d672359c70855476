#include "console/line_reader.h"

#include <iostream>

#include "base/strings.h"
#include "platform/console.h"

namespace varnok::console {
namespace {

// Turns terminal echo off for its lifetime, so a typed secret is not shown.
class EchoOff {
 public:
  EchoOff() { platform::setInputEcho(false); }
  ~EchoOff() { platform::setInputEcho(true); }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
};

}  // namespace

LineReader::LineReader(std::istream& in) : in_(in) {}

Line LineReader::readLine() {
  if (exhausted_) return Line{"", false};
  std::string raw;
  std::getline(in_, raw);
  // getline stops after extracting the line feed without looking further, so
  // eof here means the input ended before a line feed was found.
  if (in_.eof() || in_.fail()) {
    exhausted_ = true;
    return Line{trimSpace(raw), false};
  }
  return Line{trimSpace(raw), true};
}

Line LineReader::readSecretLine() {
  // Echo belongs to the process's terminal: a reader over any other stream
  // (a test's string stream) has nothing to hide.
  if (exhausted_ || &in_ != &std::cin || !platform::stdinIsTerminal()) return readLine();
  Line line;
  {
    EchoOff guard;
    line = readLine();
  }
  // The user's Enter was not echoed, so move to a fresh line ourselves.
  std::cout << '\n' << std::flush;
  return line;
}

}  // namespace varnok::console
