#include "platform/crypto.h"

#include <windows.h>
#include <bcrypt.h>

#include <array>

namespace varnok::platform {
namespace {

constexpr size_t kDigestBytes = 32;

// Algorithm providers are opened once and shared: CNG allows hash objects of
// one provider to be created from several threads at once.
BCRYPT_ALG_HANDLE provider(bool hmac) {
  static const BCRYPT_ALG_HANDLE plain = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    return h;
  }();
  static const BCRYPT_ALG_HANDLE keyed = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr,
                                BCRYPT_ALG_HANDLE_HMAC_FLAG);
    return h;
  }();
  return hmac ? keyed : plain;
}

// CNG fails these calls only when the provider cannot be loaded or memory runs
// out; the signatures stay non-failing like their OpenSSL counterparts, and a
// failure gives an empty digest, which no server accepts as a signature.
std::string digest(bool hmac, std::string_view key, std::string_view data) {
  BCRYPT_ALG_HANDLE alg = provider(hmac);
  if (alg == nullptr) return {};
  BCRYPT_HASH_HANDLE hash = nullptr;
  auto* keyBytes = reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
  if (!BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, hmac ? keyBytes : nullptr,
                                       hmac ? static_cast<ULONG>(key.size()) : 0, 0))) {
    return {};
  }
  std::array<unsigned char, kDigestBytes> out{};
  bool ok = true;
  // BCryptHashData takes a ULONG length; feed large inputs in pieces.
  constexpr size_t kChunk = 1u << 30;
  for (size_t at = 0; ok && at < data.size(); at += kChunk) {
    size_t n = data.size() - at < kChunk ? data.size() - at : kChunk;
    ok = BCRYPT_SUCCESS(BCryptHashData(
        hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + at)),
        static_cast<ULONG>(n), 0));
  }
  ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, out.data(), kDigestBytes, 0));
  BCryptDestroyHash(hash);
  if (!ok) return {};
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

}  // namespace

std::string sha256(std::string_view data) { return digest(false, {}, data); }

std::string hmacSha256(std::string_view key, std::string_view data) {
  return digest(true, key, data);
}

}  // namespace varnok::platform
