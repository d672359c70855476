// A sample ledger line and a ledger's text, for the tests of the ledger's
// form and of the ledger of a folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/ledger_format.h"

namespace varnok::storage {

inline LedgerEntry sampleEntry() {
  return LedgerEntry{"data/a.csv",
                     "a.csv",
                     14,
                     "\"5B3C1A2E053D763E1B002CC607C5A0FE\"",
                     1234567890123456789u,
                     int64_t{1740792605} * 1000000000 + 123456789,
                     1740792605};
}

inline std::string ledgerText(const std::vector<LedgerEntry>& entries) {
  std::string text = encodeLedgerHeader();
  for (const LedgerEntry& entry : entries) text += encodeLedgerEntry(entry).value();
  return text;
}

}  // namespace varnok::storage
