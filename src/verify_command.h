// `varnok-virorivi --verify [FOLDER]`: checks a download folder against its
// ledger, without the network or a login, and prints what does not match.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace varnok {

// The folder checked when none is given.
inline constexpr char kDefaultVerifyFolder[] = "downloads";

// Runs the check when `args` (the arguments after the program's name) start
// with "--verify", and returns its exit status: 0 when every file the ledger
// names matches, 1 when one does not, 2 when the folder has no ledger, the
// ledger cannot be read, or the arguments are more than one folder. Returns
// nullopt, printing nothing, for any other arguments. Prints one line per
// file that does not match, then a summary line, to `out`; with
// `progressLine` (a terminal) also a progress line, redrawn at most four times
// a second and erased before each other line.
std::optional<int> runVerifyCommand(const std::vector<std::string>& args, std::ostream& out,
                                    bool progressLine);

}  // namespace varnok
