// The check of a download folder against its ledger: every file the ledger
// names is read whole and its size and CRC-64 compared with the ledger's,
// without the network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "storage/ledger.h"

namespace varnok::platform {
class FileSystem;
}

namespace varnok::storage {

enum class Verdict {
  Matches,
  Missing,     // nothing stands at the path
  OtherSize,   // the file has another size than the ledger's
  OtherCrc,    // the size is right, the CRC-64 another
  Unreadable,  // something stands there that cannot be read as a file
};

// The check of one file the ledger names.
struct FileCheck {
  const LedgerEntry* entry = nullptr;  // valid for the call that reports it
  std::string localPath;
  Verdict verdict = Verdict::Matches;
  int64_t size = 0;           // the file's, for OtherSize
  uint64_t crc64 = 0;         // the file's, for OtherCrc
  std::optional<Error> error;  // for Unreadable
};

struct VerifyTotals {
  std::string ledgerPath;
  size_t files = 0;   // entries of the ledger
  int64_t bytes = 0;  // their sizes, as the ledger gives them
  size_t missing = 0;
  size_t otherSize = 0;
  size_t otherCrc = 0;
  size_t unreadable = 0;
  // Why the files missing, of another size or of another CRC-64 could not be
  // noted in the ledger for the next download to fetch again (the folder is
  // read-only, a download runs in it); none when they were, or when there
  // are none.
  std::optional<Error> notNoted;

  bool allMatch() const { return missing + otherSize + otherCrc + unreadable == 0; }
  // The files the next download fetches again.
  size_t toRepair() const { return missing + otherSize + otherCrc; }
};

// Hears of the check as it goes, on the thread that runs it.
class VerifyObserver {
 public:
  virtual ~VerifyObserver() = default;
  // The ledger was read: what is to be checked.
  virtual void started(const VerifyTotals& totals) = 0;
  // After each piece read: files finished and bytes read so far. Called often;
  // the observer keeps its own pace.
  virtual void progress(size_t filesDone, int64_t bytesDone) = 0;
  // A file that does not match, when its check ends.
  virtual void mismatch(const FileCheck& check) = 0;
};

// Checks `folder` against its ledger (readFolderLedger), in the ledger's
// order. A symbolic link (a reparse point on Windows) standing at a path the
// ledger names is Unreadable: the program never puts one there, and its
// target may be anywhere. Every file found missing, of another size or of
// another CRC-64 is then marked in the ledger (appendDamageMarks, holding the
// folder's lock), so that the next download fetches it again. Fails only
// when the ledger cannot be read: kind NotFound when the folder has none,
// that failure unchanged otherwise; a file that cannot be read is one of the
// results.
[[nodiscard]] Result<VerifyTotals> verifyFolder(platform::FileSystem& fileSystem,
                                                const std::string& folder,
                                                VerifyObserver& observer);

}  // namespace varnok::storage
