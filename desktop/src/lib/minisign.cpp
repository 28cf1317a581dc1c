#include "desktop/src/lib/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane::shell {
namespace {

constexpr std::size_t kKeyIdBytes = 8;

std::string from_base64(std::string_view text, const char* what) {
  std::string out(text.size(), '\0');
  std::size_t size = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \r\n\t",
                        &size, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    throw std::runtime_error(std::string("The ") + what + " is not valid base64.");
  }
  out.resize(size);
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

PublicKey read_public_key(std::string_view base64) {
  const std::string file = from_base64(base64, "update public key");
  std::string packed;
  const auto lines = lines_of(file);
  if (lines.size() == 2 && lines[0].starts_with("untrusted comment:")) {
    packed = from_base64(lines[1], "update public key");
  } else if (file.size() == 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES) {
    packed = file;
  }
  if (packed.size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || packed.compare(0, 2, "Ed") != 0) {
    throw std::runtime_error("The update public key is not a minisign public key.");
  }
  PublicKey key;
  std::copy_n(packed.begin() + 2, kKeyIdBytes, key.id.begin());
  std::copy_n(packed.begin() + 2 + kKeyIdBytes, crypto_sign_PUBLICKEYBYTES, key.key.begin());
  return key;
}

}  // namespace

void verify_signature(std::string_view public_key_base64, std::string_view signature_base64, std::string_view data) {
  if (sodium_init() < 0) throw std::runtime_error("The signature checker could not start.");
  const PublicKey key = read_public_key(public_key_base64);

  const auto lines = lines_of(from_base64(signature_base64, "update signature"));
  const std::string trusted_prefix = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(trusted_prefix)) {
    throw std::runtime_error("The update signature is not a minisign signature.");
  }
  const std::string signature = from_base64(lines[1], "update signature");
  if (signature.size() != 2 + kKeyIdBytes + crypto_sign_BYTES) {
    throw std::runtime_error("The update signature is not a minisign signature.");
  }
  const std::string algorithm = signature.substr(0, 2);
  if (algorithm != "ED" && algorithm != "Ed") {
    throw std::runtime_error("The update signature uses an unknown algorithm.");
  }
  if (signature.compare(2, kKeyIdBytes, reinterpret_cast<const char*>(key.id.data()), kKeyIdBytes) != 0) {
    throw std::runtime_error("The update was signed with another key than the configured one.");
  }
  const auto* signature_bytes = reinterpret_cast<const unsigned char*>(signature.data()) + 2 + kKeyIdBytes;

  int checked;
  if (algorithm == "ED") {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    checked = crypto_sign_verify_detached(signature_bytes, hash.data(), hash.size(), key.key.data());
  } else {
    checked = crypto_sign_verify_detached(signature_bytes, reinterpret_cast<const unsigned char*>(data.data()),
                                          data.size(), key.key.data());
  }
  if (checked != 0) throw std::runtime_error("The update's signature does not match its content.");

  // The global signature covers the signature and the trusted comment.
  const std::string global = from_base64(lines[3], "update signature");
  std::string covered(reinterpret_cast<const char*>(signature_bytes), crypto_sign_BYTES);
  covered += lines[2].substr(trusted_prefix.size());
  if (global.size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global.data()),
                                  reinterpret_cast<const unsigned char*>(covered.data()), covered.size(),
                                  key.key.data()) != 0) {
    throw std::runtime_error("The update signature's trusted comment has been altered.");
  }
}

}  // namespace korvane::shell
