/*
 * Checks the startup banner and the byte-size formatter against exact text. Banner tests set the
 * process-wide language, print into a capture and compare the text, first as raw bytes of the box,
 * then line by line against literals and the translation table. The formatter test runs a table of
 * sizes and needs no language.
 */
#include "console/output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/cout_capture.h"
#include "i18n/translations.h"

namespace varnok::console {
namespace {

std::vector<std::string> splitLines(const std::string& text) {
  // Text ending in a line feed yields a final empty element, and empty text yields one empty
  // element, so the line count also shows whether the last line was terminated.
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  lines.push_back(text.substr(start));
  return lines;
}

// Characters, not bytes: counts the bytes that do not continue a UTF-8 sequence.
size_t charCount(const std::string& text) {
  size_t n = 0;
  // "╔" is the bytes E2 95 94; only E2 fails the 10xxxxxx test, so three bytes count as one.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

class BannerTest : public ::testing::Test {
 protected:
  // The language outlives a test, so a case that ends in "zh" would otherwise leak into later
  // ones.
  void TearDown() override { i18n::SetLanguage("en"); }

  static std::string banner() {
    CoutCapture capture;
    printBanner();
    return capture.text();
  }
};

TEST_F(BannerTest, BoxIsFixedBytesInBothLanguages) {
  const std::string top = "╔" + repeat("═", 47) + "╗";
  const std::string middle = "║" + std::string(16, ' ') + "Varnok Virorivi" + std::string(16, ' ') + "║";
  const std::string bottom = "╚" + repeat("═", 47) + "╝";
  const std::string box = "\n" + top + "\n" + middle + "\n" + bottom;
  // 1 + 147 + 1 + 53 + 1 + 147: each border is 49 characters of 3 bytes, while the middle has 47
  // ASCII bytes between two 3-byte bars.
  ASSERT_EQ(box.size(), 350u);
  EXPECT_EQ(top.size(), 147u);
  EXPECT_EQ(middle.size(), 53u);
  for (const char* lang : {"en", "zh"}) {
    SCOPED_TRACE(lang);
    i18n::SetLanguage(lang);
    const std::string text = banner();
    // The extra byte proves that the bottom border ends its line; substr clamps, so shorter output
    // fails the comparison instead of throwing.
    ASSERT_EQ(text.substr(0, box.size() + 1), box + "\n");
    for (const std::string& line : {top, middle, bottom}) EXPECT_EQ(charCount(line), 49u);
  }
}

TEST_F(BannerTest, LinesFollowTheBoxInOrder) {
  struct Case {
    const char* lang;
    const char* nameLine;
    const char* welcomeStart;
  };
  const Case cases[] = {
      {"en", "Varnok Virorivi v2.1.0", "Welcome to Varnok Virorivi!"},
      {"zh", "Varnok 传输工具 v2.1.0", "欢迎使用 Varnok 传输工具！"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    i18n::SetLanguage(c.lang);
    const std::vector<std::string> lines = splitLines(banner());
    // "", box x3, name, ownership, "", welcome, support, and "" after the final line feed.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[4], c.nameLine);

    const std::string pattern = i18n::T("copyright");
    const size_t hole = pattern.find("%s");
    ASSERT_NE(hole, std::string::npos);
    const std::string& ownership = lines[5];
    EXPECT_EQ(ownership.substr(0, hole), pattern.substr(0, hole));
    EXPECT_TRUE(ownership.ends_with(pattern.substr(hole + 2)));
    // Without its two-byte "%s" the pattern is size - 2 long, so an empty owner fails here.
    EXPECT_GT(ownership.size(), pattern.size() - 2) << "owner text filled in";
    EXPECT_EQ(ownership.find('%'), std::string::npos);

    EXPECT_EQ(lines[6], "");
    EXPECT_EQ(lines[7], i18n::T("welcome_message"));
    // The line above compares with the same table the banner may use; this literal pins the actual
    // language.
    EXPECT_TRUE(lines[7].starts_with(c.welcomeStart));
    EXPECT_EQ(lines[8], i18n::T("support_contact"));
    EXPECT_EQ(lines[9], "");
  }
}

TEST(FormatFileSize, UnitsAndRounding) {
  struct Case {
    int64_t bytes;
    const char* want;
  };
  // Rounding never moves a value up a unit: 2^20 - 1 bytes is 1023.999 KB and prints as 1024.00
  // KB. TB is the largest unit, and negative values stay in bytes.
  const Case cases[] = {
      {0, "0.00 B"},
      {512, "512.00 B"},
      {1023, "1023.00 B"},
      {1024, "1.00 KB"},
      {1152, "1.12 KB"},  // 1.125: an exact half goes to the even digit
      {1536, "1.50 KB"},
      {1160, "1.13 KB"},  // 1.1328125 rounds up
      {(int64_t{1} << 20) - 1, "1024.00 KB"},
      {int64_t{1} << 20, "1.00 MB"},
      {(int64_t{1} << 30) - 1, "1024.00 MB"},
      {int64_t{1} << 30, "1.00 GB"},
      {(int64_t{1} << 40) - 1, "1024.00 GB"},
      {int64_t{1} << 40, "1.00 TB"},
      {int64_t{5} << 50, "5120.00 TB"},
      {INT64_MAX, "8388608.00 TB"},
      {-1, "-1.00 B"},
      {-512, "-512.00 B"},
      {-2048, "-2048.00 B"},
      {INT64_MIN, "-9223372036854775808.00 B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(formatFileSize(c.bytes), c.want);
  }
}

}  // namespace
}  // namespace varnok::console
