#pragma once
// SHA-256 digests, fed piece by piece, for checking what was downloaded.

#include <memory>
#include <string>
#include <string_view>

namespace korvane {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  // The digest of everything fed so far, as 64 lower-case hex digits. The
  // object starts over afterwards.
  std::string hex_digest();
  // Forgets what was fed.
  void reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest of one text.
std::string sha256_hex(std::string_view bytes);

}  // namespace korvane
