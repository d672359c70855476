/*
 * Exercises the reader behind the console questions, feeding it string streams and looking at the
 * text, the ok flag and whether the input is used up. Tables cover line ends, trimming, end of
 * input and overlong lines. Whatever reaches std::cout is captured, because the reader itself may
 * print a notice there.
 */
#include "console/line_reader.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "console/cout_capture.h"
#include "test_support.h"

namespace varnok::console {
namespace {

using varnok::test::countOf;

// What one call should give. A last line without a line feed has text but ok is false, so ok alone
// does not say whether something was typed.
struct Read {
  std::string text;
  bool ok;
  bool exhaustedAfter;
};

TEST(LineReader, ReadsTrimmedLinesAndStopsAtEndOfInput) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<Read> want;
  };
  const Case cases[] = {
      {"windows line ends and blanks", "  1 \r\n\t2\n", {{"1", true, false}, {"2", true, false},
                                                          {"", false, true}}},
      {"last line without line feed", "a\nlast  ", {{"a", true, false}, {"last", false, true},
                                                     {"", false, true}}},
      {"empty input", "", {{"", false, true}, {"", false, true}}},
      {"empty lines", "\n\n", {{"", true, false}, {"", true, false}, {"", false, true}}},
      {"ideographic space trimmed", "\xE3\x80\x80x y\xE3\x80\x80\n", {{"x y", true, false}}},
      {"inner blanks kept", "a  b\n", {{"a  b", true, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.input);
    LineReader reader(in);
    // One reader serves the whole row, so the later reads also check that asking again after the
    // end keeps giving an empty, failed line.
    for (size_t i = 0; i < c.want.size(); ++i) {
      SCOPED_TRACE(i);
      Line line = reader.readLine();
      EXPECT_EQ(line.text, c.want[i].text);
      EXPECT_EQ(line.ok, c.want[i].ok);
      EXPECT_EQ(reader.exhausted(), c.want[i].exhaustedAfter);
    }
  }
}

// No answer is that long: an overlong line is dropped (memory stays bounded),
// the user is told, and the next line answers instead.
TEST(LineReader, OverlongLineIsDroppedAndTheNextLineRead) {
  // The notice below spells the limit out as 65536, so a change of the constant must change that
  // text too.
  const size_t cap = LineReader::kMaxLineBytes;
  const std::string notice =
      "\nThe answer is longer than 65536 bytes and was ignored. Please enter it again:";
  struct Case {
    const char* name;
    std::string input;
    Read want;
    size_t wantNotices;
  };
  // The line of three times the limit gets one notice, not one for each full buffer: the rest of
  // it is skipped up to its line feed. At the end of input there is no next line, so the read
  // fails after the notice.
  const Case cases[] = {
      {"exactly the limit", std::string(cap, 'a') + "\nnext\n", {std::string(cap, 'a'), true, false}, 0},
      {"one byte over", std::string(cap + 1, 'a') + "\nnext\n", {"next", true, false}, 1},
      {"two overlong lines", std::string(cap + 1, 'a') + "\n" + std::string(3 * cap, 'b') +
                                 "\nnext\n",
       {"next", true, false}, 2},
      {"overlong at the end of input", std::string(cap + 7, 'a'), {"", false, true}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.input);
    LineReader reader(in);
    CoutCapture capture;
    Line line = reader.readLine();
    EXPECT_EQ(line.text.size(), c.want.text.size());
    // Compared inside EXPECT_TRUE so that a failure does not print 64 KiB of text.
    EXPECT_TRUE(line.text == c.want.text);
    EXPECT_EQ(line.ok, c.want.ok);
    EXPECT_EQ(reader.exhausted(), c.want.exhaustedAfter);
    EXPECT_EQ(countOf(capture.text(), notice), c.wantNotices);
    // With the count checked above, the equal size proves that nothing but notices was printed.
    EXPECT_EQ(capture.text().size(), c.wantNotices * notice.size());
  }
}

// Over a stream other than the terminal the secret read is a plain read:
// nothing is printed and the next line is still there for the next question.
TEST(LineReader, SecretLineFromPipeIsPlainRead) {
  std::istringstream in(" secret \nnext\n");
  LineReader reader(in);
  std::ostringstream captured;
  std::streambuf* previous = std::cout.rdbuf(captured.rdbuf());
  Line secret = reader.readSecretLine();
  // Restored before the checks, so that their own output is not swallowed.
  std::cout.rdbuf(previous);
  EXPECT_EQ(secret.text, "secret");
  EXPECT_TRUE(secret.ok);
  EXPECT_EQ(captured.str(), "");
  EXPECT_EQ(reader.readLine().text, "next");
  // Both lines are used up by now, so the secret read must report the end of input as the plain
  // one does.
  EXPECT_FALSE(reader.readSecretLine().ok);
  EXPECT_TRUE(reader.exhausted());
}

}  // namespace
}  // namespace varnok::console
