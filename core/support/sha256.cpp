/*
 * Computes SHA-256 through libcrypto functions looked up at run time. The first Sha256 built loads
 * the library, and later ones share the same function table. Each object owns one digest context
 * that is started on construction, fed by update() and started again once hex_digest() has read
 * the result, so one object can serve many digests in turn.
 */
#include "core/support/sha256.hpp"

#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include "core/support/errors.hpp"
#include "core/support/shared_library.hpp"

namespace korvane {
namespace {

// libcrypto, opened at the first digest (shared_library.hpp says why), of the
// major version the headers were built for.
struct Crypto {
  // Must stay the first member: the initialisers below run in declaration order and look their
  // functions up in it.
  SharedLibrary library{"libcrypto.so." + std::to_string(OPENSSL_VERSION_MAJOR)};
  decltype(&EVP_MD_CTX_new) md_ctx_new = library.function<decltype(&EVP_MD_CTX_new)>("EVP_MD_CTX_new");
  decltype(&EVP_MD_CTX_free) md_ctx_free = library.function<decltype(&EVP_MD_CTX_free)>("EVP_MD_CTX_free");
  decltype(&EVP_sha256) sha256 = library.function<decltype(&EVP_sha256)>("EVP_sha256");
  decltype(&EVP_DigestInit_ex) digest_init = library.function<decltype(&EVP_DigestInit_ex)>("EVP_DigestInit_ex");
  decltype(&EVP_DigestUpdate) digest_update = library.function<decltype(&EVP_DigestUpdate)>("EVP_DigestUpdate");
  decltype(&EVP_DigestFinal_ex) digest_final = library.function<decltype(&EVP_DigestFinal_ex)>("EVP_DigestFinal_ex");
};

const Crypto& crypto() {
  // Initialised once even when threads race to it. If loading throws, the next call tries again.
  static const Crypto loaded;
  return loaded;
}

}  // namespace

// OpenSSL picks the processor's SHA instructions where it has them, which
// keeps a digest of a large download close to the speed of the disk.
struct Sha256::State {
  EVP_MD_CTX* context = crypto().md_ctx_new();
  ~State() { crypto().md_ctx_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (!state_->context) throw CoreError("Out of memory while preparing a SHA-256 digest.");
  reset();
}

// Defaulted here, where State is complete, as unique_ptr needs for deleting it. A moved-from
// object has no State and may only be destroyed or assigned to.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::reset() {
  if (crypto().digest_init(state_->context, crypto().sha256(), nullptr) != 1) {
    throw CoreError("The SHA-256 digest could not be started.");
  }
}

void Sha256::update(std::string_view bytes) {
  if (bytes.empty()) return;
  if (crypto().digest_update(state_->context, bytes.data(), bytes.size()) != 1) {
    throw CoreError("The SHA-256 digest could not be updated.");
  }
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (crypto().digest_final(state_->context, digest, &length) != 1) {
    throw CoreError("The SHA-256 digest could not be finished.");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xba becomes "ba", and the 32 bytes of a digest become 64 digits.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  // A finalised context takes no more input until it is initialised again.
  reset();
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.hex_digest();
}

}  // namespace korvane
