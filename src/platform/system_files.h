// The rule by which the platform files turn a failed system call on a local
// file into an error, stated once for both systems; the mapping of each
// system's codes, and the owners of what the calls open, are in
// system_files_posix.h and system_files_win32.h. For the platform files only:
// every file operation maps its codes there, so that moving an operation from
// one file to another cannot change the kind its callers decide on.
#pragma once

#include <expected>
#include <string>

#include "base/error.h"

namespace varnok::platform {

// Every failure of the local file system is of kind LocalIO, whatever the
// system's code says (none of them is cured by asking the service again),
// but one: a code that says nothing stands at the path is NotFound where the
// operation looks up a file that may rightly be absent. `Absence` says which
// of the two an operation is.
enum class Absence {
  // The operation needs the path (creates in its folder, renames, lists,
  // measures, reads or writes an open file): a refusal like any other,
  // LocalIO.
  Refusal,
  // The operation looks up a file that may rightly be absent (opens it to
  // read or to append, takes its stamp): NotFound, which the ledger and the
  // check of a folder take as "no such file".
  Answer,
};

// A refusal without a system code ("<path>: not a regular file"): LocalIO.
std::unexpected<Error> localError(std::string text);

}  // namespace varnok::platform
