// The parts of the HTTP transport that every implementation shares.
#include "platform/http_transport.h"

namespace varnok::platform {

const std::string* HttpResponse::header(std::string_view lowerName) const {
  for (const auto& [name, value] : headers) {
    if (name == lowerName) return &value;
  }
  return nullptr;
}

ErrorKind errorKindOf(TransportFailure failure) {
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

std::string_view describe(TransportFailure failure) {
  switch (failure) {
    case TransportFailure::Refused:
      return "connection refused";
    case TransportFailure::Timeout:
      return "timeout";
    case TransportFailure::Reset:
      return "connection reset";
    case TransportFailure::Truncated:
      return "unexpected EOF";
    case TransportFailure::NameResolution:
      return "could not resolve host";
    case TransportFailure::Tls:
      return "tls";
    case TransportFailure::Protocol:
      return "protocol error";
    case TransportFailure::ReceiverAborted:
      return "aborted by receiver";
    case TransportFailure::Other:
      break;
  }
  return "http transport";
}

}  // namespace varnok::platform
