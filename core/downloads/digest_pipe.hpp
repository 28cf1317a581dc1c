#pragma once
// The SHA-256 of a download taken beside the transfer: the transfer's thread
// hands over each piece it has written, and a job on the thread pool digests
// them, so the transfer waits for the digest only when it runs far ahead.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/sha256.hpp"
#include "core/support/task.hpp"

namespace korvane::downloads {

class DigestPipe {
 public:
  // Continues `digest` (of the bytes that came before, if any).
  explicit DigestPipe(Sha256 digest = {});
  DigestPipe(const DigestPipe&) = delete;
  DigestPipe& operator=(const DigestPipe&) = delete;

  // The digesting job: returns once the pipe is closed and everything in it
  // is digested. It does not stop for a cancellation, so the producer must
  // close the pipe on every path (what is queued is a few megabytes at most,
  // digested in milliseconds); then the job's end never adds a second
  // failure to the producer's.
  Task<void> run();

  // From the producing thread, in order. `push` copies the bytes and waits
  // while more than a few megabytes are still queued.
  void push(std::string_view bytes);
  // Everything so far is forgotten: the bytes start over.
  void restart();
  // No more pieces come.
  void close();

  // The digest of everything pushed since the start or the last restart;
  // only once `run` has returned normally.
  std::string hex_digest();

 private:
  struct Piece {
    bool restart = false;
    std::string bytes;
  };
  void digest_all();

  Sha256 digest_;
  std::mutex mutex_;
  std::condition_variable ready_;  // a piece came, or the pipe closed
  std::condition_variable space_;  // the queue shrank, or the job ended
  std::deque<Piece> queue_;
  std::vector<std::string> spare_;  // emptied buffers, reused by push
  std::size_t queued_bytes_ = 0;
  int restarts_ = 0;  // restart marks in the queue
  bool closed_ = false;
  bool ended_ = false;
};

}  // namespace korvane::downloads
