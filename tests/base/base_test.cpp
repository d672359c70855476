#include <gtest/gtest.h>

#include <chrono>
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
  bool woke = false;
  std::thread waiter([&] { woke = ctx.waitFor(std::chrono::hours(1)); });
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
  for (const Case& c : cases) EXPECT_EQ(parseInt64(c.in), c.out) << "input: " << c.in;
}

TEST(StringsTest, ToLowerAsciiKeepsOtherBytes) {
  EXPECT_EQ(toLowerAscii("Y"), "y");
  EXPECT_EQ(toLowerAscii("ÄbC中"), "Äbc中");
}

}  // namespace
}  // namespace varnok
