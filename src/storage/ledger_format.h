// The lines of a download folder's ledger: one for every file this program
// put in place there, so that a later task can tell a copy that the service
// has since replaced, and a later check can tell a missing or damaged file,
// without the network.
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
//
// This is the form of a ledger alone, each function pure: the file of a folder,
// its names, reading and recording are in storage/ledger.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/file_streams.h"
#include "storage/local_path.h"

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

// Whether `path` is a relative path this program could have put in a ledger:
// "/"-separated non-empty parts, none "." or "..", no NUL byte, and under
// Windows rules a name that windowsLocalPath gives (so no drive, no "\", no
// ":", no device name).
bool isLedgerPath(std::string_view path, NameRules rules);
// What tells the paths of a ledger apart: `relative` itself, folded to one
// letter case under Windows rules, where the system does not tell case apart.
std::string pathIdentity(const std::string& relative, NameRules rules);
// Whether the file with `stamp` is still the one `entry` names: its size
// and modification time.
bool stampMatches(const LedgerEntry& entry, const platform::FileStamp& stamp);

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

}  // namespace varnok::storage
