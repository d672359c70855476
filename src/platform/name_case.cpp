#include "platform/name_case.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace varnok::platform {
namespace {

// Code points first, first + step, ..., last upper-case to themselves plus
// delta.
struct CaseRun {
  uint16_t first;
  uint16_t last;
  uint16_t step;
  int32_t delta;
};

constexpr CaseRun kRuns[] = {
#include "platform/name_case_table.inc"
};

}  // namespace

char16_t portableNameUpperCase(char16_t unit) {
  if (unit < 0x80) return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 32) : unit;
  // The runs are sorted and do not overlap: the first run that ends at or
  // after `unit` is the only one that can hold it.
  const CaseRun* run = std::lower_bound(
      std::begin(kRuns), std::end(kRuns), unit,
      [](const CaseRun& r, char16_t u) { return r.last < u; });
  if (run == std::end(kRuns) || unit < run->first || (unit - run->first) % run->step != 0) {
    return unit;
  }
  return static_cast<char16_t>(unit + run->delta);
}

}  // namespace varnok::platform
