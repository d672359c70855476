/*
 * Splits the process's wide command line and converts what follows the program's name to UTF-8.
 */
#include "platform/command_line.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/unicode_win32.h"

namespace varnok::platform {

std::vector<std::string> commandLineArguments(int /*argc*/, char** /*argv*/) {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(narrow(wide[i]));
  // One block holds the pointers and the texts, so it is freed after the last narrow().
  LocalFree(wide);
  return args;
}

}  // namespace varnok::platform
