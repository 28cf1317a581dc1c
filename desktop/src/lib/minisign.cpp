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

struct SignatureFile {
  bool prehashed = true;  // "ED"; "Ed" signs the data itself
  std::string signature;  // of the data (or its hash), crypto_sign_BYTES
  std::string trusted_comment;
  std::string global;  // of the signature and the trusted comment
};

// The signature file, when it is one of `key`'s.
SignatureFile read_signature(std::string_view base64, const PublicKey& key) {
  const auto lines = lines_of(from_base64(base64, "update signature"));
  const std::string trusted_prefix = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(trusted_prefix)) {
    throw std::runtime_error("The update signature is not a minisign signature.");
  }
  const std::string packed = from_base64(lines[1], "update signature");
  if (packed.size() != 2 + kKeyIdBytes + crypto_sign_BYTES) {
    throw std::runtime_error("The update signature is not a minisign signature.");
  }
  const std::string algorithm = packed.substr(0, 2);
  if (algorithm != "ED" && algorithm != "Ed") {
    throw std::runtime_error("The update signature uses an unknown algorithm.");
  }
  if (packed.compare(2, kKeyIdBytes, reinterpret_cast<const char*>(key.id.data()), kKeyIdBytes) != 0) {
    throw std::runtime_error("The update was signed with another key than the configured one.");
  }
  return {algorithm == "ED", packed.substr(2 + kKeyIdBytes), lines[2].substr(trusted_prefix.size()),
          from_base64(lines[3], "update signature")};
}

bool signed_by(const PublicKey& key, const std::string& signature, std::string_view message) {
  return signature.size() == crypto_sign_BYTES &&
         crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     key.key.data()) == 0;
}

bool trusted_comment_signed_by(const PublicKey& key, const SignatureFile& file) {
  return signed_by(key, file.global, file.signature + file.trusted_comment);
}

void start_sodium() {
  if (sodium_init() < 0) throw std::runtime_error("The signature checker could not start.");
}

}  // namespace

std::string verify_trusted_comment(std::string_view public_key_base64, std::string_view signature_base64) {
  start_sodium();
  const PublicKey key = read_public_key(public_key_base64);
  const SignatureFile file = read_signature(signature_base64, key);
  // Without the data, another key that has the configured key's id cannot
  // be told from a reworded comment: either fails this one check.
  if (!trusted_comment_signed_by(key, file)) {
    throw std::runtime_error(
        "The update signature was not made with the configured key, or its trusted comment has been altered.");
  }
  return file.trusted_comment;
}

std::string verify_signature(std::string_view public_key_base64, std::string_view signature_base64,
                             std::string_view data) {
  start_sodium();
  const PublicKey key = read_public_key(public_key_base64);
  const SignatureFile file = read_signature(signature_base64, key);
  bool matches;
  if (file.prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    matches = signed_by(key, file.signature, {reinterpret_cast<const char*>(hash.data()), hash.size()});
  } else {
    matches = signed_by(key, file.signature, data);
  }
  if (!matches) throw std::runtime_error("The update's signature does not match its content.");
  if (!trusted_comment_signed_by(key, file)) {
    throw std::runtime_error("The update signature's trusted comment has been altered.");
  }
  return file.trusted_comment;
}

}  // namespace korvane::shell
