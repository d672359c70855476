#include "platform/http_transport.h"

namespace varnok::platform {

const std::string* HttpResponse::header(std::string_view lowerName) const {
  for (const auto& [name, value] : headers) {
    if (name == lowerName) return &value;
  }
  return nullptr;
}

}  // namespace varnok::platform
