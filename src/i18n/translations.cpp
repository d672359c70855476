#include "i18n/translations.h"

#include <array>
#include <mutex>
#include <shared_mutex>

namespace varnok::i18n {
namespace {

// The views point at string literals, which live as long as the program, so a row owns nothing and
// the table can be built at compile time. format() hands out arguments by position, so both texts
// of a row must use the same placeholders in the same order: "download_dir_in_use" has %s and then
// %d in either language.
struct Entry {
  std::string_view key;
  std::string_view en;
  std::string_view zh;
};

// One row per key, so that both languages always hold the same key set.
// Texts carry no trailing blank and no final line feed: the printing code
// adds the line feed where a text is printed as a line.
constexpr std::array kCatalogue = {
    Entry{"app_name", "Varnok Virorivi", "Varnok 传输工具"},
    Entry{"app_version", "v" VARNOK_VERSION, "v" VARNOK_VERSION},
    Entry{"copyright", "Copyright © 2025 %s. All rights reserved.",
          "版权所有 © 2025 %s。保留所有权利。"},
    Entry{"welcome_message", "Welcome to Varnok Virorivi! Enhance your file transfer experience!",
          "欢迎使用 Varnok 传输工具！提升您的文件传输体验！"},
    Entry{"support_contact",
          "If you have any questions, feel free to contact the support team via email: " VARNOK_SUPPORT_EMAIL,
          "如有任何问题，请随时通过邮件联系支持团队：" VARNOK_SUPPORT_EMAIL},
    Entry{"login_method", "Please select login method:", "请选择登录方式："},
    Entry{"virorivi_code_login", "ViroriviCode Login", "传输码登录"},
    Entry{"access_key_login", "AccessKey Login", "访问密钥登录"},
    Entry{"enter_choice", "Enter your choice (1-2) [1]:", "请输入选项 (1-2) [1]："},
    Entry{"enter_virorivi_code", "Enter ViroriviCode:", "请输入传输码："},
    Entry{"enter_access_key", "Enter AccessKeyID:", "请输入访问密钥ID："},
    Entry{"enter_access_secret", "Enter AccessKeySecret:", "请输入访问密钥密码："},
    Entry{"enter_oss_path", "Enter OSS Path (e.g., oss://bucket/path):",
          "请输入OSS路径 (例如：oss://bucket/path)："},
    Entry{"enter_region", "Enter Region (press Enter for default 'oss-cn-hangzhou'):",
          "请输入区域 (按Enter使用默认值'oss-cn-hangzhou')："},
    Entry{"invalid_choice", "Invalid choice. Please try again.", "无效选项，请重试。"},
    Entry{"invalid_access_key", "Invalid AccessKeyID format. It should be 24 characters long.",
          "无效的访问密钥ID格式。应为24个字符。"},
    Entry{"invalid_access_secret",
          "Invalid AccessKeySecret format. It should be 30 characters long.",
          "无效的访问密钥密码格式。应为30个字符。"},
    Entry{"empty_path", "OSS Path cannot be empty. Please try again.", "OSS路径不能为空，请重试。"},
    Entry{"downloading", "Downloading...Please wait...", "正在下载...请稍候..."},
    Entry{"history_found", "Found download history:\nSource path: %s\nLocal path: %s",
          "发现下载历史记录：\n源路径：%s\n本地路径：%s"},
    Entry{"use_history", "Do you want to use this path to continue downloading? (y/n) [y]:",
          "是否使用此路径继续下载？(y/n) [y]："},
    Entry{"enter_download_dir",
          "Enter download directory (press Enter to use default './downloads'):",
          "请输入下载目录 (按Enter使用默认值'./downloads')："},
    Entry{"post_download_options",
          "Please select an option:\n1. Exit\n2. Download another folder\n3. Login with different "
          "account",
          "请选择操作：\n1. 退出\n2. 下载其他文件夹\n3. 使用其他账号登录"},
    Entry{"enter_option", "Enter your choice (1-3):", "请输入选项 (1-3)："},
    Entry{"invalid_option", "Invalid option. Please enter 1-3", "无效选项，请输入1-3"},
    Entry{"chinese_option", "1. Chinese (中文)", "1. 中文"},
    Entry{"english_option", "2. English", "2. English (英文)"},
    Entry{"enter_language_choice", "Enter your choice (1-2) [2]:", "请输入选项 (1-2) [2]："},
    Entry{"available_folders", "The following folders and files are available in your account:",
          "您的账户中有以下文件夹和文件："},
    Entry{"enter_folder_number",
          "Enter folder number (1 or 2..) or press Enter for all folders:",
          "请输入文件夹编号 (1 或 2..) 或按Enter下载所有文件夹："},
    Entry{"empty_account",
          "Error: Empty account directory detected (expired). Please contact your Project Manager.",
          "错误：检测到空账户目录（已过期）。请联系您的项目经理。"},
    Entry{"folder_format", "[%d] 📁 %s", "[%d] 📁 %s"},
    Entry{"file_format", "[%d] 📄 %s (%s)", "[%d] 📄 %s (%s)"},
    Entry{"files_downloaded_to", "Files downloaded to", "文件已下载到"},
    Entry{"language_selection", "Please select language / 请选择语言:",
          "请选择语言 / Please select language:"},
    Entry{"answer_too_long",
          "The answer is longer than %d bytes and was ignored. Please enter it again:",
          "输入内容超过 %d 字节，已忽略。请重新输入："},
    Entry{"login_control_characters",
          "The %s contains control characters (such as line breaks). Please check it and log in "
          "again.",
          "%s 包含控制字符（如换行符）。请检查后重新登录。"},
    Entry{"field_access_key_id", "AccessKeyID", "访问密钥ID"},
    Entry{"field_access_key_secret", "AccessKeySecret", "访问密钥密码"},
    Entry{"field_bucket", "bucket name", "存储桶名称"},
    Entry{"field_region", "region", "区域"},
    Entry{"download_dir_has_nul",
          "The download directory contains a NUL character, which no folder name can hold. "
          "Please enter it again.",
          "下载目录包含 NUL 字符，文件夹名称不能包含该字符。请重新输入。"},
    Entry{"download_dir_not_utf8",
          "The download directory is not valid UTF-8 text. Please enter it again.",
          "下载目录不是有效的 UTF-8 文本。请重新输入。"},
    Entry{"download_dir_control_character",
          "The download directory contains a control character (such as an arrow key or "
          "Backspace that was typed into it). Please enter it again.",
          "下载目录包含控制字符（例如被输入进去的方向键或退格键）。请重新输入。"},
    Entry{"download_dir_windows_character",
          "The download directory contains a character that Windows does not allow in a folder "
          "name (< > \" | ? * or a colon other than after the drive letter). Please enter it "
          "again.",
          "下载目录包含 Windows 不允许用于文件夹名称的字符（< > \" | ? * 或不在盘符之后的冒号）。"
          "请重新输入。"},
    Entry{"download_dir_device_name",
          "The download directory contains a name that Windows keeps for a device (CON, PRN, "
          "AUX, NUL, COM1 to COM9, LPT1 to LPT9, also with an extension). Please enter it again.",
          "下载目录包含 Windows 保留给设备的名称（CON、PRN、AUX、NUL、COM1 至 COM9、LPT1 至 LPT9，"
          "带扩展名也算）。请重新输入。"},
    Entry{"download_dir_in_use",
          "The download directory %s is in use by another run of this program (process %d). "
          "Please enter another directory, or wait until that run has finished and enter this "
          "one again.",
          "下载目录 %s 正被本程序的另一个运行实例使用（进程 %d）。请输入其他目录，或等该实例结束后"
          "再次输入此目录。"},
    Entry{"download_dir_in_use_no_pid",
          "The download directory %s is in use by another run of this program. Please enter "
          "another directory, or wait until that run has finished and enter this one again.",
          "下载目录 %s 正被本程序的另一个运行实例使用。请输入其他目录，或等该实例结束后再次输入此"
          "目录。"},
    Entry{"download_dir_not_locked",
          "Warning: The download directory cannot be locked against another run of this "
          "program: %s",
          "警告：无法锁定下载目录，不能阻止本程序的其他运行实例同时使用：%s"},
    Entry{"stale_file_fetched_again",
          "Replaced on the service since it was downloaded, fetching it again: %s",
          "服务端上的文件在下载后已被替换，将重新下载：%s"},
    Entry{"ledger_not_used",
          "Warning: the download ledger is not used (%s). Files are checked by their size only, "
          "and this download is not recorded",
          "警告：未使用下载清单（%s）。仅按大小检查文件，本次下载也不会记入清单"},
    Entry{"ledger_not_written",
          "Warning: the download ledger could not be written (%s). Files downloaded from now on "
          "are not recorded",
          "警告：无法写入下载清单（%s）。此后下载的文件不会记入清单"},
    Entry{"archived_files_pending",
          "Archived: %d of the files to download are in an archive storage class and cannot be "
          "downloaded until the data's provider restores them; each is tried once and named at "
          "the end while it is not restored",
          "已归档：待下载文件中有 %d 个处于归档存储类型，需由数据提供方解冻（恢复）后才能下载；"
          "每个文件只尝试一次，尚未解冻的将在最后列出"},
    Entry{"archived_file_failed",
          "%s is archived: the data's provider must restore it before it can be downloaded",
          "%s 已归档：需由数据提供方解冻（恢复）后才能下载"},
    Entry{"press_enter_to_close", "Press Enter to close this window.", "按 Enter 键关闭此窗口。"},
    Entry{"pull_dir_in_use",
          "The download directory %s is in use by another run of this program (process %d); "
          "this pull ends without downloading.",
          "下载目录 %s 正被本程序的另一个运行实例使用（进程 %d）；本次拉取不下载即结束。"},
    Entry{"pull_dir_in_use_no_pid",
          "The download directory %s is in use by another run of this program; this pull ends "
          "without downloading.",
          "下载目录 %s 正被本程序的另一个运行实例使用；本次拉取不下载即结束。"},
};

// The current language code. Function-local so that it is ready for lookups
// made during the start-up of other translation units.
struct LanguageState {
  // Held shared by T(), so lookups on several threads do not block one another, and held
  // exclusively by SetLanguage() while the string is replaced.
  std::shared_mutex mutex;
  std::string code = "en";  // guarded by mutex
};

// The language initialises the static once, even when several threads make the first call
// together. A reference is returned because the mutex cannot be copied and callers must all lock
// the same one.
LanguageState& languageState() {
  static LanguageState state;
  return state;
}

// Scans the rows in order, so if a key were entered twice the first row would win and the second
// would never be shown. It needs no lock because the table is constant, and the returned pointer
// stays valid for the whole run.
const Entry* findEntry(std::string_view key) {
  for (const Entry& entry : kCatalogue) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

// A number is written in plain decimal, with no padding or grouping. The else branch relies on the
// argument holding an int64_t whenever it is not a text; a further alternative in FormatArg would
// make std::get throw here.
void appendArg(std::string& out, const FormatArg& arg) {
  if (const auto* text = std::get_if<std::string_view>(&arg)) {
    out += *text;
  } else {
    out += std::to_string(std::get<int64_t>(arg));
  }
}

}  // namespace

// Returns a copy the caller owns, so a later change of language does not alter a text already
// fetched.
std::string T(std::string_view key) {
  LanguageState& state = languageState();
  std::shared_lock lock(state.mutex);
  const Entry* entry = findEntry(key);
  // An unknown key gives an empty text rather than an error, so a mistyped key shows up only as
  // missing output.
  if (entry == nullptr) return std::string();
  // Only the exact code "zh" selects Chinese; "ZH", "zh-CN" or an empty code falls back to
  // English. The code is compared while the lock is held, since SetLanguage() may be replacing the
  // string on another thread.
  return std::string(state.code == "zh" ? entry->zh : entry->en);
}

// Accepts any code without checking it. The change applies to lookups that take the lock
// afterwards.
void SetLanguage(std::string code) {
  LanguageState& state = languageState();
  std::unique_lock lock(state.mutex);
  state.code = std::move(code);
}

// Lists the keys in table order, not sorted, and as copies. The table never changes, so the
// language lock is not taken.
std::vector<std::string> keys() {
  std::vector<std::string> result;
  result.reserve(kCatalogue.size());
  for (const Entry& entry : kCatalogue) result.emplace_back(entry.key);
  return result;
}

// Makes one pass from left to right, and inserted arguments are not scanned again: "[%d] %s" with
// 3 and "a%s" gives "[3] a%s". Arguments left over at the end are ignored. Text arguments are
// views, so what they point at must stay alive until the call returns.
std::string format(std::string_view text, std::initializer_list<FormatArg> args) {
  std::string out;
  // The extra 32 bytes are only a guess at the room the arguments need; the string grows if they
  // take more.
  out.reserve(text.size() + 32);
  auto next = args.begin();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A "%" that ends the text has no verb after it and is copied as it is; this test also keeps
    // the read of text[i + 1] in range. Going byte by byte is fine for the Chinese texts, because
    // the bytes of a multi-byte UTF-8 character are all 0x80 or above and cannot be mistaken for
    // "%".
    if (c != '%' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    char verb = text[i + 1];
    switch (verb) {
      case '%':
        out += '%';
        // Steps over the second "%", which would otherwise open a placeholder of its own: "%%d"
        // must give "%d" and use no argument.
        ++i;
        break;
      case 's':
      case 'd':
        // A mismatched kind (a number for %s, a text for %d) is printed as
        // its plain text: the reader is better served than by a marker.
        if (next == args.end()) {
          // Too few arguments leave a visible marker instead of reading past the end of the list:
          // "%s (%d)" with only "a" gives "a (%!d(MISSING))".
          out += verb == 's' ? "%!s(MISSING)" : "%!d(MISSING)";
        } else {
          appendArg(out, *next++);
        }
        // Skips the verb letter in both cases, argument or marker; the loop's own step then moves
        // on to the text after it.
        ++i;
        break;
      default:
        // The index is not advanced here, so the next round copies the letter as ordinary text and
        // no argument is used: "5%x" stays "5%x".
        out += c;  // an unknown verb stays as it is, including its letter
        break;
    }
  }
  return out;
}

}  // namespace varnok::i18n
