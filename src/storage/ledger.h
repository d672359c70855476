// The ledger of a download folder, as a task and a check use it: which of its
// names holds it, reading it (settling its placing lines against the files in
// place), recording as files are put in place, its rewrite, and the marks a
// check leaves. The form of its lines is in storage/ledger_format.h.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "oss/client.h"
#include "oss/file_downloader.h"
#include "storage/ledger_format.h"
#include "storage/local_path.h"

namespace varnok::platform {
class AppendFile;
class FileSystem;
}  // namespace varnok::platform

namespace varnok::storage {

// The names the ledger may have: n = 0 is ".varnok-virorivi-ledger.jsonl";
// should a listed object be stored under that name, the ledger takes the next
// ".varnok-virorivi-ledger.<n>.jsonl" that none is, up to kLedgerNames names.
inline constexpr int kLedgerNames = 8;
std::string ledgerFileName(int n);
// A ledger holds a few hundred bytes per file: this is about a million files.
// A larger file is not read (like a damaged one).
inline constexpr size_t kMaxLedgerBytes = size_t{256} << 20;

// The ledger of a folder, as a check reads it.
struct FolderLedger {
  std::string path;                  // the ledger file
  std::vector<LedgerEntry> entries;  // ResolvedLedger::entries
  std::vector<LedgerEntry> unsettled;  // ResolvedLedger::unsettled
  bool tornTail = false;             // the file ends inside a line
};
// Finds and reads the ledger of `folder`: the one with the highest number of
// kLedgerNames that holds a ledger. Kind NotFound when no name holds
// anything; otherwise the failure of the lowest name that holds something
// unreadable (not a regular file, larger than kMaxLedgerBytes, damaged).
[[nodiscard]] Result<FolderLedger> readFolderLedger(platform::FileSystem& fileSystem,
                                                    const std::string& folder);

// Appends `marks` (kind Damaged) to the ledger `ledger` was read from, in one
// write: a kill during it leaves the marks before the cut. A ledger that ends
// inside a line is written anew instead, whole (its lines in force, then the
// marks), since a line appended to a torn one would join it. The caller holds
// the folder, so that no download writes the ledger meanwhile.
[[nodiscard]] Result<void> appendDamageMarks(platform::FileSystem& fileSystem,
                                             const FolderLedger& ledger,
                                             const std::vector<LedgerEntry>& marks);

// The ledger of one download task.
// Thread safety: record() and placing() may be called from several threads at once;
// the other methods belong to the thread that made the ledger.
class Ledger {
 public:
  // Finds the ledger of `downloadDir` among the names that no listed object
  // takes (`listedPaths`: the local path of every listed object; `listed`:
  // the listing, for the ETags), reads it, and rewrites it when it holds
  // many more lines than files or a torn last line. Never fails: a ledger
  // that cannot be read or rewritten leaves the task without one (problem()).
  Ledger(platform::FileSystem& fileSystem, std::string downloadDir,
         const std::vector<oss::ObjectSummary>& listed, const std::set<std::string>& listedPaths);
  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // Why the task goes without a ledger: it is unreadable or damaged (left as
  // it is, for the user to move or mend), or every name is taken. Files are
  // then checked by their size only and nothing is recorded.
  const std::optional<Error>& problem() const { return problem_; }

  // Whether the file at `localPath`, which has the size of the object `key`,
  // is a copy of an older version of it: the ledger says this program put it
  // there from another ETag than the listing's, and the file still has the
  // size and modification time it had then (so nobody has changed it since).
  bool isStale(const std::string& key, const std::string& localPath);
  // Whether the check of the folder found the file at `localPath` damaged or
  // gone since this program put it there: it is fetched again, whatever its size.
  bool isDamaged(const std::string& localPath);
  // Whether a run of this program began to put a new version at `localPath`
  // and was stopped around the rename, and the file there is none of the
  // versions the ledger names: what it holds is unknown, so it is fetched again.
  bool isUnsettled(const std::string& localPath);

  // Notes, before the finished file of the object `key` is renamed to
  // `localPath`, the version about to be put there (a placing line). A failed
  // write stops the ledger, as in record(), which then reports it.
  void placing(const std::string& key, const std::string& localPath,
               const oss::PlacedFile& file);

  // Records that the object `key` is in place at `localPath`, as `result`
  // says, with the file's size and modification time as they are now (one
  // look at the file, outside the ledger's lock). Returns
  // the error of the first write that fails; the ledger then records nothing
  // more in this task. A file that is gone again or whose names JSON cannot
  // hold is left out silently.
  [[nodiscard]] std::optional<Error> record(const std::string& key, const std::string& localPath,
                                            const oss::DownloadResult& result);

 private:
  // Takes the entries of the ledger at path_; rewrites it when it is torn or
  // holds many more lines than files.
  void adopt(DecodedLedger decoded, const std::set<std::string>& listedPaths);
  std::optional<std::string> relativePath(const std::string& localPath) const;
  // The key of `relative` in latest_: folded to one letter case where the
  // system does not tell case apart.
  std::string identity(const std::string& relative) const;
  Result<void> openForRecording();  // requires mu_
  // Appends `line` for `entry`; a failure stops the ledger. Requires mu_.
  std::optional<Error> appendLine(const std::string& line);

  platform::FileSystem& fs_;
  const std::string downloadDir_;
  const NameRules rules_;
  std::filesystem::path base_;  // downloadDir_, normalised: what paths are relative to
  std::string path_;  // the ledger file; empty when the task goes without one
  std::optional<Error> problem_;
  std::unordered_map<std::string, std::string> listedEtags_;  // key -> ETag; empty when unneeded

  std::mutex mu_;
  std::unordered_map<std::string, LedgerEntry> latest_;  // by identity(); guarded by mu_
  std::unordered_map<std::string, LedgerEntry> unsettled_;  // by identity(); guarded by mu_
  std::unique_ptr<platform::AppendFile> file_;           // open once recording; guarded by mu_
  bool stopped_ = false;  // no ledger, or a write failed; guarded by mu_
  // The failed rewrite of the ledger when the task began, for the first
  // record() to report; guarded by mu_.
  std::optional<Error> writeError_;
};

}  // namespace varnok::storage
