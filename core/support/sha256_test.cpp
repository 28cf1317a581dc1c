/*
 * Compares digests with published values and checks that splitting the input, an empty piece among
 * it, changes nothing.
 */
#include "core/support/sha256.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(Sha256, KnownDigestsFedWholeOrInPieces) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 digest;
  digest.update("a");
  digest.update("");
  digest.update("bc");
  EXPECT_EQ(digest.hex_digest(), sha256_hex("abc"));
  // It starts over after a digest, and on reset.
  digest.update("abc");
  // Matches only if the previous hex_digest() left no earlier input behind; otherwise this would
  // be the digest of "abcabc".
  EXPECT_EQ(digest.hex_digest(), sha256_hex("abc"));
  digest.update("zzz");
  digest.reset();
  EXPECT_EQ(digest.hex_digest(), sha256_hex(""));
}

}  // namespace
}  // namespace korvane
