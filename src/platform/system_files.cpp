/*
 * Turns a finished message into a LocalIO failure, adding nothing to it.
 */
#include "platform/system_files.h"

#include <utility>

namespace varnok::platform {

std::unexpected<Error> localError(std::string text) {
  return fail(std::move(text), ErrorKind::LocalIO);
}

}  // namespace varnok::platform
