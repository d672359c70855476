// The one line reader the program keeps over standard input.
#pragma once

#include <cstddef>
#include <istream>
#include <string>

#include "base/error.h"

namespace varnok::console {

struct Line {
  std::string text;  // the line without its line feed, white space trimmed
  bool ok = true;    // false when the input ended (or failed) before a line feed
};

// Reads lines from one stream. Every question of the program reads through the
// same reader, so that lines typed or piped ahead are never lost.
// Thread safety: one reader at a time (callers take turns).
class LineReader {
 public:
  // `in` must outlive the reader.
  explicit LineReader(std::istream& in);

  // Longest line taken as an answer, in bytes (line feed excluded).
  static constexpr size_t kMaxLineBytes = 64 * 1024;

  // Reads every byte up to and including the next line feed and trims white
  // space. At the end of input: the text read before it, with ok=false. A line
  // longer than kMaxLineBytes is dropped unread beyond that size; the
  // `answer_too_long` text is printed and the next line is read instead.
  Line readLine();
  // As readLine, but with terminal echo off when the reader reads std::cin and
  // standard input is a terminal (a line feed is then printed after the
  // answer); echo is restored afterwards, also on an exception.
  Line readSecretLine();
  // True once a read has hit the end of input; later reads return at once.
  bool exhausted() const { return exhausted_; }

 private:
  std::istream& in_;
  bool exhausted_ = false;
};

// The error of a dialogue that cannot go on because standard input ended;
// its text is "end of input". Callers tell the end of input by
// LineReader::exhausted(), not by this error: it is what they report.
Error endOfInputError();

}  // namespace varnok::console
