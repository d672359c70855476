/*
 * Plays whole login dialogues from scripted input and checks the credentials, the exact prompts
 * and the way each dialogue ends. The parser of transfer codes is tested directly first: four
 * fields, the prefixes it removes and the positions in its error messages. The dialogue tests then
 * go through the menu to either a code or typed keys, using a reader over a string and a captured
 * std::cout. Cancellation needs an event in the middle of the input, which a custom stream buffer
 * provides. The language is shared global state, so the test that changes it sets it back.
 */
#include "console/login.h"

#include <gtest/gtest.h>

#include <functional>
#include <istream>
#include <sstream>
#include <streambuf>
#include <utility>
#include <string>

#include "console/cout_capture.h"
#include "console/line_reader.h"
#include "i18n/translations.h"

#include "test_support.h"

namespace varnok::console {
namespace {

// The typed path accepts a key ID of exactly 24 bytes and a secret of exactly 30, so many rows
// below cut or extend these two by single characters.
const std::string kKeyID = "LTAI5tAbCdEfGhIjKlMnOpQr";          // 24 bytes
const std::string kSecret = "s3ny9lL8AJ7Vw5lq6vB3WZ4Ce4qt4h";  // 30 bytes

using varnok::test::base64;

// Built from the constants above, which are initialised first because they stand earlier in the
// same source. It decodes to the location bucket/data and the region cn-beijing once the prefixes
// are removed.
const std::string kCode = base64(kKeyID + "|" + kSecret + "|oss://bucket/data|oss-cn-beijing");

// Serves its text one byte at a time and runs `onOffset` once when the reader
// has consumed `offset` bytes, so that a test can act between two answers.
class SteppedBuf : public std::streambuf {
 public:
  SteppedBuf(std::string text, size_t offset, std::function<void()> onOffset)
      : text_(std::move(text)), offset_(offset), onOffset_(std::move(onOffset)) {}

 protected:
  // The stream calls this whenever its one-byte get area is used up. On the first call there is no
  // get area yet, so the position stays 0 and an offset of 0 fires before any byte is handed out.
  int_type underflow() override {
    // The get area holds one byte; finding it used up means it was consumed.
    if (eback() != nullptr && gptr() == egptr()) ++pos_;
    // The position grows by one at a time, so the offset cannot be jumped over. The exchange
    // empties the function before calling it, which keeps it from running twice. Standing before
    // the end check, it also fires for an offset equal to the length of the text.
    if (pos_ == offset_ && onOffset_) std::exchange(onOffset_, nullptr)();
    if (pos_ >= text_.size()) {
      // Without a get area, another read at the end no longer moves the position.
      setg(nullptr, nullptr, nullptr);
      return traits_type::eof();
    }
    current_ = text_[pos_];
    setg(&current_, &current_, &current_ + 1);
    // The conversion keeps a byte such as 0xFF from being mistaken for the end of input.
    return traits_type::to_int_type(current_);
  }

 private:
  std::string text_;
  size_t offset_;
  std::function<void()> onOffset_;
  size_t pos_ = 0;
  char current_ = 0;
};

// What is left of a finished dialogue: its outcome, all that was printed, and whether the input
// was used up.
struct Dialogue {
  Result<OSSCredentials> result;
  std::string output;
  bool exhausted;
};

// Runs one login over the given input. The output is copied while the capture is still alive; its
// destructor then gives std::cout back before the caller's checks run.
Dialogue login(const std::string& input, const CancelContext& ctx = CancelContext::never()) {
  std::istringstream in(input);
  LineReader reader(in);
  CoutCapture capture;
  Result<OSSCredentials> result = getOSSCredentials(ctx, reader);
  return {std::move(result), capture.text(), reader.exhausted()};
}

using varnok::test::countOf;

// Counting this text in the output tells how many times the user was sent back to the menu.
const char kMenu[] =
    "\nPlease select login method:\n1. ViroriviCode Login\n2. AccessKey Login\n"
    "Enter your choice (1-2) [1]:";

// A failed ASSERT here leaves only this helper, so the calling test goes on with its remaining
// checks.
void expectCredentials(const Result<OSSCredentials>& got, const OSSCredentials& want) {
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->accessKeyID, want.accessKeyID);
  EXPECT_EQ(got->accessKeySecret, want.accessKeySecret);
  EXPECT_EQ(got->ossPath, want.ossPath);
  EXPECT_EQ(got->region, want.region);
}

TEST(ParseViroriviCode, TakesFourUntrimmedFields) {
  struct Case {
    const char* name;
    std::string decoded;
    OSSCredentials want;
  };
  const Case cases[] = {
      {"usual code", "AK|SK|oss://bucket/a/b|oss-cn-hangzhou",
       {"AK", "SK", "bucket/a/b", "cn-hangzhou"}},
      {"no scheme, bare region", "AK|SK|bucket|cn-beijing", {"AK", "SK", "bucket", "cn-beijing"}},
      {"location exactly the scheme", "AK|SK|oss://|oss-x", {"AK", "SK", "", "x"}},
      {"region exactly the prefix", "AK|SK|b|oss-", {"AK", "SK", "b", ""}},
      {"scheme and prefix removed once", "AK|SK|oss://oss://b|oss-oss-r",
       {"AK", "SK", "oss://b", "oss-r"}},
      {"upper-case scheme kept", "AK|SK|OSS://b|OSS-r", {"AK", "SK", "OSS://b", "OSS-r"}},
      {"blanks and line feed kept", " AK |SK\t| oss://b|oss-cn-hangzhou\n",
       {" AK ", "SK\t", " oss://b", "cn-hangzhou\n"}},
      {"empty fields accepted", "|||", {"", "", "", ""}},
      {"bytes outside UTF-8 kept", "\xff\xfe|\x80|b|r", {"\xff\xfe", "\x80", "b", "r"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectCredentials(parseViroriviCode(base64(c.decoded)), c.want);
  }
}

// A wrong character is reported at its own position, while a group that breaks off is reported
// where it starts: "aGVsbG8" lacks its eighth character, so the error names byte 4. If only the
// second padding character is missing, as in "QQ=", the position is the end of the text, 3.
TEST(ParseViroriviCode, ReportsDecoderOffsetsAndFieldCount) {
  struct Case {
    const char* name;
    std::string code;
    std::string wantError;
  };
  // Seven bytes encode to 12 characters ending in two padding marks. The row that cuts the last
  // mark and appends "=QUJD" therefore rebuilds the code with data behind it, and the error must
  // name byte 12.
  const std::string fourFields = base64("a|b|c|d");
  const Case cases[] = {
      {"empty code is one field", "", "invalid transfer code format"},
      {"three fields", base64("a|b|c"), "invalid transfer code format"},
      {"five fields not cut to four", base64("a|b|c|d|e"), "invalid transfer code format"},
      {"missing padding", "aGVsbG8", "invalid transfer code: illegal base64 data at input byte 4"},
      {"lone last character", "YWJj1", "invalid transfer code: illegal base64 data at input byte 4"},
      {"incomplete only group", "QUJ", "invalid transfer code: illegal base64 data at input byte 0"},
      {"blank inside", "YW Jj", "invalid transfer code: illegal base64 data at input byte 2"},
      {"character outside alphabet", "YWJj!", "invalid transfer code: illegal base64 data at input byte 4"},
      {"byte outside ASCII", "YWJ\xc3\xa9", "invalid transfer code: illegal base64 data at input byte 3"},
      {"url-safe alphabet", "YW-_", "invalid transfer code: illegal base64 data at input byte 2"},
      {"padding first", "=", "invalid transfer code: illegal base64 data at input byte 0"},
      {"padding after one character", "Q===", "invalid transfer code: illegal base64 data at input byte 1"},
      {"padding in a second group", "YWJj=", "invalid transfer code: illegal base64 data at input byte 4"},
      {"one of two padding characters", "QQ=", "invalid transfer code: illegal base64 data at input byte 3"},
      {"padding then data", "QQ=A", "invalid transfer code: illegal base64 data at input byte 2"},
      {"data after padding", fourFields.substr(0, fourFields.size() - 1) + "=QUJD",
       "invalid transfer code: illegal base64 data at input byte " +
           std::to_string(fourFields.size())},
      {"data after double padding", "QQ==QUJD", "invalid transfer code: illegal base64 data at input byte 4"},
      {"surplus padding", "QUI==", "invalid transfer code: illegal base64 data at input byte 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<OSSCredentials> got = parseViroriviCode(c.code);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.wantError);
  }
}

// The six bytes "a|b|c|" encode to eight characters without padding, so a further group can be
// appended. In "QR==" the first eight bits give 0x41, the letter A, and the four bits left over
// are 0001.
TEST(ParseViroriviCode, DecoderAcceptsLooseTailBitsAndLineBreaks) {
  // "QR==" carries non-zero bits after its one byte; line breaks inside the
  // text are skipped wherever they stand.
  expectCredentials(parseViroriviCode(base64("a|b|c|") + "QR=="), {"a", "b", "c", "A"});
  std::string code = base64("ab|cd|ef|gh");
  // Puts the carriage return between the first and the second group of four characters.
  code = code.substr(0, 4).append("\r").append(code.substr(4));
  expectCredentials(parseViroriviCode(code), {"ab", "cd", "ef", "gh"});
}

TEST(Login, MenuAnswers) {
  // The empty line at the end answers the region question with its default, cn-hangzhou. The code
  // carries cn-beijing, so the resulting region shows which of the two paths the menu answer led
  // to.
  const std::string keyLogin = kKeyID + "\n" + kSecret + "\nbucket\n\n";
  struct Case {
    const char* name;
    std::string input;
    size_t wantMenus;
    size_t wantInvalid;
    const char* wantRegion;  // cn-beijing from the code, cn-hangzhou typed path
  };
  // Each refused answer brings the menu once more: six refusals and then a 2 make seven menus. The
  // full-width digit is a different character in UTF-8 and does not count as 1.
  const Case cases[] = {
      {"empty answer picks the code", "\n" + kCode + "\n", 1, 0, "cn-beijing"},
      {"blank answer picks the code", " \t\n" + kCode + "\n", 1, 0, "cn-beijing"},
      {"1 picks the code", "1\n" + kCode + "\n", 1, 0, "cn-beijing"},
      {"2 with blanks picks keys", "  2 \r\n" + keyLogin, 1, 0, "cn-hangzhou"},
      {"3, 12, a, 01, 1., full-width 1 are invalid",
       "3\n12\na\n01\n1.\n\xef\xbc\x91\n2\n" + keyLogin, 7, 6, "cn-hangzhou"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dialogue d = login(c.input);
    ASSERT_TRUE(d.result.has_value()) << d.result.error().message();
    EXPECT_EQ(d.result->region, c.wantRegion);
    EXPECT_EQ(countOf(d.output, kMenu), c.wantMenus);
    EXPECT_EQ(countOf(d.output, "Invalid choice. Please try again.\n"), c.wantInvalid);
  }
}

TEST(Login, TransferCodeTranscript) {
  const std::string threeFields = base64("AKID|TOPSECRETVALUE|oss://b");
  // The first code has three fields and is refused. The empty line then answers the new menu with
  // its default, and the good code is accepted although it has blanks around it.
  Dialogue d = login("1\n" + threeFields + "\n\n  " + kCode + " \r\n");
  expectCredentials(d.result, {kKeyID, kSecret, "bucket/data", "cn-beijing"});
  EXPECT_EQ(d.output, std::string(kMenu) + "\nEnter ViroriviCode:" +
                          "Error parsing transfer code: invalid transfer code format\n" + kMenu +
                          "\nEnter ViroriviCode:");
  // The refused code holds a readable secret, so neither its decoded value nor the typed text may
  // show up in the error message.
  EXPECT_EQ(d.output.find("TOPSECRETVALUE"), std::string::npos);
  EXPECT_EQ(d.output.find(threeFields), std::string::npos);
}

TEST(Login, AccessKeyTranscript) {
  // Typed answers lose the scheme and the region prefix just as the fields of a code do.
  Dialogue d = login("2\n" + kKeyID + "\n" + kSecret + "\noss://bucket/dir\noss-cn-shanghai\n");
  expectCredentials(d.result, {kKeyID, kSecret, "bucket/dir", "cn-shanghai"});
  // No prompt of this path starts with an empty line.
  EXPECT_EQ(d.output, std::string(kMenu) +
                          "Enter AccessKeyID:Enter AccessKeySecret:"
                          "Enter OSS Path (e.g., oss://bucket/path):"
                          "Enter Region (press Enter for default 'oss-cn-hangzhou'):");
}

TEST(Login, TypedValuesAreValidated) {
  // Completes a dialogue after the key ID: the secret, the location b and an empty line for the
  // default region.
  const std::string rest = kSecret + "\nb\n\n";
  // Shows that lengths are counted in bytes. 23 characters plus this one make 24 characters but 25
  // bytes and are refused; 22 plus this one make 23 characters but 24 bytes and are accepted.
  const std::string accent = "\xc3\xa9";  // one character, two bytes
  struct Case {
    const char* name;
    std::string input;  // after "2\n"
    OSSCredentials want;
    size_t wantBadKey;
    size_t wantBadSecret;
    size_t wantEmptyPath;
  };
  const Case cases[] = {
      {"key id with blanks", "  " + kKeyID + "\t\n" + rest, {kKeyID, kSecret, "b", "cn-hangzhou"},
       0, 0, 0},
      {"23 and 25 characters asked again", kKeyID.substr(1) + "\n" + kKeyID + "X\n" + kKeyID +
                                               "\n" + rest,
       {kKeyID, kSecret, "b", "cn-hangzhou"}, 2, 0, 0},
      {"24 characters but 25 bytes", kKeyID.substr(1) + accent + "\n" + kKeyID + "\n" + rest,
       {kKeyID, kSecret, "b", "cn-hangzhou"}, 1, 0, 0},
      {"24 bytes with a two-byte character", kKeyID.substr(2) + accent + "\n" + rest,
       {kKeyID.substr(2) + accent, kSecret, "b", "cn-hangzhou"}, 0, 0, 0},
      {"secret of 29 and 31 asked again",
       kKeyID + "\n" + kSecret.substr(1) + "\n" + kSecret + "x\n" + rest,
       {kKeyID, kSecret, "b", "cn-hangzhou"}, 0, 2, 0},
      {"empty key id asked again", "\n" + kKeyID + "\n" + rest,
       {kKeyID, kSecret, "b", "cn-hangzhou"}, 1, 0, 0},
      {"empty location and bare scheme asked again",
       kKeyID + "\n" + kSecret + "\n\noss://\n  oss://b  \nr\n", {kKeyID, kSecret, "b", "r"}, 0, 0,
       2},
      {"upper-case scheme kept", kKeyID + "\n" + kSecret + "\nOSS://b\n\n",
       {kKeyID, kSecret, "OSS://b", "cn-hangzhou"}, 0, 0, 0},
      {"scheme removed once", kKeyID + "\n" + kSecret + "\noss://oss://b\n\n",
       {kKeyID, kSecret, "oss://b", "cn-hangzhou"}, 0, 0, 0},
      {"region prefix alone gives empty", kKeyID + "\n" + kSecret + "\nb\noss-\n",
       {kKeyID, kSecret, "b", ""}, 0, 0, 0},
      {"region without prefix taken whole", kKeyID + "\n" + kSecret + "\nb\n ap-1 x \n",
       {kKeyID, kSecret, "b", "ap-1 x"}, 0, 0, 0},
      {"upper-case region prefix kept", kKeyID + "\n" + kSecret + "\nb\nOSS-eu\n",
       {kKeyID, kSecret, "b", "OSS-eu"}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dialogue d = login("2\n" + c.input);
    expectCredentials(d.result, c.want);
    EXPECT_EQ(countOf(d.output, "Invalid AccessKeyID format. It should be 24 characters long.\n"),
              c.wantBadKey);
    // A refused value repeats its own question only, so there is one prompt more than there are
    // refusals and the earlier answers are kept.
    EXPECT_EQ(countOf(d.output, "Enter AccessKeyID:"), c.wantBadKey + 1);
    EXPECT_EQ(
        countOf(d.output, "Invalid AccessKeySecret format. It should be 30 characters long.\n"),
        c.wantBadSecret);
    EXPECT_EQ(countOf(d.output, "OSS Path cannot be empty. Please try again.\n"), c.wantEmptyPath);
    EXPECT_EQ(countOf(d.output, "Enter OSS Path"), c.wantEmptyPath + 1);
    // The accepted secret must not be repeated anywhere in the output.
    EXPECT_EQ(d.output.find(kSecret), std::string::npos);
  }
}

// The four values go into request headers and the host name, where a line
// break would start a header of the code's choosing: refused, menu again.
TEST(Login, ControlCharactersAreRefusedAndTheMenuComesBack) {
  // One byte is replaced in place, so the value passes the length check and the refusal has to
  // come from the test for control characters.
  const std::string typedKeyID = kKeyID.substr(0, 20) + "\x01" + kKeyID.substr(21);  // 24 bytes
  struct Case {
    const char* name;
    std::string firstAttempt;  // a whole attempt, from the menu answer on
    const char* wantField;
  };
  // Fields from a code are not held to 24 and 30 bytes, so short values such as "AKID" also get as
  // far as this check. The line feed after the region is still there because the parser does not
  // trim.
  const Case cases[] = {
      {"header injection in the key id",
       "1\n" + base64("AKID\r\nX-Injected: yes|" + kSecret + "|oss://bucket|oss-cn-beijing") + "\n",
       "AccessKeyID"},
      {"secret", "1\n" + base64(kKeyID + "|s\x01|bucket|cn-beijing") + "\n", "AccessKeySecret"},
      {"bucket", "1\n" + base64(kKeyID + "|" + kSecret + "|oss://b\x1b[2J/data|cn-beijing") + "\n",
       "bucket name"},
      {"line feed at the end of the region",
       "1\n" + base64(kKeyID + "|" + kSecret + "|bucket|oss-cn-beijing\n") + "\n", "region"},
      {"DEL in the region", "1\n" + base64(kKeyID + "|" + kSecret + "|bucket|cn\x7f") + "\n",
       "region"},
      {"typed key id", "2\n" + typedKeyID + "\n" + kSecret + "\nbucket\n\n", "AccessKeyID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid second attempt follows every refused one, so the dialogue has to recover and return
    // only the second set of values.
    Dialogue d = login(c.firstAttempt + "1\n" + kCode + "\n");
    expectCredentials(d.result, {kKeyID, kSecret, "bucket/data", "cn-beijing"});
    const std::string refusal = std::string("The ") + c.wantField +
                                " contains control characters (such as line breaks). Please "
                                "check it and log in again.\n";
    EXPECT_EQ(countOf(d.output, refusal), 1u) << d.output;
    EXPECT_EQ(countOf(d.output, kMenu), 2u);
    // The menu must follow the refusal directly, with no further question of the abandoned attempt
    // in between.
    EXPECT_NE(d.output.find(refusal + kMenu), std::string::npos);
  }
  // Controls after the bucket belong to the path inside it, which is sent
  // encoded; they are not refused here.
  Dialogue path = login("1\n" + base64("a|b|bucket/x\ty|r") + "\n");
  expectCredentials(path.result, {"a", "b", "bucket/x\ty", "r"});
}

TEST(Login, TextsFollowTheLanguage) {
  i18n::SetLanguage("zh");
  Dialogue d = login("x\n2\nshort\n" + kKeyID + "\n" + kSecret + "\nb\n\n");
  // Set back before the first check, since a failed ASSERT would leave the test and keep the other
  // language for those that follow.
  i18n::SetLanguage("en");
  ASSERT_TRUE(d.result.has_value());
  EXPECT_NE(d.output.find("\n请选择登录方式：\n1. 传输码登录\n2. 访问密钥登录\n请输入选项 (1-2) [1]："),
            std::string::npos);
  EXPECT_NE(d.output.find("无效选项，请重试。\n"), std::string::npos);
  EXPECT_NE(d.output.find("无效的访问密钥ID格式。应为24个字符。\n"), std::string::npos);
  // The input provokes an invalid choice and an invalid key ID, so an English message left in
  // either place would be found here.
  EXPECT_EQ(d.output.find("Invalid"), std::string::npos);
}

// Once standard input is exhausted no question can be answered: the login
// ends with "end of input" instead of asking again, unless the answers read
// so far suffice.
TEST(Login, EndOfInput) {
  struct Case {
    const char* name;
    std::string input;
    bool wantOk;
    size_t wantMenus;
  };
  // A last line without a line feed is used for the menu, the code and the location, but dropped
  // for the key ID and the secret, even at full length. The region is the one question that the
  // end of input answers, with its default.
  const Case cases[] = {
      {"nothing typed", "", false, 1},
      {"code prompt", "1\n", false, 1},
      {"bad code, then menu", "1\nnot base64\n", false, 2},
      {"invalid choice without line feed", "7", false, 2},
      {"key id prompt", "2\n", false, 1},
      {"key id without line feed is dropped", "2\n" + kKeyID, false, 1},
      {"secret prompt", "2\n" + kKeyID + "\n", false, 1},
      {"secret without line feed is dropped", "2\n" + kKeyID + "\n" + kSecret, false, 1},
      {"location prompt", "2\n" + kKeyID + "\n" + kSecret + "\n", false, 1},
      {"location bare scheme", "2\n" + kKeyID + "\n" + kSecret + "\noss://\n", false, 1},
      {"region takes its default", "2\n" + kKeyID + "\n" + kSecret + "\nb\n", true, 1},
      {"location without line feed counts", "2\n" + kKeyID + "\n" + kSecret + "\nb", true, 1},
      {"code without line feed counts", "1\n" + kCode, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dialogue d = login(c.input);
    EXPECT_EQ(d.result.has_value(), c.wantOk);
    if (!c.wantOk) {
      ASSERT_FALSE(d.result.has_value());
      EXPECT_EQ(d.result.error().message(), "end of input");
      // Running out of input must stay distinguishable from a cancellation by the user.
      EXPECT_FALSE(isCancelled(d.result.error()));
      EXPECT_TRUE(d.exhausted);
      // The prompts leave the cursor behind their text, so the output has to be closed with a line
      // feed before anything else is printed.
      EXPECT_TRUE(d.output.ends_with("\n"));
    }
    EXPECT_EQ(countOf(d.output, kMenu), c.wantMenus);
  }
}

TEST(Login, CancellationIsTestedBeforeKeyPromptsOnly) {
  // The menu answer takes bytes 0 and 1, the key ID the next 24 and its line feed one more, so the
  // secret starts at offset 27.
  const std::string keys = "2\n" + kKeyID + "\n" + kSecret + "\nb\n\n";
  struct Case {
    const char* name;
    std::string input;
    size_t cancelAtOffset;  // bytes consumed when the cancellation arrives
    bool wantCancelled;
    size_t wantSecretPrompts;
  };
  // Offset 3 falls inside the key ID, which is still read to its end; the cancellation is noticed
  // before the secret prompt. Offset 29 falls inside the secret, after the last test, so the login
  // completes. With offset 0 the context is cancelled during the menu answer, which stops the key
  // path before its first question but not the code path.
  const Case cases[] = {
      {"before the key id prompt", keys, 0, true, 0},
      {"while the key id is typed", keys, 3, true, 0},
      {"while the secret is typed", keys, 2 + kKeyID.size() + 3, false, 1},
      {"transfer code path ignores it", "1\n" + kCode + "\n", 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CancelContext ctx;
    // The callback runs on this same thread, inside a read. It refers to the context declared
    // above, which outlives the buffer.
    SteppedBuf buf(c.input, c.cancelAtOffset, [&ctx] { ctx.cancel(); });
    std::istream in(&buf);
    LineReader reader(in);
    CoutCapture capture;
    Result<OSSCredentials> got = getOSSCredentials(ctx, reader);
    std::string output = capture.text();
    // Makes sure that the offset was really reached; otherwise the rows that expect a normal login
    // would prove nothing.
    EXPECT_TRUE(ctx.cancelled());
    EXPECT_EQ(!got.has_value() && isCancelled(got.error()), c.wantCancelled);
    if (!c.wantCancelled) {
      EXPECT_TRUE(got.has_value());
    }
    EXPECT_EQ(countOf(output, "Enter AccessKeySecret:"), c.wantSecretPrompts);
  }
}

}  // namespace
}  // namespace varnok::console
