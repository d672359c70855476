// WinHTTP's error codes as our errors, reachable for tests.
#pragma once

#include "base/error.h"

namespace varnok::platform {

// The error of a failed WinHTTP call: its kind follows from the code alone.
// Its text names the cause ("connection refused", "timeout", "tls", ...),
// then says it in words, then gives the code in brackets:
// "tls: certificate not trusted [12045]". The words are our own for the codes
// a user meets, else the system's text for the code. `secureFlags`: the
// WINHTTP_CALLBACK_STATUS_FLAG_* bits WinHTTP reported for a refused
// certificate, 0 when none.
Error winHttpError(unsigned long code, unsigned long secureFlags = 0);

}  // namespace varnok::platform
