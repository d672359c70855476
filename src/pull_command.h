// `varnok-virorivi pull ...`: one download with nobody at the keyboard, for
// a scheduler: no question, exit statuses a scheduler can act on, and a
// report of what happened.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "app_args.h"
#include "base/cancel.h"

namespace varnok::platform {
class FileSystem;
}

namespace varnok {

// The exit statuses of a pull, the same on every system.
enum class PullStatus : int {
  Complete = 0,        // every listed file is in place
  FilesFailed = 1,     // some files failed (each named)
  WrongArguments = 2,  // wrong arguments (no credentials, a folder no system can name)
  LoginFailed = 3,     // login, location or listing failed; an entry not found
  FolderInUse = 4,     // another run holds the folder
  LocalFault = 5,      // the folder cannot be made, the disk is full
  Interrupted = 130,   // Ctrl-C or a termination request
};

// The credentials a pull may find in its environment; never on its command
// line, where every user of the machine can read them.
struct PullEnvironment {
  std::optional<std::string> transferCode;     // VARNOK_TRANSFER_CODE
  std::optional<std::string> accessKeyID;      // VARNOK_ACCESS_KEY_ID
  std::optional<std::string> accessKeySecret;  // VARNOK_ACCESS_KEY_SECRET
};

// The environment of this process.
PullEnvironment pullEnvironment();

// Runs the pull that `args` describe and returns its exit status. The
// transfer code comes from --code-file (`in` for "-") or the environment;
// access keys from the environment with --location. The download goes
// through the same task as the dialogue's (skip, stale copies, resume,
// ledger, lock, verification, retries); the history records the folder as
// the dialogue does. `console`: standard output is a console, which shows
// the progress screen; otherwise `out` gets time-stamped log lines. Never
// asks anything and never waits for a key; returns Interrupted once `ctx`
// is cancelled. The secret is never written anywhere.
PullStatus runPull(const CancelContext& ctx, const PullArguments& args,
                   const PullEnvironment& env, std::istream& in, std::ostream& out, bool console,
                   platform::FileSystem& fileSystem);

}  // namespace varnok
