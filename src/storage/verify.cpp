#include "storage/verify.h"

#include <functional>
#include <memory>
#include <vector>

#include "oss/crc64.h"
#include "platform/file_streams.h"
#include "platform/filesystem.h"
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
  auto file = platform::openSequential(check.localPath);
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
    observer.mismatch(check);
  }
  return totals;
}

}  // namespace varnok::storage
