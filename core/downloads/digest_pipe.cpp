#include "core/downloads/digest_pipe.hpp"
#include "core/support/async.hpp"

namespace korvane::downloads {
namespace {

// Enough to ride out a moment in which the digest falls behind, small
// enough not to matter beside a model's size.
constexpr std::size_t kQueuedLimit = std::size_t{8} << 20;
// The job is woken once this much waits (or the pipe closes), not for every
// piece: on a virtual machine each wake-up costs more than digesting a
// small piece.
constexpr std::size_t kWakeBytes = std::size_t{1} << 20;

}  // namespace

DigestPipe::DigestPipe(Sha256 digest) : digest_(std::move(digest)) {}

Task<void> DigestPipe::run() {
  co_await async::begin_cleanup();
  co_await async::run_on_pool([this](const std::atomic<bool>&) { digest_all(); });
}

void DigestPipe::digest_all() {
  std::unique_lock lock(mutex_);
  while (true) {
    ready_.wait(lock, [&] { return queued_bytes_ >= kWakeBytes || restarts_ > 0 || closed_; });
    // Once awake, drain the queue whole, so a queue hovering at the wake
    // mark does not wake the job for every piece.
    while (!queue_.empty()) {
      Piece piece = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      if (piece.restart) {
        digest_.reset();
      } else {
        digest_.update(piece.bytes);
      }
      lock.lock();
      if (piece.restart) --restarts_;
      queued_bytes_ -= piece.bytes.size();
      piece.bytes.clear();
      spare_.push_back(std::move(piece.bytes));
      space_.notify_one();
    }
    if (closed_) break;
  }
  ended_ = true;
  space_.notify_all();
}

void DigestPipe::push(std::string_view bytes) {
  std::unique_lock lock(mutex_);
  space_.wait(lock, [&] { return queued_bytes_ <= kQueuedLimit || ended_; });
  if (ended_) return;
  Piece piece;
  if (!spare_.empty()) {
    piece.bytes = std::move(spare_.back());
    spare_.pop_back();
  }
  piece.bytes.assign(bytes);
  const bool wake = queued_bytes_ < kWakeBytes && queued_bytes_ + bytes.size() >= kWakeBytes;
  queued_bytes_ += bytes.size();
  queue_.push_back(std::move(piece));
  if (wake) ready_.notify_one();
}

void DigestPipe::restart() {
  std::lock_guard lock(mutex_);
  queue_.push_back(Piece{true, {}});
  ++restarts_;
  ready_.notify_one();
}

void DigestPipe::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  ready_.notify_one();
}

std::string DigestPipe::hex_digest() { return digest_.hex_digest(); }

}  // namespace korvane::downloads
