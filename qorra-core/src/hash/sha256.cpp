// SHA-256 through OpenSSL's EVP interface.
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "qorra_core/hash.hpp"

namespace qorra_core {
namespace {

// Fetching the algorithm once avoids a provider lookup on every call, which
// matters when hashing many small files.
const EVP_MD* sha256_md() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

Digest32 sha256(std::string_view data) noexcept {
  Digest32 out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, sha256_md(), nullptr) != 1 || len != out.size()) {
    std::fputs("qorra_core: SHA-256 is unavailable from the crypto library\n", stderr);
    std::abort();
  }
  return out;
}

}  // namespace qorra_core
