// SHA-256 (FIPS 180-4) over data given in pieces, on OpenSSL's EVP digests.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace pellmora::crypto {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> data);
  // Ends the computation; the object takes no more data afterwards.
  Digest finish();

 private:
  ::evp_md_ctx_st* context_;
};

// Two lower-case hexadecimal digits per byte, high half first.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace pellmora::crypto
