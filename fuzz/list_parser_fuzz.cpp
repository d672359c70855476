// Fuzz target: one ListObjectsV2 page as the service (or anyone on the way)
// might send it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "oss/list_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  varnok::Result<varnok::oss::ListPage> page = varnok::oss::parseListObjectsV2(xml);
  if (!page) return 0;
  // A truncated page always says where to go on; sizes are never negative.
  if (page->isTruncated && page->nextContinuationToken.empty()) std::abort();
  for (const auto& item : page->contents) {
    if (item.size < 0) std::abort();
  }
  return 0;
}
