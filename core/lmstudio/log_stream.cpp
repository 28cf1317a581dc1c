#include "core/lmstudio/log_stream.hpp"

#include "core/support/errors.hpp"
#include "core/support/json.hpp"
#include "core/support/log.hpp"
#include "core/support/process.hpp"
#include "core/support/task_scope.hpp"
#include "core/support/text.hpp"
#include "core/support/tools.hpp"

namespace korvane::lmstudio {
namespace {

// A longer line is skipped like an unreadable one.
constexpr std::size_t kMaxLine = 1 << 20;

// The first of `keys` that the object has decides, even when its value is
// not a number.
std::optional<double> number_of(const Json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (const Json* value = json::member(object, key)) {
      if (!value->is_number()) return std::nullopt;
      return value->get<double>();
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<records::TelemetrySample> parse_log_event(std::string_view line) {
  const auto value = json::try_parse(line);
  if (!value || !value->is_object()) return std::nullopt;
  // The tool nests a generation's statistics under "data" ("stats" inside
  // the "llm.prediction.output" record); older lines carry them at the top.
  const Json* stats = json::get_object(*value, "stats");
  if (!stats) {
    if (const Json* data = json::get_object(*value, "data")) stats = json::get_object(*data, "stats");
  }
  const Json& source = stats ? *stats : *value;
  records::TelemetrySample sample;
  sample.source = "lms_log";
  sample.tokens_per_second = number_of(source, {"tokensPerSecond", "tokens_per_second"});
  sample.ttft_seconds =
      number_of(source, {"timeToFirstTokenSeconds", "timeToFirstTokenSec", "time_to_first_token_seconds"});
  sample.raw = *value;
  return sample;
}

struct LogObserver::Running {
  explicit Running(process::Process started) : child(std::move(started)) {}
  process::Process child;
};

namespace {

Task<void> read_lines(std::shared_ptr<LogObserver::Running> running, LogObserver::Callback callback) {
  process::Process& child = running->child;
  std::vector<char> buffer(65536);
  std::string pending;
  bool skipping = false;
  auto deliver = [&](std::string_view line) -> std::optional<records::TelemetrySample> {
    return parse_log_event(text::repair_utf8(line));
  };
  while (true) {
    const std::size_t n = co_await child.read_stdout(buffer);
    if (n == 0) break;
    std::string_view chunk(buffer.data(), n);
    std::size_t start = 0;
    while (true) {
      const auto end = chunk.find('\n', start);
      if (end == std::string_view::npos) break;
      if (!skipping) {
        pending.append(chunk.substr(start, end - start));
        if (auto sample = deliver(pending)) co_await callback(*sample);
      }
      pending.clear();
      skipping = false;
      start = end + 1;
    }
    if (!skipping) pending.append(chunk.substr(start));
    if (pending.size() > kMaxLine) {
      pending.clear();
      skipping = true;
    }
  }
  if (!skipping && !pending.empty()) {
    if (auto sample = deliver(pending)) co_await callback(*sample);
  }
}

}  // namespace

LogObserver::LogObserver(std::string executable) : executable_(std::move(executable)) {}

// Without stop(), the reader's scope cancels it; the child is killed and
// reaped when the reader lets go of it.
LogObserver::~LogObserver() = default;

bool LogObserver::start(const async::Executor& executor, Callback callback) {
  process::Options options;
  options.argv = {tools::resolve_executable(executable_), "log", "stream", "--source", "model", "--filter", "output",
                  "--json", "--stats"};
  options.stderr_mode = process::Stream::null;
  try {
    running_ = std::make_shared<Running>(process::Process::start(executor, std::move(options)));
  } catch (const Error& error) {
    log::warning(std::string("The LM Studio log stream did not start: ") + error.what());
    return false;
  }
  // The reader shares the child with the observer, so an observer destroyed
  // without stop() leaves nothing dangling.
  reader_ = std::make_unique<async::TaskScope>(executor);
  reader_->spawn(read_lines(running_, std::move(callback)));
  return true;
}

Task<void> LogObserver::stop() {
  if (!running_) co_return;
  Running& running = *running_;
  if (running.child.running()) co_await running.child.stop(std::chrono::seconds(3));
  co_await reader_->close();
  running_.reset();
}

}  // namespace korvane::lmstudio
