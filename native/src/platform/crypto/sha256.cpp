// SHA-256 through OpenSSL, which picks the processor's SHA instructions when
// it has them.
#include "platform/crypto/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace pellmora::crypto {

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  // Neither call fails short of memory exhaustion, which nothing here could
  // recover from.
  if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(context_);
}

void Sha256::update(std::span<const std::uint8_t> data) {
  EVP_DigestUpdate(context_, data.data(), data.size());
}

Sha256::Digest Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_, digest.data(), &length);
  return digest;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

}  // namespace pellmora::crypto
