// The program's command-line arguments as UTF-8 texts.
#pragma once

#include <string>
#include <vector>

namespace varnok::platform {

// The arguments after the program's name, as UTF-8 texts. POSIX: `argv` as it
// is. Windows: the wide command line of the process (main's `argv` is in the
// ANSI code page, which cannot hold every folder name), split the way the C
// runtime splits it; `argc` and `argv` are not used.
std::vector<std::string> commandLineArguments(int argc, char** argv);

}  // namespace varnok::platform
