#include "console/output.h"

#include <cstdio>
#include <iostream>

#include "i18n/translations.h"
#include "platform/console.h"

namespace varnok::console {
namespace {

// A leading line feed, then three box lines of 49 characters each; the middle
// line keeps the product name in both languages.
constexpr char kTitleBox[] =
    "\n"
    "╔═══════════════════════════════════════════════╗\n"
    "║                Varnok Virorivi                ║\n"
    "╚═══════════════════════════════════════════════╝";

}  // namespace

void printBanner() {
  std::cout << kTitleBox << '\n';
  std::cout << i18n::T("app_name") << ' ' << i18n::T("app_version") << '\n';
  std::cout << i18n::format(i18n::T("copyright"), {VARNOK_OWNER}) << '\n';
  std::cout << '\n' << i18n::T("welcome_message") << '\n';
  std::cout << i18n::T("support_contact") << '\n';
  std::cout.flush();
}

void clearScreen() { platform::clearConsole(); }

std::string formatFileSize(int64_t bytes) {
  struct Unit {
    int64_t threshold;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {int64_t{1} << 40, "TB"},
      {int64_t{1} << 30, "GB"},
      {int64_t{1} << 20, "MB"},
      {int64_t{1} << 10, "KB"},
  };
  // The count becomes a double first; dividing by a power of two is then
  // exact, so "%.2f" rounds the true quotient (an exact half to even).
  double value = static_cast<double>(bytes);
  const char* unit = "B";
  for (const Unit& u : kUnits) {
    if (bytes >= u.threshold) {
      value /= static_cast<double>(u.threshold);
      unit = u.name;
      break;
    }
  }
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f %s", value, unit);
  return buffer;
}

}  // namespace varnok::console
