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

namespace {

constexpr size_t kMd5Bytes = 16;

BCRYPT_ALG_HANDLE md5Provider() {
  static const BCRYPT_ALG_HANDLE h = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    BCryptOpenAlgorithmProvider(&opened, BCRYPT_MD5_ALGORITHM, nullptr, 0);
    return opened;
  }();
  return h;
}

}  // namespace

struct Md5::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = false;
};

Md5::Md5() : state_(std::make_unique<State>()) {
  BCRYPT_ALG_HANDLE alg = md5Provider();
  state_->ok = alg != nullptr &&
               BCRYPT_SUCCESS(BCryptCreateHash(alg, &state_->hash, nullptr, 0, nullptr, 0, 0));
}

Md5::~Md5() {
  if (state_->hash != nullptr) BCryptDestroyHash(state_->hash);
}

void Md5::update(const char* data, size_t size) {
  // BCryptHashData takes a ULONG length; feed large inputs in pieces.
  constexpr size_t kChunk = 1u << 30;
  for (size_t at = 0; state_->ok && at < size; at += kChunk) {
    size_t n = size - at < kChunk ? size - at : kChunk;
    state_->ok = BCRYPT_SUCCESS(BCryptHashData(
        state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data + at)),
        static_cast<ULONG>(n), 0));
  }
}

std::string Md5::finish() {
  std::array<unsigned char, kMd5Bytes> out{};
  if (!state_->ok || !BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, out.data(), kMd5Bytes, 0))) {
    return {};
  }
  state_->ok = false;
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

}  // namespace varnok::platform
