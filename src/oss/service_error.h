// Service errors: the error document, the code a body-less answer stands for,
// and the kind each HTTP status gives an error.
#pragma once

#include <string>

#include "base/error.h"

namespace varnok::platform {
struct HttpResponse;
}

namespace varnok::oss {

// The kind of error an HTTP error status stands for: 408, 429 and 5xx
// Transient (another request may succeed), 404 NotFound, 412
// PreconditionFailed, anything else Permanent.
ErrorKind kindOfStatus(long status);

// "oss: service error: status 403, AccessDenied: <message>, request id <id>",
// from the error document in the body, or for a HEAD answer (which has no
// body) from the document in the x-oss-err header; without a document the code
// comes from the status (`objectRequest` picks NoSuchKey over NoSuchBucket).
// Fields the answer lacks are left out.
std::string serviceErrorText(const platform::HttpResponse& response, bool objectRequest);

// The error for an answer with an error status: serviceErrorText with the
// status's kind, except that the code InvalidObjectState (403: an object of a
// cold storage class that is not restored) is of kind Archived.
Error serviceError(const platform::HttpResponse& response, bool objectRequest);

}  // namespace varnok::oss
