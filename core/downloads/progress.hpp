#pragma once
// What a download reports while it runs, and the errors it ends with.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/support/errors.hpp"

namespace korvane::downloads {

// A download that failed; its text is shown to the user unchanged.
class DownloadError : public CoreError {
 public:
  using CoreError::CoreError;
  const char* kind_name() const noexcept override { return "DownloadError"; }
};

struct DownloadProgress {
  std::string detail;
  std::int64_t completed = 0;          // bytes so far
  std::optional<std::int64_t> total;  // bytes expected, when known

  // completed / total * 100 clamped to 0..100; nullopt without a positive
  // total.
  std::optional<double> percent() const;
};

// Called synchronously, on the event loop, for every step of a download.
using ProgressCallback = std::function<void(const DownloadProgress&)>;

// "unknown size" for none, 0 or less; else B, KB, MB, GB or TB by powers of
// 1024: whole bytes ("512 B"), one decimal above ("1.5 KB", "2048.0 TB").
std::string human_bytes(std::optional<std::int64_t> value);

// Thins byte progress to what a window can show: a record passes when at
// least `interval` passed since the last one that passed, and the finishing
// one (total known and completed at least total) always passes. A passing
// record with a known, non-zero total gets "· <done> of <total>" added to
// its detail.
class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ProgressThrottle(Clock::duration interval = std::chrono::milliseconds(250),
                            std::function<Clock::time_point()> now = Clock::now);

  // The record to pass on, or nullopt when it is dropped.
  std::optional<DownloadProgress> offer(const DownloadProgress& progress);

 private:
  Clock::duration interval_;
  std::function<Clock::time_point()> now_;
  std::optional<Clock::time_point> last_;
};

}  // namespace korvane::downloads
