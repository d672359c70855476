// Fuzz target: the transfer-code decoder (Base64, then four "|" fields).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "console/login.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string code(reinterpret_cast<const char*>(data), size);
  varnok::Result<varnok::console::OSSCredentials> credentials =
      varnok::console::parseViroriviCode(code);
  if (!credentials) return 0;
  // The fields were split at every "|": none may hold one.
  for (const std::string* field : {&credentials->accessKeyID, &credentials->accessKeySecret,
                                   &credentials->ossPath, &credentials->region}) {
    if (field->find('|') != std::string::npos) std::abort();
  }
  return 0;
}
