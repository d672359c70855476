// Console output helpers shared by the dialogue: banner, screen clearing, sizes.
#pragma once

#include <cstdint>
#include <string>

namespace varnok::console {

// Prints the title block to standard output (see output.cpp for its bytes).
void printBanner();
// Clears the screen when standard output is a terminal; never fails.
void clearScreen();
// "%.2f %s" with the largest unit (B, KB, MB, GB, TB by powers of 1024) whose
// threshold `bytes` reaches; negative counts stay in bytes.
std::string formatFileSize(int64_t bytes);

}  // namespace varnok::console
