// Hashes and MACs for request signing and for checking downloaded bytes
// (OpenSSL on POSIX, CNG on Windows).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace varnok::platform {

// Raw 32-byte digests.
std::string sha256(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);
// Lower-case hex of raw bytes.
std::string toHex(std::string_view bytes);

// The MD5 of bytes fed in pieces, for the Content-MD5 a service sends with
// an object. One thread at a time. Should the system's library fail (it
// fails only when it cannot be loaded or memory runs out), finish() gives an
// empty digest, which matches no Content-MD5.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void update(const char* data, size_t size);
  // The raw 16-byte digest of everything fed so far; feed nothing after it.
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace varnok::platform
