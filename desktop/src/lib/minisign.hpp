#pragma once
// Checks update packages against the configured public key. Both texts are
// base64 of minisign files: the public-key file (a comment line and the key
// line; the key line alone is taken too) and the signature file (comment,
// signature, trusted comment, global signature). Signatures of either
// algorithm are accepted: "ED" (the data's BLAKE2b-512 hash signed,
// minisign's default) and the legacy "Ed" (the data itself signed).
//
// The trusted comment is the part of a signature that says what was signed:
// the global signature covers it together with the data's signature, so
// neither can be moved to other data or reworded without the secret key.

#include <string>
#include <string_view>

namespace korvane::shell {

// Checks that the signature file is one of the key's and that its trusted
// comment is the one the key signed, and returns that comment. The data is
// not needed (nor checked): a release manifest's signature can be read
// before its package is downloaded. Throws std::runtime_error with a
// sentence saying what is wrong.
std::string verify_trusted_comment(std::string_view public_key_base64, std::string_view signature_base64);

// Checks the whole signature: `data` carries a valid signature of the key,
// and the trusted comment is the key's. Returns the trusted comment; throws
// std::runtime_error with a sentence saying what is wrong.
std::string verify_signature(std::string_view public_key_base64, std::string_view signature_base64,
                             std::string_view data);

}  // namespace korvane::shell
