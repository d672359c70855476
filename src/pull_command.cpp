#include "pull_command.h"

#include <cstdlib>
#include <ctime>
#include <expected>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "console/login.h"
#include "console/output.h"
#include "console/task_screen.h"
#include "history/history_store.h"
#include "i18n/translations.h"
#include "main_loop.h"
#include "platform/file_streams.h"
#include "platform/filesystem.h"
#include "pull_log.h"
#include "pull_report.h"
#include "storage/connection.h"
#include "storage/folder_lock.h"
#include "storage/local_path.h"

namespace varnok {
namespace {

using console::formatFileSize;
using i18n::T;

// A transfer code is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxCodeBytes = 64 * 1024;
// Entries named when --entry names none of them.
constexpr size_t kNamesShown = 50;

// Why a pull ends before its download: the status and one line.
struct Stop {
  PullStatus status;
  std::string message;
};

template <class T>
using Step = std::expected<T, Stop>;

std::unexpected<Stop> stop(PullStatus status, std::string message) {
  return std::unexpected(Stop{status, std::move(message)});
}

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The text of a code file as editors save it: UTF-8 with or without a byte
// order mark, or UTF-16LE with its mark (what Windows PowerShell 5 writes
// with `>`), which for a Base64 code is ASCII with a zero after each byte.
std::string codeText(std::string bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return bytes.substr(3);
  if (!bytes.starts_with("\xFF\xFE")) return bytes;
  std::string text;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    // A character outside ASCII is no Base64: kept as a byte the decoder refuses.
    text += bytes[i + 1] == '\0' ? bytes[i] : '\x80';
  }
  return text;
}

// Reads the code from `path` ("-": `in`). A missing or unreadable file is a
// wrong argument; a file that other users may read gets a warning.
Step<std::string> readCodeFile(const std::string& path, std::istream& in,
                               platform::FileSystem& fileSystem, LogWriter& log) {
  if (path == "-") {
    std::string bytes;
    char c = 0;
    while (bytes.size() <= kMaxCodeBytes && in.get(c)) bytes += c;
    if (bytes.size() > kMaxCodeBytes) {
      return stop(PullStatus::WrongArguments, "the standard input is too long for a code");
    }
    return codeText(std::move(bytes));
  }
  Result<std::optional<std::string>> read = fileSystem.readRegularFileCapped(path, kMaxCodeBytes);
  if (!read) {
    return stop(PullStatus::WrongArguments,
                "cannot read the code file: " + read.error().message());
  }
  if (!*read) return stop(PullStatus::WrongArguments, "no code file " + path);
  if (platform::readableByOthers(path)) {
    log.line(fmt::format("Warning: other users of this machine can read the code file {}; "
                         "make it readable by you alone (chmod 600)",
                         path));
  }
  return codeText(std::move(**read));
}

// The login's four values, from wherever the arguments and the environment
// name them.
Step<console::OSSCredentials> credentialsFor(const PullArguments& args,
                                             const PullEnvironment& env, std::istream& in,
                                             platform::FileSystem& fileSystem, LogWriter& log) {
  if (args.location) {
    if (!env.accessKeyID || !env.accessKeySecret) {
      return stop(PullStatus::WrongArguments,
                  "--location needs the access keys in VARNOK_ACCESS_KEY_ID and "
                  "VARNOK_ACCESS_KEY_SECRET");
    }
    return console::credentialsFrom(*env.accessKeyID, *env.accessKeySecret, *args.location,
                                    args.region.value_or(console::kDefaultRegion));
  }
  std::string code;
  if (args.codeFile) {
    Step<std::string> read = readCodeFile(*args.codeFile, in, fileSystem, log);
    if (!read) return std::unexpected(read.error());
    code = std::move(*read);
  } else if (env.transferCode) {
    code = *env.transferCode;
  } else {
    return stop(PullStatus::WrongArguments,
                env.accessKeyID ? "access keys need --location oss://bucket/path"
                                : "no login: give --code-file FILE, or set VARNOK_TRANSFER_CODE");
  }
  // The error names an offset or the format, never the code itself.
  Result<console::OSSCredentials> parsed = console::parseViroriviCode(trimSpace(code));
  if (!parsed) {
    return stop(PullStatus::LoginFailed,
                "the transfer code cannot be used: " + parsed.error().message());
  }
  return *parsed;
}

// The entry of the folder menu that `name` names: its name under the
// location ("name/" for a folder) or its full key as the menu shows folders.
Step<std::string> findEntry(const storage::FolderListing& listing, const std::string& location,
                            const std::string& initialPrefix, const std::string& name) {
  std::vector<std::string> names;
  for (const std::string& folder : listing.folders) {
    const std::string shown = folder.substr(std::min(initialPrefix.size(), folder.size()));
    if (name == shown || name == folder) return folder;
    names.push_back(shown);
  }
  for (const storage::ListedFile& file : listing.files) {
    if (name == file.name || name == file.key) return file.key;
    names.push_back(file.name);
  }
  std::string text = fmt::format("no entry {} under {}", name, location);
  if (names.empty()) return stop(PullStatus::LoginFailed, text + ", which is empty");
  text += "; the entries there: ";
  for (size_t i = 0; i < names.size() && i < kNamesShown; ++i) {
    text += (i == 0 ? "" : ", ") + names[i];
  }
  if (names.size() > kNamesShown) text += fmt::format(" and {} more", names.size() - kNamesShown);
  return stop(PullStatus::LoginFailed, text);
}

// The absolute download folder of --to, under the rules of the folder
// question.
Step<std::string> downloadFolder(const std::string& to, platform::FileSystem& fileSystem) {
  const storage::FolderAnswer answer = storage::cleanFolderAnswer(trimSpace(to));
  if (answer.refusal != nullptr) {
    return stop(PullStatus::WrongArguments,
                "--to names a folder this system cannot hold (a NUL or another control "
                "character, text that is not UTF-8, or on Windows one of < > \" | ? *, a "
                "colon other than after the drive letter, or a device name such as CON)");
  }
  if (answer.folder.empty()) return stop(PullStatus::WrongArguments, "--to names no folder");
  Result<std::string> absolute = storage::absoluteDownloadFolder(fileSystem, answer.folder);
  if (!absolute) {
    return stop(PullStatus::LocalFault,
                "Error getting absolute path: " + absolute.error().message());
  }
  return *absolute;
}

// Takes the folder for this run at once, never waiting for another run.
Step<std::unique_ptr<storage::FolderLock>> takeFolder(platform::FileSystem& fileSystem,
                                                      const std::string& folder, LogWriter& log) {
  Result<storage::FolderLockAttempt> attempt = storage::lockDownloadFolder(fileSystem, folder);
  if (!attempt) {
    if (!fileSystem.isDirectory(folder)) {
      return stop(PullStatus::LocalFault,
                  "the download folder cannot be made: " + attempt.error().message());
    }
    log.line(i18n::format(T("download_dir_not_locked"), {attempt.error().message()}));
    return nullptr;
  }
  if (attempt->lock) return std::move(attempt->lock);
  if (attempt->holder) {
    return stop(PullStatus::FolderInUse,
                i18n::format(T("pull_dir_in_use"), {folder, *attempt->holder}));
  }
  return stop(PullStatus::FolderInUse, i18n::format(T("pull_dir_in_use_no_pid"), {folder}));
}

// The status of a task that ran, from how it ended and what it recorded.
PullStatus statusOf(const Result<void>& done, const PullRecord& record, const PullTotals& totals,
                    std::optional<std::string>& error) {
  if (!done && isCancelled(done.error())) return PullStatus::Interrupted;
  if (!done && !record.gaveUp()) {
    error = "Download failed: " + done.error().message();
    return done.error().kind() == ErrorKind::LocalIO ? PullStatus::LocalFault
                                                     : PullStatus::LoginFailed;
  }
  if (totals.failures.empty()) {
    // Said no with nothing recorded as failed: not every file is in place.
    return done ? PullStatus::Complete : PullStatus::FilesFailed;
  }
  // A full disk or a refusing folder is the machine's to mend, not the service's.
  for (const PullFailure& failure : totals.failures) {
    if (failure.localFault()) return PullStatus::LocalFault;
  }
  return PullStatus::FilesFailed;
}

// One pull from its arguments to its end; fills `report` as it goes.
PullStatus pull(const CancelContext& ctx, const PullArguments& args, const PullEnvironment& env,
                std::istream& in, std::ostream& out, bool console,
                platform::FileSystem& fileSystem, LogWriter& log, PullReport& report) {
  auto end = [&](Stop s) {
    report.error = s.message;
    log.line("Error: " + s.message);
    return s.status;
  };
  report.entry = args.entry;
  Step<std::string> folder = downloadFolder(args.to, fileSystem);
  if (!folder) return end(folder.error());

  Step<console::OSSCredentials> credentials = credentialsFor(args, env, in, fileSystem, log);
  if (!credentials) return end(credentials.error());
  if (std::optional<std::string_view> field = console::fieldWithControlCharacter(*credentials)) {
    return end({PullStatus::LoginFailed,
                i18n::format(T("login_control_characters"), {T(*field)})});
  }
  const auto [bucket, initialPrefix] = splitOSSPath(credentials->ossPath);
  report.location = "oss://" + credentials->ossPath;
  if (bucket.empty()) return end({PullStatus::LoginFailed, "the location names no bucket"});

  log.line("Logging in to " + report.location);
  std::unique_ptr<storage::OSSDownloader> connection =
      storage::newOSSDownloader(credentials->region, credentials->accessKeyID,
                                credentials->accessKeySecret, bucket, fileSystem);
  Result<storage::FolderListing> listing = connection->listFolders(ctx, initialPrefix);
  if (ctx.cancelled()) return PullStatus::Interrupted;
  if (!listing) {
    return end({PullStatus::LoginFailed,
                "Failed to list directories: " + listing.error().message()});
  }
  std::string prefix = initialPrefix;
  if (args.entry) {
    Step<std::string> chosen = findEntry(*listing, report.location, initialPrefix, *args.entry);
    if (!chosen) return end(chosen.error());
    prefix = std::move(*chosen);
  }

  report.folder = *folder;
  Step<std::unique_ptr<storage::FolderLock>> lock = takeFolder(fileSystem, *folder, log);
  if (!lock) return end(lock.error());
  // Recorded before the download, as the dialogue does, so that a later
  // dialogue offers this folder for this entry.
  if (Result<void> saved = history::addDownloadHistory(fileSystem, prefix, *folder); !saved) {
    log.line("Warning: Failed to save download history: " + saved.error().message());
  }
  log.line(fmt::format("Downloading oss://{}/{} into {}", bucket, prefix, *folder));

  LogLines lines(log);
  console::TaskScreen screen(nullptr, out, [] { return std::chrono::steady_clock::now(); });
  PullRecord record(console ? static_cast<storage::DownloadObserver&>(screen) : lines);
  const Result<void> done = connection->downloadFiles(ctx, prefix, *folder, record);
  lock->reset();
  report.totals = record.totals();
  const PullStatus status = statusOf(done, record, report.totals, report.error);
  if (report.error) log.line("Error: " + *report.error);
  return status;
}

// The last lines: each file not in place, then the counts and the status.
void printOutcome(LogWriter& log, const PullTotals& t, PullStatus status) {
  for (const PullFailure& failure : t.failures) {
    log.line(fmt::format("Not downloaded: {}: {}{}", failure.key,
                         failure.archived()
                             ? "archived, the data's provider must restore it first: "
                             : "",
                         failure.error));
  }
  log.line(fmt::format("Pull ended with exit status {}: {} fetched ({}), {} already in place "
                       "({}), {} stale fetched again, {} left out, {} failed{}",
                       static_cast<int>(status), t.fetched.files, formatFileSize(t.fetched.bytes),
                       t.skipped.files, formatFileSize(t.skipped.bytes), t.stale.files,
                       t.leftOut.size(), t.failed.files,
                       t.archived == 0 ? "" : fmt::format(" ({} archived)", t.archived)));
}

}  // namespace

PullEnvironment pullEnvironment() {
  return {environmentValue("VARNOK_TRANSFER_CODE"), environmentValue("VARNOK_ACCESS_KEY_ID"),
          environmentValue("VARNOK_ACCESS_KEY_SECRET")};
}

PullStatus runPull(const CancelContext& ctx, const PullArguments& args,
                   const PullEnvironment& env, std::istream& in, std::ostream& out, bool console,
                   platform::FileSystem& fileSystem) {
  LogWriter log(out);
  PullReport report;
  report.version = VARNOK_VERSION;
  report.started = history::localTimestamp(std::time(nullptr));
  PullStatus status = pull(ctx, args, env, in, out, console, fileSystem, log, report);
  if (ctx.cancelled() && status != PullStatus::Complete) status = PullStatus::Interrupted;
  report.exitStatus = static_cast<int>(status);
  printOutcome(log, report.totals, status);
  if (args.report) {
    report.ended = history::localTimestamp(std::time(nullptr));
    // Reports that a killed run left unfinished would otherwise stay for good.
    fileSystem.removeStaleTempFiles(*args.report, static_cast<int64_t>(std::time(nullptr)));
    if (Result<void> written =
            fileSystem.replaceUserFileAtomic(*args.report, encodePullReport(report));
        !written) {
      log.line("Error: the report cannot be written: " + written.error().message());
      // A scheduler that reads the report would find none, or an old one.
      if (status == PullStatus::Complete) status = PullStatus::LocalFault;
    }
  }
  return status;
}

}  // namespace varnok
