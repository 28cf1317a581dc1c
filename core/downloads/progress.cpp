#include "core/downloads/progress.hpp"

#include <algorithm>
#include <cstdio>

namespace korvane::downloads {

std::optional<double> DownloadProgress::percent() const {
  if (!total || *total <= 0) return std::nullopt;
  const double value = static_cast<double>(completed) / static_cast<double>(*total) * 100.0;
  return std::clamp(value, 0.0, 100.0);
}

std::string human_bytes(std::optional<std::int64_t> value) {
  if (!value || *value <= 0) return "unknown size";
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double amount = static_cast<double>(*value);
  std::size_t unit = 0;
  while (amount >= 1024.0 && unit + 1 < std::size(kUnits)) {
    amount /= 1024.0;
    ++unit;
  }
  char buffer[64];
  if (unit == 0) {
    std::snprintf(buffer, sizeof buffer, "%lld B", static_cast<long long>(*value));
  } else {
    std::snprintf(buffer, sizeof buffer, "%.1f %s", amount, kUnits[unit]);
  }
  return buffer;
}

ProgressThrottle::ProgressThrottle(Clock::duration interval, std::function<Clock::time_point()> now)
    : interval_(interval), now_(std::move(now)) {}

std::optional<DownloadProgress> ProgressThrottle::offer(const DownloadProgress& progress) {
  const Clock::time_point now = now_();
  const bool finishing = progress.total && progress.completed >= *progress.total;
  if (!finishing && last_ && now - *last_ < interval_) return std::nullopt;
  last_ = now;
  DownloadProgress shown = progress;
  if (progress.total && *progress.total != 0) {
    shown.detail += " \u00b7 " + human_bytes(progress.completed) + " of " + human_bytes(progress.total);
  }
  return shown;
}

}  // namespace korvane::downloads
