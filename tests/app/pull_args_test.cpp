// The command line of the program and of `pull`.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app_args.h"

namespace varnok {
namespace {

// Each case either names the exact error text or lists the fields that must come out. Fields a
// case leaves out of `want` keep their defaults, so an option that was not given must also leave
// its field untouched.
TEST(PullArguments, ParsesOptionsAndRefusesWhatIsWrong) {
  struct Case {
    const char* name;
    // The views point at string literals, which live as long as the program, so the table needs no
    // storage of its own.
    std::vector<std::string_view> args;
    std::string wantError;  // empty: parses
    PullArguments want;
  };
  const Case cases[] = {
      {"the usual pull",
       {"--code-file", "c.txt", "--to", "dl", "--report", "r.json"},
       "",
       {.codeFile = "c.txt", .to = "dl", .report = "r.json"}},
      {"values after =, and an entry",
       {"--to=D:\\data x", "--entry=sub/", "--language=zh", "--code-file=-"},
       "",
       {.codeFile = "-", .to = "D:\\data x", .entry = "sub/", .language = "zh"}},
      {"a value that looks like an option is a value",
       {"--to", "--entry"},
       "",
       {.to = "--entry"}},
      {"an empty value is a value", {"--to", ""}, "", {.to = ""}},
      {"access keys",
       {"--location", "oss://b/p", "--region", "oss-cn-beijing", "--to", "dl"},
       "",
       {.to = "dl", .location = "oss://b/p", .region = "oss-cn-beijing"}},
      {"no --to", {"--code-file", "c"}, "--to FOLDER is required", {}},
      {"an unknown option", {"--to", "dl", "--verbose"}, "unknown option: \"--verbose\"", {}},
      {"an unknown option after =", {"--to", "dl", "--tos=x"}, "unknown option: \"--tos=x\"", {}},
      {"a stray argument", {"--to", "dl", "extra"}, "unexpected argument: \"extra\"", {}},
      {"a control byte is shown, not sent", {"--to", "dl", "x\x1b[2J"},
       "unexpected argument: \"x\\x1B[2J\"", {}},
      {"a missing value", {"--to"}, "--to needs a value", {}},
      {"twice", {"--to", "a", "--to", "b"}, "--to given twice", {}},
      {"twice, optional", {"--to", "a", "--entry", "x", "--entry=y"}, "--entry given twice", {}},
      {"language twice", {"--to", "a", "--language", "en", "--language", "en"},
       "--language given twice", {}},
      {"another language", {"--to", "a", "--language", "fr"},
       "--language must be en or zh, not \"fr\"", {}},
      {"region without location", {"--to", "a", "--region", "cn-beijing"},
       "--region goes with --location (access keys)", {}},
      {"two logins", {"--to", "a", "--code-file", "c", "--location", "oss://b"},
       "--code-file and --location are two logins: give one of them", {}},
  };
  for (const Case& c : cases) {
    // All cases run through the same assertions, so the trace is what tells which one failed.
    SCOPED_TRACE(c.name);
    auto parsed = parsePullArguments(c.args);
    if (!c.wantError.empty()) {
      // A fatal check: it leaves the test before `error()` is read from a result that did parse.
      // The cases after it are then not run.
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), c.wantError);
      continue;
    }
    // The streamed `error()` is evaluated only when the check fails, which is exactly when there
    // is an error to read.
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->codeFile, c.want.codeFile);
    EXPECT_EQ(parsed->to, c.want.to);
    EXPECT_EQ(parsed->entry, c.want.entry);
    EXPECT_EQ(parsed->report, c.want.report);
    EXPECT_EQ(parsed->language, c.want.language);
    EXPECT_EQ(parsed->location, c.want.location);
    EXPECT_EQ(parsed->region, c.want.region);
  }
}

// Only position 0 decides: `--to pull` names a folder called pull, and an empty list must answer
// false without a first element being read.
TEST(PullArguments, OnlyAFirstArgumentPullIsAPull) {
  const std::vector<std::string_view> pull = {"pull", "--to", "x"};
  const std::vector<std::string_view> later = {"--to", "pull"};
  const std::vector<std::string_view> none;
  EXPECT_TRUE(isPullCommand(pull));
  EXPECT_FALSE(isPullCommand(later));
  EXPECT_FALSE(isPullCommand(none));
}

// A refusal returns 2, leaves standard output empty and writes to the error stream, first the
// argument at fault, then the usage.
TEST(HandleArguments, NamesTheArgumentItDoesNotUnderstand) {
  struct Case {
    std::vector<std::string_view> args;
    std::string wantFirstLine;
  };
  // `--help` and `--version` are accepted only alone: with a second argument, that second one is
  // named and no help or version text reaches `out`.
  const Case cases[] = {
      {{"--verbose"}, "Unknown argument: \"--verbose\""},
      {{""}, "Unknown argument: \"\""},
      {{"--help", "extra"}, "Unknown argument: \"extra\""},
      {{"--version", "--help"}, "Unknown argument: \"--help\""},
      {{"a\nb"}, "Unknown argument: \"a\\x0Ab\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantFirstLine);
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(handleArguments(c.args, out, err), 2);
    EXPECT_EQ(out.str(), "");
    const std::string text = err.str();
    // The text up to the first newline is compared, so the case with a newline inside its argument
    // passes only if that byte is written as `\x0A`; sent raw, it would cut the line after `a`.
    EXPECT_EQ(text.substr(0, text.find('\n')), c.wantFirstLine);
    // The leading newline in the pattern requires the usage to begin a line of its own below the
    // message.
    EXPECT_NE(text.find("\nUsage: varnok-virorivi "), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace varnok
