#pragma once
// Checks update packages against the configured public key. Both texts are
// base64 of minisign files: the public-key file (a comment line and the key
// line) and the signature file (comment, signature, trusted comment, global
// signature). Signatures of either algorithm are accepted: "ED" (the data's
// BLAKE2b-512 hash signed, minisign's default) and the legacy "Ed" (the data
// itself signed). The trusted comment is checked too.

#include <string_view>

namespace korvane::shell {

// Returns when `data` carries a valid signature of the key; otherwise throws
// std::runtime_error with a sentence saying what is wrong.
void verify_signature(std::string_view public_key_base64, std::string_view signature_base64, std::string_view data);

}  // namespace korvane::shell
