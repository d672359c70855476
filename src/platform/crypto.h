// Hashes and MACs for request signing (OpenSSL on POSIX, CNG on Windows).
#pragma once

#include <string>
#include <string_view>

namespace varnok::platform {

// Raw 32-byte digests.
std::string sha256(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);
// Lower-case hex of raw bytes.
std::string toHex(std::string_view bytes);

}  // namespace varnok::platform
