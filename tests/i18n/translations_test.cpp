#include "i18n/translations.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <string>

namespace varnok::i18n {
namespace {

// Restores English after each test: the language is process-wide.
class TranslationsTest : public ::testing::Test {
 protected:
  // Also runs when an ASSERT has left the test body early, so a failure under Chinese doesn't
  // spread to the next test.
  void TearDown() override { SetLanguage("en"); }
};

// Calls no SetLanguage, so it reads the language the process starts in. For that it has to run
// before the other tests, since TearDown leaves English behind as well.
TEST_F(TranslationsTest, EnglishIsTheStartingLanguage) {
  EXPECT_EQ(T("app_name"), "Varnok Virorivi");
}

TEST_F(TranslationsTest, OnlyExactlyZhSelectsChinese) {
  struct Case {
    const char* code;
    const char* wantAppName;
  };
  const Case cases[] = {
      {"zh", "Varnok 传输工具"},   {"en", "Varnok Virorivi"}, {"ZH", "Varnok Virorivi"},
      {"zh-CN", "Varnok Virorivi"}, {"", "Varnok Virorivi"},   {" zh", "Varnok Virorivi"},
      {"fr", "Varnok Virorivi"},
  };
  for (const Case& c : cases) {
    // The quotes make the empty code and the leading blank of " zh" visible in a failure message.
    SCOPED_TRACE(std::string("code=\"") + c.code + "\"");
    SetLanguage(c.code);
    EXPECT_EQ(T("app_name"), c.wantAppName);
  }
}

TEST_F(TranslationsTest, TextsThatMatterByteForByte) {
  struct Case {
    const char* lang;
    const char* key;
    const char* want;
  };
  // VARNOK_VERSION has to be a string literal, because it is joined to "v" at compile time. The
  // last rows fix that an unknown key gives an empty text, not the key itself.
  const Case cases[] = {
      {"zh", "enter_choice", "请输入选项 (1-2) [1]："},
      {"en", "enter_choice", "Enter your choice (1-2) [1]:"},
      {"en", "app_version", "v" VARNOK_VERSION},
      {"zh", "app_version", "v" VARNOK_VERSION},
      {"en", "post_download_options",
       "Please select an option:\n1. Exit\n2. Download another folder\n3. Login with different "
       "account"},
      {"zh", "post_download_options", "请选择操作：\n1. 退出\n2. 下载其他文件夹\n3. 使用其他账号登录"},
      {"en", "history_found", "Found download history:\nSource path: %s\nLocal path: %s"},
      {"zh", "file_format", "[%d] 📄 %s (%s)"},
      {"zh", "empty_account", "错误：检测到空账户目录（已过期）。请联系您的项目经理。"},
      {"en", "language_selection", "Please select language / 请选择语言:"},
      {"zh", "login_control_characters", "%s 包含控制字符（如换行符）。请检查后重新登录。"},
      {"zh", "field_bucket", "存储桶名称"},
      {"zh", "download_dir_has_nul", "下载目录包含 NUL 字符，文件夹名称不能包含该字符。请重新输入。"},
      {"zh", "download_dir_not_utf8", "下载目录不是有效的 UTF-8 文本。请重新输入。"},
      {"en", "no_such_key", ""},
      {"zh", "no_such_key", ""},
      {"en", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + "/" + c.key);
    SetLanguage(c.lang);
    EXPECT_EQ(T(c.key), c.want);
  }
}

// The address is a build setting, so only its place and shape are checked.
TEST_F(TranslationsTest, SupportContactEndsWithTheAddress) {
  const std::pair<const char*, std::string> cases[] = {
      {"en", "If you have any questions, feel free to contact the support team via email: "},
      {"zh", "如有任何问题，请随时通过邮件联系支持团队："},
  };
  for (const auto& [lang, lead] : cases) {
    SCOPED_TRACE(lang);
    SetLanguage(lang);
    const std::string text = T("support_contact");
    // Has to stop the test on a mismatch: if the text were shorter than lead, the substr below
    // would throw.
    ASSERT_EQ(text.substr(0, lead.size()), lead);
    const std::string address = text.substr(lead.size());
    EXPECT_NE(address.find('@'), std::string::npos);
    EXPECT_EQ(address.find(' '), std::string::npos);
  }
}

TEST_F(TranslationsTest, CatalogueIsCompleteAndClean) {
  const std::set<std::string> formatKeys = {"copyright",   "history_found",   "folder_format",
                                            "file_format", "answer_too_long",
                                            "login_control_characters", "download_dir_in_use",
                                            "download_dir_in_use_no_pid",
                                            "download_dir_not_locked", "stale_file_fetched_again",
                                            "ledger_not_used", "ledger_not_written",
                                            "archived_files_pending", "archived_file_failed",
                                            "pull_dir_in_use", "pull_dir_in_use_no_pid"};
  const std::vector<std::string> all = keys();
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size()) << "duplicate key";
  EXPECT_EQ(all.size(), 57u);
  for (const char* lang : {"en", "zh"}) {
    SetLanguage(lang);
    for (const std::string& key : all) {
      SCOPED_TRACE(std::string(lang) + "/" + key);
      const std::string text = T(key);
      ASSERT_FALSE(text.empty());
      EXPECT_NE(text.back(), ' ');
      EXPECT_NE(text.back(), '\n');
      EXPECT_EQ(text.find('%') != std::string::npos, formatKeys.count(key) == 1);
    }
    const std::string copyright = T("copyright");
    EXPECT_NE(copyright.find("2025"), std::string::npos);
    const size_t first = copyright.find("%s");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(copyright.find('%', first + 1), std::string::npos) << "exactly one placeholder";
  }
}

// Prompts are printed without a line feed and the answer is typed right
// behind the colon: ASCII in English, full-width in Chinese, no blank after it.
TEST_F(TranslationsTest, PromptsEndWithTheirLanguagesColon) {
  const char* prompts[] = {"enter_choice",      "enter_virorivi_code", "enter_access_key",
                           "enter_access_secret", "enter_oss_path",    "enter_region",
                           "use_history",       "enter_download_dir",  "enter_option",
                           "enter_language_choice", "enter_folder_number", "answer_too_long"};
  const std::pair<const char*, std::string> colons[] = {{"en", ":"}, {"zh", "："}};
  for (const auto& [lang, colon] : colons) {
    SetLanguage(lang);
    for (const char* key : prompts) {
      SCOPED_TRACE(std::string(lang) + "/" + key);
      const std::string text = T(key);
      // Compares bytes, so the full-width colon can't pass for the ASCII one, and a blank behind
      // the colon fails.
      EXPECT_TRUE(text.ends_with(colon)) << text;
      EXPECT_EQ(text.find('\n'), std::string::npos);
    }
  }
}

TEST(Format, FillsPlaceholdersSafely) {
  struct Case {
    const char* name;
    std::string text;
    // The list doesn't own its elements. They live as long as the cases array, so a Case copied
    // out of this test would be left with a dangling list.
    std::initializer_list<FormatArg> args;
    std::string want;
  };
  // Arguments are used up from left to right, and only by known verbs: in "%x %s %v" the %x stays
  // as it is and "y" goes to %s. Inserted text isn't scanned again, so an argument "%s %d %%"
  // comes out unchanged. INT64_MIN is included because negating it to print the digits would
  // overflow.
  const Case cases[] = {
      {"in order", "[%d] %s (%s)", {int64_t{3}, "a", "1.00 KB"}, "[3] a (1.00 KB)"},
      {"percent escape", "100%% of %s", {"x"}, "100% of x"},
      {"missing text", "a %s b %s", {"1"}, "a 1 b %!s(MISSING)"},
      {"missing number", "[%d]", {}, "[%!d(MISSING)]"},
      {"argument with verbs", "<%s>", {"%s %d %%"}, "<%s %d %%>"},
      {"unknown verb", "%x %s %v", {"y"}, "%x y %v"},
      {"trailing percent", "50%", {}, "50%"},
      {"number for text", "%s", {int64_t{-12}}, "-12"},
      {"text for number", "%d", {"seven"}, "seven"},
      {"extra arguments ignored", "plain", {"x", int64_t{1}}, "plain"},
      {"multibyte around", "📁 %s：", {"文件"}, "📁 文件："},
      {"int64 extremes", "%d %d", {INT64_MAX, INT64_MIN},
       "9223372036854775807 -9223372036854775808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format(c.text, c.args), c.want);
  }
}

}  // namespace
}  // namespace varnok::i18n
