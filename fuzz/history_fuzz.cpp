// Fuzz target: the download-history file as a hand edit or damage may leave it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "history/history_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  varnok::Result<varnok::history::DownloadHistoryList> list =
      varnok::history::decodeDownloadHistory(text);
  if (!list) return 0;
  // What was read is written so that it reads back the same.
  varnok::Result<varnok::history::DownloadHistoryList> again =
      varnok::history::decodeDownloadHistory(varnok::history::encodeDownloadHistory(*list));
  if (!again || again->Histories.size() != list->Histories.size()) std::abort();
  for (size_t i = 0; i < list->Histories.size(); ++i) {
    const auto& a = list->Histories[i];
    const auto& b = again->Histories[i];
    if (a.SourcePath != b.SourcePath || a.LocalPath != b.LocalPath || a.LastUsed != b.LastUsed) {
      std::abort();
    }
  }
  return 0;
}
