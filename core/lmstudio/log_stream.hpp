#pragma once
// The speed and time to first token of each finished generation, from the
// long-running child `lms log stream --source model --filter output --json
// --stats`, one sample per output line.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/telemetry.hpp"
#include "core/support/async.hpp"

namespace korvane::async {
class TaskScope;
}

namespace korvane::lmstudio {

// A sample with source "lms_log", or nullopt for a line that is not a JSON
// object.
std::optional<records::TelemetrySample> parse_log_event(std::string_view line);

class LogObserver {
 public:
  using Callback = std::function<Task<void>(const records::TelemetrySample&)>;

  explicit LogObserver(std::string executable = "lms");
  ~LogObserver();
  LogObserver(const LogObserver&) = delete;
  LogObserver& operator=(const LogObserver&) = delete;

  // Starts the child and its reader; false when the child cannot be started.
  // Samples reach `callback` one at a time, in line order.
  bool start(const async::Executor& executor, Callback callback);
  // Ends the child (SIGTERM, then SIGKILL after 3 s) and the reader. Never
  // fails, whatever ended the reader.
  Task<void> stop();

  // The running child and its reader (shared with the reader task).
  struct Running;

 private:
  std::string executable_;
  std::shared_ptr<Running> running_;
  std::unique_ptr<async::TaskScope> reader_;
};

}  // namespace korvane::lmstudio
