// The digest taken beside a transfer: what is pushed from another thread,
// in order, across restarts, and more than the queue holds at once.
#include "core/downloads/digest_pipe.hpp"
#include "core/support/async.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace korvane::downloads {
namespace {

TEST(DigestPipe, DigestsWhatThePushingThreadSendsInOrder) {
  std::string whole;
  DigestPipe pipe;
  std::thread producer([&] {
    pipe.push("thrown away");
    pipe.restart();
    // Far more than the queue holds, so the producer must wait for the job.
    for (int i = 0; i < 64; ++i) {
      const std::string piece(512 * 1024, static_cast<char>('a' + i % 26));
      whole += piece;
      pipe.push(piece);
    }
    pipe.close();
  });
  async::run_blocking(pipe.run());
  producer.join();
  EXPECT_EQ(pipe.hex_digest(), sha256_hex(whole));

  DigestPipe empty;
  empty.close();
  async::run_blocking(empty.run());
  EXPECT_EQ(empty.hex_digest(), sha256_hex(""));

  // Continuing a digest of what came before.
  Sha256 before;
  before.update("ab");
  DigestPipe continued(std::move(before));
  continued.push("c");
  continued.close();
  async::run_blocking(continued.run());
  EXPECT_EQ(continued.hex_digest(), sha256_hex("abc"));
}

}  // namespace
}  // namespace korvane::downloads
