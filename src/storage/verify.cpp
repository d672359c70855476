#include "storage/verify.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "oss/crc64.h"
#include "platform/file_streams.h"
#include "platform/filesystem.h"
#include "storage/folder_lock.h"
#include "storage/local_path.h"

namespace varnok::storage {
namespace {

// Bytes read at once. Within the system's read-ahead, so that the disk reads
// the next piece while this one is checksummed; a read far larger than that
// would wait for the disk for all of its bytes (measured: bench/verify.sh).
constexpr size_t kReadSize = size_t{256} << 10;

// Reads the file at check.localPath whole and fills in its verdict.
void checkFile(platform::FileSystem& fs, const LedgerEntry& entry, std::vector<char>& buffer,
               FileCheck& check, const std::function<void(int64_t)>& onRead) {
  // What the link leads to was never put there by the program, and may lie
  // outside the folder.
  if (Result<platform::PathKind> kind = fs.pathKind(check.localPath);
      kind && *kind == platform::PathKind::Link) {
    check.verdict = Verdict::Unreadable;
    check.error = Error(check.localPath + ": a symbolic link, not a file the program put there",
                        ErrorKind::LocalIO);
    return;
  }
  auto file = fs.openSequential(check.localPath);
  if (!file) {
    check.verdict =
        file.error().kind() == ErrorKind::NotFound ? Verdict::Missing : Verdict::Unreadable;
    check.error = file.error();
    return;
  }
  // A file of another size needs no reading to be told apart.
  if (Result<int64_t> size = fs.fileSize(check.localPath); size && *size != entry.size) {
    check.verdict = Verdict::OtherSize;
    check.size = *size;
    return;
  }
  int64_t total = 0;
  uint64_t crc = 0;
  for (;;) {
    Result<size_t> got = (*file)->read(buffer.data(), buffer.size());
    if (!got) {
      check.verdict = Verdict::Unreadable;
      check.error = got.error();
      return;
    }
    if (*got == 0) break;
    crc = oss::crc64(crc, buffer.data(), *got);
    total += static_cast<int64_t>(*got);
    onRead(static_cast<int64_t>(*got));
  }
  // The file may have changed size since it was looked up.
  if (total != entry.size) {
    check.verdict = Verdict::OtherSize;
    check.size = total;
  } else if (crc != entry.crc64) {
    check.verdict = Verdict::OtherCrc;
    check.crc64 = crc;
  }
}

// The ledger's mark for a file `check` found missing, of another size or of
// another CRC-64: the expected size and CRC-64, no ETag, and the file's
// modification time as found (which also makes a reader that knows no marks
// take an unchanged file for a stale copy).
LedgerEntry damageMark(platform::FileSystem& fs, const FileCheck& check) {
  LedgerEntry mark = *check.entry;
  mark.kind = LineKind::Damaged;
  mark.etag.clear();
  if (Result<platform::FileStamp> stamp = fs.fileStamp(check.localPath)) {
    mark.modified = stamp->modified;
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  mark.downloaded = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return mark;
}

// A mark, and the ledger's entry in force that the check found the file
// differing from.
struct DamageMark {
  LedgerEntry checked;
  LedgerEntry mark;
};

// Writes `marks` into the ledger of `folder`, read anew under the folder's
// lock: a download may have rewritten it since the check read it, and a file
// it put in place again meanwhile (its entry in force no longer the one
// checked) is not marked.
std::optional<Error> noteDamage(platform::FileSystem& fs, const std::string& folder,
                                const std::vector<DamageMark>& found) {
  Result<FolderLockAttempt> held = lockDownloadFolder(fs, folder);
  if (!held) return held.error();
  if (!held->lock) {
    return Error(held->holder ? "a download runs in the folder (process " +
                                    std::to_string(*held->holder) + ")"
                              : std::string("a download runs in the folder"));
  }
  Result<FolderLedger> ledger = readFolderLedger(fs, folder);
  if (!ledger) return ledger.error();
  std::vector<LedgerEntry> marks;
  for (const DamageMark& d : found) {
    if (std::ranges::find(ledger->entries, d.checked) != ledger->entries.end()) {
      marks.push_back(d.mark);
    }
  }
  if (marks.empty()) return std::nullopt;
  if (Result<void> written = appendDamageMarks(fs, *ledger, marks); !written) {
    return written.error();
  }
  return std::nullopt;
}

}  // namespace

Result<VerifyTotals> verifyFolder(platform::FileSystem& fileSystem, const std::string& folder,
                                  VerifyObserver& observer) {
  Result<FolderLedger> ledger = readFolderLedger(fileSystem, folder);
  if (!ledger) return fail(ledger.error());
  VerifyTotals totals;
  totals.ledgerPath = ledger->path;
  totals.files = ledger->entries.size();
  for (const LedgerEntry& entry : ledger->entries) totals.bytes += entry.size;
  observer.started(totals);

  std::vector<char> buffer(kReadSize);
  std::vector<DamageMark> marks;
  size_t filesDone = 0;
  int64_t bytesDone = 0;
  for (const LedgerEntry& entry : ledger->entries) {
    FileCheck check;
    check.entry = &entry;
    check.localPath = joinPath(folder, entry.path);
    checkFile(fileSystem, entry, buffer, check, [&](int64_t read) {
      bytesDone += read;
      observer.progress(filesDone, bytesDone);
    });
    ++filesDone;
    observer.progress(filesDone, bytesDone);
    switch (check.verdict) {
      case Verdict::Matches: continue;
      case Verdict::Missing: ++totals.missing; break;
      case Verdict::OtherSize: ++totals.otherSize; break;
      case Verdict::OtherCrc: ++totals.otherCrc; break;
      case Verdict::Unreadable: ++totals.unreadable; break;
    }
    // A file marked by an earlier check is marked already.
    if (check.verdict != Verdict::Unreadable && entry.kind != LineKind::Damaged) {
      marks.push_back({entry, damageMark(fileSystem, check)});
    }
    observer.mismatch(check);
  }
  if (!marks.empty()) totals.notNoted = noteDamage(fileSystem, folder, marks);
  return totals;
}

}  // namespace varnok::storage
