// The parts of the HTTP transport that every implementation shares.
#include "platform/http_transport.h"

namespace varnok::platform {

// Names are compared exactly, so "ETag" finds nothing where "etag" does. The pointer aims into
// headers and dangles once that vector changes or the response is destroyed.
const std::string* HttpResponse::header(std::string_view lowerName) const {
  for (const auto& [name, value] : headers) {
    if (name == lowerName) return &value;
  }
  return nullptr;
}

ErrorKind errorKindOf(TransportFailure failure) {
  // Without a default label, compilers that check enum switches can report an unlisted cause,
  // which would fall through to Permanent.
  switch (failure) {
    case TransportFailure::Refused:
    case TransportFailure::Reset:
    case TransportFailure::Timeout:
    case TransportFailure::Truncated:
      return ErrorKind::Transient;
    case TransportFailure::NameResolution:
    case TransportFailure::Tls:
    case TransportFailure::ReceiverAborted:
    case TransportFailure::Protocol:
    case TransportFailure::Other:
      break;
  }
  return ErrorKind::Permanent;
}

}  // namespace varnok::platform
