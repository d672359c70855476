// The ledger of a download folder: one line for every file this program put in
// place there, so that a later task can tell a copy that the service has since
// replaced, and a later check can tell a missing or damaged file, without the
// network.
//
// The ledger is a hidden file at the folder's root, ".varnok-virorivi-ledger.jsonl"
// (JSON Lines, UTF-8): a header line {"varnok_virorivi_ledger":1}, then one
// object per line, appended as files are put in place:
//   {"key":"data/a.csv","path":"a.csv","size":14,"etag":"\"5B3C...\"",
//    "crc64":"1234567890","mtime":"2025-03-01T01:30:05.123456789Z",
//    "downloaded":"2025-03-01T01:30:05Z"}
// "path" is relative to the folder with "/" between its parts; "crc64" is the
// decimal CRC-64 (ECMA-182) of the file's bytes, as a string, since many JSON
// readers keep numbers as doubles; "mtime" is the file's modification time
// right after it was put in place, "downloaded" the time of the download, both
// UTC. A later line for the same path replaces an earlier one.
//
// Two more kinds of line carry "state" (readers that know only the lines above
// ignore it and still read them as entries):
// - "state":"placing" is written just before the finished file is renamed into
//   place, with the size and modification time the file has then (a rename
//   keeps both), and is followed by a plain line once the rename is done. A
//   placing line with no later line for its path counts only while the file
//   at its path has exactly its size and modification time: a kill right
//   after the rename loses nothing, and a rename that never happened (a kill
//   before it, a failed rename) leaves the earlier line in force.
// - "state":"damaged" is written by the check of a folder for a file found
//   missing, of another size or of another CRC-64. It keeps the expected
//   size and CRC-64, has an empty "etag" and the file's modification time as
//   the check found it; the next download fetches the file again.
// No line is longer than kMaxLedgerLine bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "oss/client.h"
#include "oss/file_downloader.h"
#include "platform/file_streams.h"
#include "storage/local_path.h"

namespace varnok::platform {
class AppendFile;
class FileSystem;
}  // namespace varnok::platform

namespace varnok::storage {

enum class LineKind {
  Placed,   // a plain line: the file is in place
  Placing,  // written before the rename; counts once the file in place matches it
  Damaged,  // the check found the file damaged or gone: fetched again
};

struct LedgerEntry {
  std::string key;         // the object's full key
  std::string path;        // relative to the folder, "/"-separated
  int64_t size = 0;        // bytes
  std::string etag;        // the service's, with its quotes
  uint64_t crc64 = 0;      // of the file's bytes
  int64_t modified = 0;    // nanoseconds since 1970 (UTC)
  int64_t downloaded = 0;  // seconds since 1970 (UTC)
  LineKind kind = LineKind::Placed;

  bool operator==(const LedgerEntry&) const = default;
};

// The names the ledger may have: n = 0 is ".varnok-virorivi-ledger.jsonl";
// should a listed object be stored under that name, the ledger takes the next
// ".varnok-virorivi-ledger.<n>.jsonl" that none is, up to kLedgerNames names.
inline constexpr int kLedgerNames = 8;
std::string ledgerFileName(int n);
// A ledger holds a few hundred bytes per file: this is about a million files.
// A larger file is not read (like a damaged one).
inline constexpr size_t kMaxLedgerBytes = size_t{256} << 20;
// The longest line read. A line holds a key (at most 1023 bytes on the
// service) and its path, each at most six times longer once JSON escapes
// control characters, plus about 200 bytes of the rest: under 16 KiB. A
// longer line is damage, found without holding it in memory.
inline constexpr size_t kMaxLedgerLine = size_t{64} << 10;

std::string encodeLedgerHeader();
// One line with its line feed; nullopt when a text of `entry` is not UTF-8,
// which JSON cannot hold, or when the line would be longer than kMaxLedgerLine.
std::optional<std::string> encodeLedgerEntry(const LedgerEntry& entry);

struct DecodedLedger {
  std::vector<LedgerEntry> entries;  // one per line, in file order
  bool tornTail = false;             // the text ended inside a line, which was left out
};
// The entries of a ledger's text. The text must start with the header line;
// a last line without its line feed (a write cut short) is left out. Any
// other line that is not an entry of this form, or whose path is not one the
// program could have written under `rules` (absolute, "..", an empty part,
// a name Windows could not hold), fails the whole text ("line <n>: ...").
// Unknown fields of an entry are ignored. Blank lines are skipped. A line
// longer than kMaxLedgerLine fails as well, torn or not.
[[nodiscard]] Result<DecodedLedger> decodeLedger(std::string_view text,
                                                 NameRules rules = hostNameRules());

// decodeLedger over a text that arrives in pieces; holds no more than one
// line (at most kMaxLedgerLine bytes) of it at a time.
class LedgerDecoder {
 public:
  explicit LedgerDecoder(NameRules rules = hostNameRules()) : rules_(rules) {}
  // Fails at the first line that fails; nothing more may be fed then.
  [[nodiscard]] Result<void> feed(std::string_view piece);
  [[nodiscard]] Result<DecodedLedger> finish();

 private:
  Result<void> line(std::string_view line);

  const NameRules rules_;
  DecodedLedger decoded_;
  std::string partial_;  // the start of a line whose line feed has not come yet
  size_t lineNumber_ = 0;
};

// What the lines of a ledger say of its paths, once the placing lines are
// settled against the files in place.
struct ResolvedLedger {
  // Per path, the line in force (kind Placed or Damaged; a placing line that
  // the file in place matches is in force as Placed), in the order of the
  // lines.
  std::vector<LedgerEntry> entries;
  // Per path, the last placing line that the file in place matches no more
  // (nor any other unconfirmed one): a run began to put a version there and
  // was stopped. Kind Placing.
  std::vector<LedgerEntry> unsettled;
};
// `stampOf` gives the stamp of the file at a relative path, nullopt when
// there is none; it is asked only for paths whose last lines are placing ones.
ResolvedLedger resolveLedger(
    const DecodedLedger& decoded, NameRules rules,
    const std::function<std::optional<platform::FileStamp>(const std::string&)>& stampOf);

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
