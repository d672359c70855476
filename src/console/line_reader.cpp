#include "console/line_reader.h"

#include <iostream>

#include "base/strings.h"
#include "i18n/translations.h"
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

Error endOfInputError() { return Error("end of input"); }

LineReader::LineReader(std::istream& in) : in_(in) {}

Line LineReader::readLine() {
  for (;;) {
    if (exhausted_) return Line{"", false};
    std::string raw;
    bool tooLong = false;
    bool ended = true;  // the input ended (or failed) before a line feed
    // Stops right after the line feed without looking further, so that a
    // line typed ahead stays for the next question.
    for (char c; in_.get(c);) {
      if (c == '\n') {
        ended = false;
        break;
      }
      // The rest of an overlong line is read and dropped: memory stays
      // bounded whatever arrives on standard input.
      if (raw.size() < kMaxLineBytes) {
        raw += c;
      } else {
        tooLong = true;
      }
    }
    if (ended) exhausted_ = true;
    if (!tooLong) return Line{trimSpace(raw), !ended};
    // No question has an answer this long; ask for the line again rather than
    // take a cut one.
    std::cout << '\n'
              << i18n::format(i18n::T("answer_too_long"), {static_cast<int64_t>(kMaxLineBytes)})
              << std::flush;
  }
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
