#include "storage/ledger.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <utility>

#include "base/strings.h"
#include "platform/file_streams.h"
#include "platform/filesystem.h"
#include "storage/windows_names.h"

namespace varnok::storage {
namespace {

// A ledger is rewritten once it has this many lines more than three times its
// files (each download leaves a placing and a plain line; a file downloaded
// again leaves its older lines behind).
constexpr size_t kSpareLines = 64;
constexpr size_t kLinesPerFile = 3;
// Bytes of the ledger read at once.
constexpr size_t kReadPiece = size_t{64} << 10;

std::filesystem::path toPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}


// The ledger at `path`, nullopt when nothing stands there, or why it cannot
// serve. Only a regular file is read: a link, even to a ledger, is not ours.
Result<std::optional<DecodedLedger>> readLedgerFile(platform::FileSystem& fs,
                                                    const std::string& path, NameRules rules) {
  Result<platform::PathKind> kind = fs.pathKind(path);
  if (!kind) return fail(kind.error());
  if (*kind == platform::PathKind::None) return std::optional<DecodedLedger>();
  if (*kind != platform::PathKind::File) return fail(path + ": not a regular file");
  Result<int64_t> size = fs.fileSize(path);
  if (!size) return fail(size.error());
  const std::string tooLarge = path + ": larger than " + std::to_string(kMaxLedgerBytes) + " bytes";
  if (static_cast<uint64_t>(*size) > kMaxLedgerBytes) return fail(tooLarge);
  // Read in pieces, a line at a time: a ledger's lines never sit in memory
  // all at once beside their entries, and one overlong line is found out
  // without being held whole.
  auto file = fs.openSequential(path);
  if (!file) {
    if (file.error().kind() == ErrorKind::NotFound) return std::optional<DecodedLedger>();
    return fail(file.error());
  }
  LedgerDecoder decoder(rules);
  std::string piece(kReadPiece, '\0');
  size_t total = 0;
  for (;;) {
    Result<size_t> got = (*file)->read(piece.data(), piece.size());
    if (!got) return fail(got.error());
    if (*got == 0) break;
    total += *got;
    if (total > kMaxLedgerBytes) return fail(tooLarge);  // it grew meanwhile
    if (auto fed = decoder.feed(std::string_view(piece.data(), *got)); !fed) {
      return fail(Error::wrap(path, fed.error()));
    }
  }
  Result<DecodedLedger> decoded = decoder.finish();
  if (!decoded) return fail(Error::wrap(path, decoded.error()));
  return std::optional<DecodedLedger>(std::move(*decoded));
}

struct Search {
  int index = -1;  // the name that holds the ledger; -1: none
  DecodedLedger ledger;
  std::map<int, Error> problems;  // names that hold something else, by number
};

// The ledger among the names `usable` allows: the highest-numbered one that
// holds a ledger. A task takes a higher name only when a listed object is
// stored at the lower ones, so the highest is the newest of the folder.
Search searchLedger(platform::FileSystem& fs, const std::string& folder, NameRules rules,
                    const std::function<bool(int)>& usable) {
  Search search;
  for (int n = kLedgerNames - 1; n >= 0; --n) {
    if (!usable(n)) continue;
    auto read = readLedgerFile(fs, joinPath(folder, ledgerFileName(n)), rules);
    if (!read) {
      search.problems.emplace(n, read.error());
    } else if (*read) {
      search.index = n;
      search.ledger = std::move(**read);
      return search;
    }
  }
  return search;
}

// The stamp of the file at `relative` in `folder`, nullopt when none can be
// taken.
std::optional<platform::FileStamp> stampIn(platform::FileSystem& fs, const std::string& folder,
                                           const std::string& relative) {
  Result<platform::FileStamp> stamp = fs.fileStamp(joinPath(folder, relative));
  if (!stamp) return std::nullopt;
  return *stamp;
}

// A ledger's whole text for `resolved`: what a rewrite keeps.
std::string ledgerContent(const std::vector<LedgerEntry>& entries,
                          const std::vector<LedgerEntry>& unsettled) {
  std::string content = encodeLedgerHeader();
  for (const LedgerEntry& entry : entries) content += encodeLedgerEntry(entry).value_or("");
  // After the line in force for the same path, so that it settles the same
  // way when read again.
  for (const LedgerEntry& entry : unsettled) content += encodeLedgerEntry(entry).value_or("");
  return content;
}

}  // namespace

std::string ledgerFileName(int n) {
  return n == 0 ? ".varnok-virorivi-ledger.jsonl"
                : ".varnok-virorivi-ledger." + std::to_string(n) + ".jsonl";
}

Result<FolderLedger> readFolderLedger(platform::FileSystem& fileSystem, const std::string& folder) {
  const NameRules rules = hostNameRules();
  Search search = searchLedger(fileSystem, folder, rules, [](int) { return true; });
  if (search.index < 0) {
    if (!search.problems.empty()) return fail(search.problems.begin()->second);
    return fail("no ledger in " + folder, ErrorKind::NotFound);
  }
  FolderLedger ledger;
  ledger.path = joinPath(folder, ledgerFileName(search.index));
  ResolvedLedger resolved =
      resolveLedger(search.ledger, rules, [&](const std::string& relative) {
        return stampIn(fileSystem, folder, relative);
      });
  ledger.entries = std::move(resolved.entries);
  ledger.unsettled = std::move(resolved.unsettled);
  ledger.tornTail = search.ledger.tornTail;
  return ledger;
}

Result<void> appendDamageMarks(platform::FileSystem& fileSystem, const FolderLedger& ledger,
                               const std::vector<LedgerEntry>& marks) {
  std::string lines;
  for (const LedgerEntry& mark : marks) lines += encodeLedgerEntry(mark).value_or("");
  if (lines.empty()) return {};
  if (ledger.tornTail) {
    Result<void> written = fileSystem.writeFileAtomic(
        ledger.path, ledgerContent(ledger.entries, ledger.unsettled) + lines);
    if (written) (void)fileSystem.markHidden(ledger.path);
    return written;
  }
  auto file = fileSystem.openForAppend(ledger.path);
  if (!file) return fail(file.error());
  return (*file)->append(lines);
}

Ledger::Ledger(platform::FileSystem& fileSystem, std::string downloadDir,
               const std::vector<oss::ObjectSummary>& listed,
               const std::set<std::string>& listedPaths)
    : fs_(fileSystem), downloadDir_(std::move(downloadDir)), rules_(hostNameRules()) {
  base_ = toPath(downloadDir_).lexically_normal();
  if (!base_.has_filename()) base_ = base_.parent_path();  // a trailing separator
  // The names a listed object is stored under, compared as the system
  // compares names.
  std::vector<std::string> names;
  std::set<int> taken;
  for (int n = 0; n < kLedgerNames; ++n) {
    names.push_back(pathIdentity(joinPath(downloadDir_, ledgerFileName(n)), rules_));
    if (listedPaths.contains(joinPath(downloadDir_, ledgerFileName(n)))) taken.insert(n);
  }
  if (rules_ == NameRules::Windows) {
    for (const std::string& path : listedPaths) {
      const std::string folded = foldNameCase(path);
      for (int n = 0; n < kLedgerNames; ++n) {
        if (folded == names[n]) taken.insert(n);
      }
    }
  }
  Search search = searchLedger(fs_, downloadDir_, rules_,
                               [&taken](int n) { return !taken.contains(n); });
  if (search.index >= 0) {
    path_ = joinPath(downloadDir_, ledgerFileName(search.index));
    adopt(std::move(search.ledger), listedPaths);
  } else {
    int free = 0;
    while (free < kLedgerNames && taken.contains(free)) ++free;
    if (free == kLedgerNames) {
      problem_ = Error("every name for a ledger in " + downloadDir_ + " is taken by a listed object");
    } else if (auto found = search.problems.find(free); found != search.problems.end()) {
      problem_ = found->second;
    } else {
      path_ = joinPath(downloadDir_, ledgerFileName(free));  // made with the first record
    }
    if (problem_) stopped_ = true;
  }
  if (!latest_.empty()) {
    for (const oss::ObjectSummary& object : listed) listedEtags_.emplace(object.key, object.etag);
  }
}

Ledger::~Ledger() = default;

void Ledger::adopt(DecodedLedger decoded, const std::set<std::string>& listedPaths) {
  ResolvedLedger live = resolveLedger(decoded, rules_, [this](const std::string& relative) {
    return stampIn(fs_, downloadDir_, relative);
  });
  const size_t kept = live.entries.size() + live.unsettled.size();
  const bool rewrite =
      decoded.tornTail || decoded.entries.size() > kLinesPerFile * kept + kSpareLines;
  for (const LedgerEntry& entry : live.entries) latest_.emplace(identity(entry.path), entry);
  for (const LedgerEntry& entry : live.unsettled) unsettled_.emplace(identity(entry.path), entry);
  if (!rewrite) return;
  // A line appended after a torn one would join it: the ledger is written
  // anew, whole, before anything is added.
  const std::string content = ledgerContent(live.entries, live.unsettled);
  // Rewrites a killed process left unfinished; unless a listed object bears
  // such a name, which is then no leftover of ours.
  const std::string leftovers = path_ + ".tmp-";
  const auto listedLeftover = listedPaths.lower_bound(leftovers);
  if (listedLeftover == listedPaths.end() || !listedLeftover->starts_with(leftovers)) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    fs_.removeStaleTempFiles(path_,
                             std::chrono::duration_cast<std::chrono::seconds>(now).count());
  }
  if (auto written = fs_.writeFileAtomic(path_, content); !written) {
    // What was read still tells stale copies; nothing can be added safely.
    stopped_ = true;
    writeError_ = written.error();
    return;
  }
  (void)fs_.markHidden(path_);
}

std::string Ledger::identity(const std::string& relative) const {
  return pathIdentity(relative, rules_);
}

std::optional<std::string> Ledger::relativePath(const std::string& localPath) const {
  const std::u8string text = toPath(localPath).lexically_relative(base_).generic_u8string();
  std::string relative(text.begin(), text.end());
  if (!isLedgerPath(relative, rules_)) return std::nullopt;
  return relative;
}

bool Ledger::isStale(const std::string& key, const std::string& localPath) {
  std::scoped_lock lock(mu_);
  if (latest_.empty()) return false;
  const std::optional<std::string> relative = relativePath(localPath);
  if (!relative) return false;
  const auto entry = latest_.find(identity(*relative));
  const auto listed = listedEtags_.find(key);
  if (entry == latest_.end() || listed == listedEtags_.end() || listed->second.empty() ||
      listed->second == entry->second.etag) {
    return false;
  }
  // Changed since we put it there: the user's own file, kept as it is.
  Result<platform::FileStamp> stamp = fs_.fileStamp(localPath);
  return stamp && stampMatches(entry->second, *stamp);
}

bool Ledger::isDamaged(const std::string& localPath) {
  std::scoped_lock lock(mu_);
  if (latest_.empty()) return false;
  const std::optional<std::string> relative = relativePath(localPath);
  if (!relative) return false;
  const auto entry = latest_.find(identity(*relative));
  return entry != latest_.end() && entry->second.kind == LineKind::Damaged;
}

bool Ledger::isUnsettled(const std::string& localPath) {
  std::scoped_lock lock(mu_);
  if (unsettled_.empty()) return false;
  const std::optional<std::string> relative = relativePath(localPath);
  if (!relative || !unsettled_.contains(identity(*relative))) return false;
  // The version in force is still there: the rename never happened, and the
  // usual rules hold.
  const auto entry = latest_.find(identity(*relative));
  if (entry == latest_.end()) return true;
  Result<platform::FileStamp> stamp = fs_.fileStamp(localPath);
  return !stamp || !stampMatches(entry->second, *stamp);
}

void Ledger::placing(const std::string& key, const std::string& localPath,
                     const oss::PlacedFile& file) {
  const std::optional<std::string> relative = relativePath(localPath);
  if (!relative) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const LedgerEntry entry{key,
                          *relative,
                          file.size,
                          file.etag,
                          file.crc64,
                          file.modified,
                          std::chrono::duration_cast<std::chrono::seconds>(now).count(),
                          LineKind::Placing};
  const std::optional<std::string> line = encodeLedgerEntry(entry);
  if (!line) return;
  std::scoped_lock lock(mu_);
  if (stopped_) return;
  if (std::optional<Error> failed = appendLine(*line)) writeError_ = std::move(failed);
}

std::optional<Error> Ledger::appendLine(const std::string& line) {
  Result<void> written = file_ ? Result<void>() : openForRecording();
  if (written) written = file_->append(line);
  if (written) return std::nullopt;
  // A line cut short must stay the last one: nothing more is appended.
  stopped_ = true;
  file_.reset();
  return written.error();
}

Result<void> Ledger::openForRecording() {
  auto opened = fs_.openForAppend(path_);
  if (!opened && opened.error().kind() == ErrorKind::NotFound) {
    // A new ledger starts with its header, written whole.
    if (auto made = fs_.writeFileAtomic(path_, encodeLedgerHeader()); !made) {
      return fail(made.error());
    }
    (void)fs_.markHidden(path_);
    opened = fs_.openForAppend(path_);
  }
  if (!opened) return fail(opened.error());
  file_ = std::move(*opened);
  return {};
}

std::optional<Error> Ledger::record(const std::string& key, const std::string& localPath,
                                    const oss::DownloadResult& result) {
  {
    std::scoped_lock lock(mu_);
    if (stopped_) return std::exchange(writeError_, std::nullopt);
  }
  // Taken right after the file was put in place: what a later task compares.
  const std::optional<std::string> relative = relativePath(localPath);
  Result<platform::FileStamp> stamp = fs_.fileStamp(localPath);
  if (!relative || !stamp) return std::nullopt;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  LedgerEntry entry{key,
                    *relative,
                    stamp->size,
                    result.etag,
                    result.crc64,
                    stamp->modified,
                    std::chrono::duration_cast<std::chrono::seconds>(now).count()};
  std::optional<std::string> line = encodeLedgerEntry(entry);
  if (!line) return std::nullopt;
  std::scoped_lock lock(mu_);
  if (stopped_) return std::exchange(writeError_, std::nullopt);
  if (std::optional<Error> failed = appendLine(*line)) return failed;
  unsettled_.erase(identity(*relative));
  latest_.insert_or_assign(identity(*relative), std::move(entry));
  return std::nullopt;
}

}  // namespace varnok::storage
