/*
 * Computes SHA-256, HMAC-SHA-256 and MD5 through OpenSSL and returns the raw digest bytes in a
 * std::string. The two SHA-256 functions work in one call and keep nothing afterwards. Md5 carries
 * an OpenSSL context from one update() to the next, and its ok flag, cleared by the first failure,
 * turns later updates into no-ops and makes finish() return an empty string.
 */
#include "platform/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace varnok::platform {

// OpenSSL reports failure of these one-shot calls only for allocation failures
// or an unknown digest, neither of which can happen with SHA-256, so the
// functions keep their non-failing signatures.
std::string sha256(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // HMAC takes the key length as an int, so a key must stay below 2 GiB.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data(), &length);
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

struct Md5::State {
  EVP_MD_CTX* ctx = nullptr;
  bool ok = false;
};

Md5::Md5() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  state_->ok = state_->ctx != nullptr && EVP_DigestInit_ex(state_->ctx, EVP_md5(), nullptr) == 1;
}

// EVP_MD_CTX_free accepts null, so a failed allocation needs no check here.
Md5::~Md5() { EVP_MD_CTX_free(state_->ctx); }

void Md5::update(const char* data, size_t size) {
  if (state_->ok && size > 0) state_->ok = EVP_DigestUpdate(state_->ctx, data, size) == 1;
}

std::string Md5::finish() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (!state_->ok || EVP_DigestFinal_ex(state_->ctx, digest.data(), &length) != 1) return {};
  // The context is finalised now: a second finish() returns an empty string and a later update()
  // is ignored.
  state_->ok = false;
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

}  // namespace varnok::platform
