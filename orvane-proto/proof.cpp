#include "orvane-proto/proof.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>

namespace orvane {

std::array<std::uint8_t, 32> password_proof(std::string_view password, const std::array<std::uint8_t, 16>& nonce) {
  std::array<std::uint8_t, 32> digest{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int length = 0;
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, password.data(), password.size()) == 1 &&
                  EVP_DigestUpdate(ctx, nonce.data(), nonce.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, digest.data(), &length) == 1 && length == digest.size();
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    // Without a digest no password could ever be checked; admitting anybody is not an option.
    std::fputs("fatal: SHA-256 is not available\n", stderr);
    std::abort();
  }
  return digest;
}

}  // namespace orvane
