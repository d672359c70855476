// Which listed objects a download task takes, where each one is stored, and
// which temporary file it is written through, so that no file of the user is
// ever used as one of the task's work files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "oss/client.h"
#include "storage/download_observer.h"
#include "storage/file_info.h"
#include "storage/local_path.h"

namespace varnok::platform {
class FileSystem;
}

namespace varnok::storage {

// A set of local paths compared the way the file system compares names:
// byte for byte under NameRules::Posix, without regard to letter case
// (foldNameCase) under NameRules::Windows, where "Report.csv" and
// "report.CSV" name one file. Not thread-safe.
class LocalNames {
 public:
  explicit LocalNames(NameRules rules = hostNameRules()) : rules_(rules) {}

  // Adds `path`; false when it, or a path the system takes for it, was added
  // before.
  bool add(std::string_view path);
  bool contains(std::string_view path) const;

 private:
  std::string key(std::string_view path) const;

  NameRules rules_;
  std::unordered_set<std::string> keys_;
};

// One object of the task and the file it becomes.
struct PlannedFile {
  FileInfo info;
  std::string localPath;
};

struct FilePlan {
  std::vector<PlannedFile> files;    // in listing order
  // The keys left out, in listing order, and why.
  std::vector<std::pair<std::string, LeftOut>> leftOut;
  // The keys stored under another name than their own, in listing order,
  // each with its local path.
  std::vector<std::pair<std::string, std::string>> renamed;
  // The local paths of `files`, for workPathFor.
  LocalNames localPaths;
};

// The objects of a listing under `prefix` that the task downloads into
// `downloadDir`: folder markers are dropped, keys that cannot be stored safely
// (localPathFor) and keys coming to the local path of an earlier key are left
// out (FilePlan::leftOut). When `prefix` is itself the key of a listed object (the
// user picked a file entry), only that object is taken: its name-siblings
// ("a.txt.bak", "a.txt.d/in") are other files the user did not choose.
// Under NameRules::Windows keys are renamed as localPathFor says
// (FilePlan::renamed), and local paths that differ only in letter case count
// as the same path (LocalNames): the first key keeps it.
FilePlan planFiles(const std::string& downloadDir, const std::string& prefix,
                   const std::vector<oss::ObjectSummary>& objects,
                   NameRules rules = hostNameRules());

// Leaves out (FilePlan::leftOut) the files of `plan` whose local path goes
// through an entry that already stands in `downloadDir` under another long
// name: Windows gives most names a second, short one ("REPORT~1.CSV" for
// "REPORT-FINAL.CSV"), so a key can name an existing file or folder by it
// (FileSystem::entryName tells). The task's checkpoint folder named so is
// that folder (LeftOut::UnsafePath), anything else another entry
// (LeftOut::ShortNameOfAnother), the task's ledger included. Only elements of
// the form of a short name are looked up, each once.
void leaveOutShortNameAliases(platform::FileSystem& fileSystem, const std::string& downloadDir,
                              FilePlan& plan, NameRules rules = hostNameRules());

// Tells `observer` of every left-out and renamed key of `plan`, in that order.
void reportPlanNotices(const FilePlan& plan, DownloadObserver& observer);

// The temporary file for `localPath`: "<localPath>.temp" unless a listed
// object is stored there or at its record (`reserved` holds the local paths
// of every listed object, compared as the file system compares names); then
// "<localPath>.<n>.temp" with the smallest n from 1 for which neither is
// taken. Whatever else stands at the chosen path is the program's own
// leftover and may be replaced.
std::string workPathFor(const std::string& localPath, const LocalNames& reserved);

// Why no file can ever be stored at `localPath` through `workPath`, or nullopt:
// a folder stands at the local path, or the system cannot name either path.
// Kind LocalIO; the text names the path. Such a file fails at once, without a
// request.
std::optional<Error> unstorableReason(platform::FileSystem& fileSystem,
                                      const std::string& localPath, const std::string& workPath);

}  // namespace varnok::storage
