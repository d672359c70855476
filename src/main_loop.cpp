#include "main_loop.h"

#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "console/folder_menu.h"
#include "console/line_reader.h"
#include "console/login.h"
#include "console/output.h"
#include "console/task_screen.h"
#include "history/history_store.h"
#include "i18n/translations.h"
#include "platform/filesystem.h"
#include "storage/connection.h"
#include "storage/local_path.h"
#include "storage/folder_lock.h"

namespace varnok {
namespace {

using i18n::T;

// How one login's inner loop ended.
enum class LoginEnd {
  Exit,        // the user chose to exit
  Relogin,     // another account, or a failure that leads back to the login
  EndOfInput,  // the input ended where taking a default would go against the user
};

// True when an empty answer came from the end of input right after an
// invalid answer to the same question: its default would not be what the
// user was trying to give. Ends the prompt's line in that case.
bool inputEndedAfterInvalid(const console::Line& answer, bool afterInvalid) {
  if (!afterInvalid || answer.ok) return false;
  std::cout << "\n";
  return true;
}

// Asks which entry to download. Returns the chosen prefix, or nullopt when the
// answer was not a valid entry number (the caller lists again). Fails with the
// end-of-input error when the input ends with an invalid answer or right after
// one (`afterInvalid`): the empty answer's default, everything, is then not
// what the user was trying to choose.
Result<std::optional<std::string>> choosePrefix(console::LineReader& reader,
                                                const std::vector<std::string>& folders,
                                                const std::string& initialPrefix,
                                                bool afterInvalid) {
  if (folders.empty()) return initialPrefix;
  std::cout << "\n" << T("enter_folder_number") << std::flush;
  console::Line answer = reader.readLine();
  if (answer.text.empty()) {
    if (inputEndedAfterInvalid(answer, afterInvalid)) return fail(console::endOfInputError());
    return initialPrefix;
  }
  std::optional<int64_t> index = parseInt64(answer.text);
  if (!index || *index < 1 || *index > static_cast<int64_t>(folders.size())) {
    std::cout << T("invalid_option") << "\n";
    if (!answer.ok) return fail(console::endOfInputError());
    return std::optional<std::string>();
  }
  return folders[static_cast<size_t>(*index - 1)];
}

// Settles the download folder: the remembered one when the user takes it, else
// the typed one, else "downloads". A typed folder no path can hold is refused
// and asked again; the end of input there, or right after it, fails with the
// end-of-input error. `afterRefusal`: the folder given before was refused (in
// use by another run): no remembered folder is offered, and the end of input
// fails at once.
Result<std::string> chooseDownloadDir(console::LineReader& reader,
                                      platform::FileSystem& fileSystem, const std::string& prefix,
                                      bool afterRefusal = false) {
  auto [lastLocalPath, exists] = history::getLocalPathForSource(fileSystem, prefix);
  if (exists && !afterRefusal && storage::downloadFolderRefusal(lastLocalPath) == nullptr) {
    std::cout << "\n" << i18n::format(T("history_found"), {prefix, lastLocalPath}) << "\n";
    std::cout << T("use_history") << std::flush;
    std::string answer = trimSpace(toLowerAscii(reader.readLine().text));
    if (answer.empty() || answer == "y") return lastLocalPath;
  }
  for (bool afterInvalid = afterRefusal;; afterInvalid = true) {
    std::cout << "\n" << T("enter_download_dir") << std::flush;
    console::Line answer = reader.readLine();
    storage::FolderAnswer typed = storage::cleanFolderAnswer(answer.text);
    if (typed.folder.empty() && typed.refusal == nullptr) {
      if (inputEndedAfterInvalid(answer, afterInvalid)) return fail(console::endOfInputError());
      return std::string("downloads");
    }
    if (typed.refusal == nullptr) return typed.folder;
    std::cout << T(typed.refusal) << "\n";
    if (!answer.ok) return fail(console::endOfInputError());
  }
}

// Takes `downloadDir` for this run, for the whole task and its reruns: two
// runs in one folder would remove each other's partial files. False when
// another run has it: says so, naming the folder and that run's process where
// known, and the caller asks for another folder (waiting could take hours;
// the user can enter the same folder again once the other run is done). A
// folder that cannot be locked at all is used without a lock: one that cannot
// be made is left to the task to report, others (a file system without
// locks) get a warning first.
bool takeDownloadFolder(platform::FileSystem& fileSystem, const std::string& downloadDir,
                        std::unique_ptr<storage::FolderLock>& lock) {
  Result<storage::FolderLockAttempt> attempt =
      storage::lockDownloadFolder(fileSystem, downloadDir);
  if (!attempt) {
    if (fileSystem.isDirectory(downloadDir)) {
      std::cout << i18n::format(T("download_dir_not_locked"), {attempt.error().message()})
                << "\n";
    }
    return true;
  }
  if (attempt->lock) {
    lock = std::move(attempt->lock);
    return true;
  }
  if (attempt->holder) {
    std::cout << i18n::format(T("download_dir_in_use"), {downloadDir, *attempt->holder}) << "\n";
  } else {
    std::cout << i18n::format(T("download_dir_in_use_no_pid"), {downloadDir}) << "\n";
  }
  return false;
}

// One login's inner loop. The connection's file system also holds the
// history and the folder's lock.
LoginEnd runLogin(const CancelContext& ctx, console::LineReader& reader,
                  storage::OSSDownloader& connection, const std::string& initialPrefix) {
  platform::FileSystem& fileSystem = connection.fileSystem;
  bool afterInvalid = false;  // the last folder-number answer was invalid
  for (;;) {
    Result<storage::FolderListing> listing = connection.listFolders(ctx, initialPrefix);
    if (!listing) {
      std::cout << "\nFailed to list directories: " << listing.error().message() << "\n";
      return LoginEnd::Relogin;
    }
    console::clearScreen();
    std::cout << console::folderMenu(*listing) << std::flush;
    Result<std::optional<std::string>> prefix =
        choosePrefix(reader, listing->entries(), initialPrefix, afterInvalid);
    if (!prefix) return LoginEnd::EndOfInput;
    afterInvalid = !prefix->has_value();
    if (afterInvalid) continue;

    Result<std::string> downloadDir = chooseDownloadDir(reader, fileSystem, **prefix);
    if (!downloadDir) return LoginEnd::EndOfInput;
    // The folder is made absolute once, as chosen: the lock, the history and
    // every path of the task are built from that one form.
    Result<std::string> absolutePath = storage::absoluteDownloadFolder(fileSystem, *downloadDir);
    std::unique_ptr<storage::FolderLock> folderLock;  // released once the task has ended
    while (absolutePath && !takeDownloadFolder(fileSystem, *absolutePath, folderLock)) {
      downloadDir = chooseDownloadDir(reader, fileSystem, **prefix, true);
      if (!downloadDir) return LoginEnd::EndOfInput;
      absolutePath = storage::absoluteDownloadFolder(fileSystem, *downloadDir);
    }
    console::clearScreen();
    std::cout << T("downloading") << "\n";

    if (!absolutePath) {
      std::cout << "Error getting absolute path: " << absolutePath.error().message() << "\n";
      return LoginEnd::Relogin;
    }
    // Recorded before the download, so the entry stays when the download fails.
    if (Result<void> saved = history::addDownloadHistory(fileSystem, **prefix, *absolutePath);
        !saved) {
      std::cout << "Warning: Failed to save download history: " << saved.error().message()
                << "\n";
    }
    console::TaskScreen screen(&reader);
    Result<void> done = connection.downloadFiles(ctx, **prefix, *absolutePath, screen);
    folderLock.reset();
    if (!done) {
      std::cout << "Download failed: " << done.error().message() << "\n";
      return LoginEnd::Relogin;
    }
    const PostDownloadChoice next = handlePostDownload(reader, *absolutePath);
    if (!next.continueDownload) return LoginEnd::Exit;
    if (next.relogin) return LoginEnd::Relogin;
    console::clearScreen();
    afterInvalid = false;
  }
}

}  // namespace

OSSLocation splitOSSPath(const std::string& ossPath) {
  const size_t slash = ossPath.find('/');
  return {ossPath.substr(0, slash), slash == std::string::npos ? "" : ossPath.substr(slash + 1)};
}

PostDownloadChoice handlePostDownload(console::LineReader& reader,
                                      const std::string& absolutePath) {
  for (;;) {
    std::cout << "\n" << T("files_downloaded_to") << ": " << absolutePath << "\n";
    std::cout << "\n" << T("post_download_options") << "\n";
    std::cout << T("enter_option") << std::flush;
    console::Line answer = reader.readLine();
    if (answer.text == "1") return {.continueDownload = false, .relogin = false};
    if (answer.text == "2") return {.continueDownload = true, .relogin = false};
    if (answer.text == "3") return {.continueDownload = true, .relogin = true};
    // With the input exhausted nobody can answer any more: end as "1" does,
    // so that a scripted download ends cleanly instead of asking forever.
    if (reader.exhausted()) {
      std::cout << "\n";
      return {.continueDownload = false, .relogin = false};
    }
    std::cout << T("invalid_option") << "\n";
  }
}

Result<void> run(const CancelContext& ctx, console::LineReader& reader) {
  // The history, the folder locks and the tasks go through the one file
  // system the dialogue picks.
  platform::FileSystem& fileSystem = platform::defaultFileSystem();
  for (;;) {
    console::printBanner();
    Result<console::OSSCredentials> credentials = console::getOSSCredentials(ctx, reader);
    if (!credentials) {
      if (isCancelled(credentials.error())) return fail(credentials.error());
      // A failed login starts the next pass, unless the input is gone: then no
      // pass can ever succeed.
      if (reader.exhausted()) return fail(console::endOfInputError());
      continue;
    }
    std::cout << "Logging in...\n";

    auto [bucket, initialPrefix] = splitOSSPath(credentials->ossPath);

    std::unique_ptr<storage::OSSDownloader> connection = storage::newOSSDownloader(
        credentials->region, credentials->accessKeyID, credentials->accessKeySecret, bucket,
        fileSystem);
    switch (runLogin(ctx, reader, *connection, initialPrefix)) {
      case LoginEnd::Exit: return {};
      case LoginEnd::EndOfInput: return fail(console::endOfInputError());
      case LoginEnd::Relogin: break;
    }

    if (ctx.cancelled()) return fail(ctx.error());
  }
}

}  // namespace varnok
