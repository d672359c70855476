#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/cancel.h"
#include "base/error.h"
#include "base/strings.h"

namespace varnok {
namespace {

TEST(CancelTest, TheCancellationErrorIsRecognisedByIdentityOnly) {
  CancelContext ctx;
  EXPECT_FALSE(ctx.cancelled());
  ctx.cancel();
  ctx.cancel();  // harmless
  EXPECT_TRUE(ctx.cancelled());
  EXPECT_EQ(ctx.error().message(), "context canceled");
  EXPECT_TRUE(isCancelled(ctx.error()));

  Error copy = ctx.error();
  EXPECT_TRUE(isCancelled(copy));
  EXPECT_EQ(copy.kind(), ErrorKind::Cancelled);
  EXPECT_FALSE(isCancelled(Error("context canceled")));
  Error wrapped = Error::wrap("download", ctx.error());
  EXPECT_FALSE(isCancelled(wrapped));
  // Another error, so no decision that reads the kind takes it for the
  // cancellation; other kinds pass through a wrap.
  EXPECT_EQ(wrapped.kind(), ErrorKind::Permanent);
  EXPECT_EQ(Error::wrap("part 1", Error("reset", ErrorKind::Transient)).kind(),
            ErrorKind::Transient);
  EXPECT_EQ(wrapped.message(), "download: context canceled");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_TRUE(isCancelled(*wrapped.cause()));
  // Nothing else can be made a cancellation by its kind.
  EXPECT_DEBUG_DEATH(Error("context canceled", ErrorKind::Cancelled), "cancelledError");
}

TEST(CancelTest, CancelWakesAWaiterOnAnotherThread) {
  CancelContext ctx;
  EXPECT_FALSE(ctx.waitFor(std::chrono::milliseconds(1)));
  // A plain bool is enough here, because join orders the waiter's write before the read below.
  bool woke = false;
  std::thread waiter([&] { woke = ctx.waitFor(std::chrono::hours(1)); });
  // This may run before the waiter has started to wait; the result must be true in either order.
  ctx.cancel();
  waiter.join();  // would hang for an hour if cancel did not wake it
  EXPECT_TRUE(woke);
  EXPECT_TRUE(ctx.waitFor(std::chrono::hours(1)));  // already cancelled: returns at once
  EXPECT_FALSE(CancelContext::never().cancelled());
}

TEST(StringsTest, TrimSpaceRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  1 ", "1"},
      {"a b", "a b"},
      {"\u3000code\u00a0", "code"},
      {"\u2028x\u2029", "x"},
      {"\xc2", "\xc2"},              // a lone lead byte is not white space
      {" \xe4\xb8\xad ", "\xe4\xb8\xad"},  // 中
  };
  for (const Case& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << "input: " << c.in;
}

TEST(StringsTest, ParseInt64AcceptsOnlyPlainDecimalIntegers) {
  struct Case {
    const char* in;
    std::optional<int64_t> out;
  } cases[] = {
      {"2", 2},
      {"+2", 2},
      {"02", 2},
      {"-1", -1},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"1.5", std::nullopt},
      {"1 2", std::nullopt},
      {" 1", std::nullopt},
      {"abc", std::nullopt},
      {"0x10", std::nullopt},
      {"+-1", std::nullopt},
  };
  // One past INT64_MAX gives no value instead of wrapping, and blanks are refused, so callers trim
  // first.
  for (const Case& c : cases) EXPECT_EQ(parseInt64(c.in), c.out) << "input: " << c.in;
}

// The digits alone: padding, line breaks and other alphabets are refused;
// `exact` also refuses what no encoder writes (the spare bits of Content-MD5
// set, a lone last character), which the lax reading drops.
TEST(StringsTest, DecodeBase64DigitsTakesTheStandardAlphabetOnly) {
  struct Case {
    const char* name;
    std::string digits;
    std::optional<std::string> exact;
    std::optional<std::string> lax;
  };
  const Case cases[] = {
      {"empty", "", "", ""},
      {"one group", "TWFu", "Man", "Man"},
      {"two bytes", "TWE", "Ma", "Ma"},
      {"one byte", "TQ", "M", "M"},
      {"spare bits set", "TR", std::nullopt, "M"},
      {"a lone last character", "TWFuT", std::nullopt, "Man"},
      {"the top of the alphabet", "+/8", "\xfb\xff", "\xfb\xff"},
      {"all bits of a byte", std::string("AP8"), std::string("\x00\xff", 2),
       std::string("\x00\xff", 2)},
      {"padding", "TQ==", std::nullopt, std::nullopt},
      {"padding inside", "TW=u", std::nullopt, std::nullopt},
      {"URL-safe alphabet", "-_8", std::nullopt, std::nullopt},
      {"a line break", "TW\nFu", std::nullopt, std::nullopt},
      {"a space", "TW Fu", std::nullopt, std::nullopt},
      {"a NUL byte", std::string("TW\0Fu", 5), std::nullopt, std::nullopt},
      {"a byte above ASCII", "TW\xc3\xa9", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeBase64Digits(c.digits, true), c.exact);
    EXPECT_EQ(decodeBase64Digits(c.digits, false), c.lax);
  }
}

TEST(StringsTest, ToLowerAsciiKeepsOtherBytes) {
  EXPECT_EQ(toLowerAscii("Y"), "y");
  // Only the C changes: the UTF-8 bytes of the other letters lie outside ASCII.
  EXPECT_EQ(toLowerAscii("ÄbC中"), "Äbc中");
}

}  // namespace
}  // namespace varnok
