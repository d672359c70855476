#include "console/line_reader.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace varnok::console {
namespace {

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
    for (size_t i = 0; i < c.want.size(); ++i) {
      SCOPED_TRACE(i);
      Line line = reader.readLine();
      EXPECT_EQ(line.text, c.want[i].text);
      EXPECT_EQ(line.ok, c.want[i].ok);
      EXPECT_EQ(reader.exhausted(), c.want[i].exhaustedAfter);
    }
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
  std::cout.rdbuf(previous);
  EXPECT_EQ(secret.text, "secret");
  EXPECT_TRUE(secret.ok);
  EXPECT_EQ(captured.str(), "");
  EXPECT_EQ(reader.readLine().text, "next");
  EXPECT_FALSE(reader.readSecretLine().ok);
  EXPECT_TRUE(reader.exhausted());
}

}  // namespace
}  // namespace varnok::console
