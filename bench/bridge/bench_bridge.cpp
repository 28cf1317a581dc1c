// Start-up time, ping throughput over the pipe (beside a C line responder's,
// the two taking turns over rounds) and peak memory of korvane-core,
// and the passage of agent activity through a live run: eight fake agents
// report steps, the core turns each into a "task.activity" line, and the
// bench times the way from the agent's write to the line's arrival here.
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <utility>

#include "bench/load_average.hpp"
#include "core/support/files.hpp"
#include "core/support/json.hpp"
#include "core/support/process.hpp"

#ifdef KORVANE_BENCH_LIVE_RUN
#include <signal.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "core/support/tools.hpp"
#include "tests/fakes/harness.hpp"
#include "tests/runs/run_fixture.hpp"
#endif

namespace korvane {
namespace {

using Clock = std::chrono::steady_clock;

// Reads protocol lines from the core's output, counting responses.
class LineCounter {
 public:
  explicit LineCounter(process::Process& core) : core_(core) {}
  // Waits until `lines` more complete lines have arrived.
  Task<void> wait_lines(std::size_t lines) {
    while (complete_ < lines) co_await read();
    complete_ -= lines;
  }
  // Waits for at least one more complete line; how many have arrived.
  Task<std::size_t> wait_some() {
    while (complete_ == 0) co_await read();
    co_return std::exchange(complete_, 0);
  }

 private:
  Task<void> read() {
    const std::size_t n = co_await core_.read_stdout(buffer_);
    if (n == 0) throw std::runtime_error("the core closed its output");
    complete_ += static_cast<std::size_t>(std::count(buffer_.begin(), buffer_.begin() + static_cast<long>(n), '\n'));
  }

  process::Process& core_;
  std::vector<char> buffer_ = std::vector<char>(1 << 16);
  std::size_t complete_ = 0;
};

std::string ping(std::size_t i) { return R"({"id":"b)" + std::to_string(i) + R"(","command":"app.ping"})" "\n"; }

// The processor time this process has used, all its threads together.
double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The processor time a child has used so far, all its threads together.
double cpu_seconds_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // utime and stime are the 14th and 15th fields; the text after the name
  // starts at the 3rd.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Pings {
  double per_second = 0;
  // The shares of the time the bench and the server were on a processor.
  double bench_cpu = 0, server_cpu = 0;
};

Task<Pings> pings_per_second(process::Process& core, LineCounter& lines, std::size_t total, std::size_t in_flight) {
  const auto start = Clock::now();
  const double cpu_at_start = own_cpu_seconds(), server_cpu_at_start = cpu_seconds_of(core.pid());
  std::size_t sent = 0;
  std::string batch;
  for (; sent < in_flight && sent < total; ++sent) batch += ping(sent);
  co_await core.write_stdin(batch);
  // The answers of one read are replaced by new commands in one write: a
  // write per answer cost the bench more than the C responder's answer, so
  // the bench set that floor's pace (shown by the processor time below).
  std::size_t answered = 0;
  while (answered < total) {
    const std::size_t arrived = co_await lines.wait_some();
    answered += arrived;
    batch.clear();
    for (std::size_t k = 0; k < arrived && sent < total; ++k) batch += ping(sent++);
    if (!batch.empty()) co_await core.write_stdin(batch);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  co_return Pings{static_cast<double>(total) / seconds, (own_cpu_seconds() - cpu_at_start) / seconds,
                  (cpu_seconds_of(core.pid()) - server_cpu_at_start) / seconds};
}

std::string peak_memory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return line.substr(6);
  }
  return "unknown";
}

// A line server started on pipes, for the launch figures or the pings.
process::Options server_options(std::string program, std::string state_dir) {
  process::Options options;
  options.argv.push_back(std::move(program));
  options.stdin_mode = process::Stream::pipe;
  options.stderr_mode = process::Stream::null;
  options.environment = {{"KORVANE_STATE_DIR", std::move(state_dir)}};
  return options;
}

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count() * 1000;
}

struct Launch {
  double ready_ms;         // start to its first line
  double first_answer_ms;  // start to the answer of one ping sent on its first line
};

Task<Launch> launch_once(const process::Options& options) {
  const auto start = Clock::now();
  auto server = process::Process::start(co_await asio::this_coro::executor, options);
  LineCounter lines(server);
  co_await lines.wait_lines(1);
  Launch launch{milliseconds_since(start), 0};
  co_await server.write_stdin(ping(0));
  co_await lines.wait_lines(1);
  launch.first_answer_ms = milliseconds_since(start);
  server.close_stdin();
  co_await server.wait();
  co_return launch;
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

double median(const std::vector<double>& values) { return percentile(values, 0.5); }

struct Launches {
  std::vector<double> ready_ms, first_answer_ms;
};

// The core and the C responder started in turn, so that both see the same
// load; on a busy machine one launch alone says little.
Task<std::pair<Launches, Launches>> launches(const process::Options& core, const process::Options& floor, int rounds) {
  std::pair<Launches, Launches> out;
  for (int round = 0; round < rounds; ++round) {
    for (auto [options, figures] : {std::pair{&core, &out.first}, std::pair{&floor, &out.second}}) {
      const Launch launch = co_await launch_once(*options);
      figures->ready_ms.push_back(launch.ready_ms);
      figures->first_answer_ms.push_back(launch.first_answer_ms);
    }
  }
  co_return out;
}

// One server's figures, one entry per round.
struct RoundTrips {
  std::vector<Pings> serial;     // one in flight
  std::vector<Pings> pipelined;  // 64 in flight
  std::string peak_memory;
};

// A line server started for the round trips, its first line read. Both
// parts stay where they are made, since the counter holds the process.
struct Served {
  std::unique_ptr<process::Process> process;
  std::unique_ptr<LineCounter> lines;
  RoundTrips* figures;
};

Task<Served> serve(const process::Options& options, RoundTrips& figures) {
  auto server = std::make_unique<process::Process>(process::Process::start(co_await asio::this_coro::executor, options));
  auto lines = std::make_unique<LineCounter>(*server);
  co_await lines->wait_lines(1);
  co_return Served{std::move(server), std::move(lines), &figures};
}

// The core and the C responder take turns, step by step over `rounds`
// rounds, each going first in every other round: the responder's own rate
// moved threefold between two runs on a busy machine, so one run's ratio of
// two figures taken seconds apart said little. Each round's ratio is of two
// figures taken side by side.
Task<std::pair<RoundTrips, RoundTrips>> round_trips(const process::Options& core, const process::Options& floor,
                                                     int rounds) {
  constexpr std::size_t kSerialPings = 5000, kPipelinedPings = 50000, kPipelinedInFlight = 64;
  std::pair<RoundTrips, RoundTrips> out;
  // Each awaited in a statement of its own: g++ 12 mishandles an await
  // within a braced initialiser.
  Served core_server = co_await serve(core, out.first);
  Served floor_server = co_await serve(floor, out.second);
  const std::array<Served*, 2> servers{&core_server, &floor_server};
  for (int round = 0; round < rounds; ++round) {
    const int first = round % 2;
    for (const int side : {first, 1 - first}) {
      Served& server = *servers[static_cast<std::size_t>(side)];
      server.figures->serial.push_back(co_await pings_per_second(*server.process, *server.lines, kSerialPings, 1));
    }
    for (const int side : {first, 1 - first}) {
      Served& server = *servers[static_cast<std::size_t>(side)];
      server.figures->pipelined.push_back(
          co_await pings_per_second(*server.process, *server.lines, kPipelinedPings, kPipelinedInFlight));
    }
  }
  for (Served* server : servers) {
    server->figures->peak_memory = peak_memory(server->process->pid());
    server->process->close_stdin();
    co_await server->process->wait();
  }
  co_return out;
}

// Each round's ratio of the core's rate to the responder's: their median
// and spread, beside the median rates.
void print_round_trips(const char* what, const std::vector<Pings>& ours, const std::vector<Pings>& c,
                       const char* aim) {
  std::vector<double> ours_rates, c_rates, ratios;
  for (std::size_t round = 0; round < ours.size(); ++round) {
    ours_rates.push_back(ours[round].per_second);
    c_rates.push_back(c[round].per_second);
    ratios.push_back(ours[round].per_second / c[round].per_second);
  }
  std::printf("app.ping round trips, %-13s %8.0f per second (C line responder %.0f: %.2f of it%s; median of %zu "
              "rounds' ratios, lowest %.2f, highest %.2f)\n",
              what, median(ours_rates), median(c_rates), median(ratios), aim, ratios.size(),
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
}

Task<void> run() {
  constexpr int kLaunches = 21;
  files::TemporaryDirectory state;
  std::printf("load average at the start:       %s\n", bench::load_average().c_str());
  const process::Options core_options = server_options(KORVANE_CORE_BINARY, state.path().string());
  const process::Options floor_options = server_options(LINE_RESPONDER, state.path().string());
  const auto [core_launches, floor_launches] = co_await launches(core_options, floor_options, kLaunches);
  std::printf("load average after the launches: %s\n", bench::load_average().c_str());
  constexpr int kRounds = 9;
  const auto [core, floor] = co_await round_trips(core_options, floor_options, kRounds);
  const auto print_launch = [&](const char* what, const std::vector<double>& ours, const std::vector<double>& c,
                                const char* aim) {
    std::printf("%-32s %8.2f ms median, %.2f best of %d (C line responder %.2f median, %.2f best; %.2f ms more%s)\n",
                what, median(ours), *std::min_element(ours.begin(), ours.end()), kLaunches, median(c),
                *std::min_element(c.begin(), c.end()), median(ours) - median(c),
                aim);
  };
  print_launch("start to bridge.ready:", core_launches.ready_ms, floor_launches.ready_ms, "; aim: under 10 ms");
  print_launch("start to the first answer:", core_launches.first_answer_ms, floor_launches.first_answer_ms, "");
  print_round_trips("1 in flight:", core.serial, floor.serial, "");
  print_round_trips("64 in flight:", core.pipelined, floor.pipelined, "; aim: at least 0.5");
  // Where the bench is near 100 % and the server is not, the bench sets the
  // pace and the ratio says little.
  const auto share = [](const std::vector<Pings>& rounds, double Pings::*part) {
    std::vector<double> shares;
    for (const Pings& round : rounds) shares.push_back(round.*part * 100);
    return median(shares);
  };
  std::printf("  processor time meanwhile, of the time (medians of the rounds): the core %.0f %% (the bench %.0f %%), "
              "the C line responder %.0f %% (the bench %.0f %%)\n",
              share(core.pipelined, &Pings::server_cpu), share(core.pipelined, &Pings::bench_cpu),
              share(floor.pipelined, &Pings::server_cpu), share(floor.pipelined, &Pings::bench_cpu));
  std::printf("peak resident memory:            %s (aim: under 8 MiB; C line responder %s)\n",
              core.peak_memory.c_str(), floor.peak_memory.c_str());
  std::printf("load average at the end:         %s\n", bench::load_average().c_str());
}

#ifdef KORVANE_BENCH_LIVE_RUN
namespace fs = std::filesystem;

constexpr int kAgents = 8;

// CLOCK_MONOTONIC is system-wide, so the agent's stamp and ours compare.
std::int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

struct Arrival {
  std::string text;
  std::int64_t arrived_ns;
};

// The core's output lines, each stamped when its chunk was read; read on the
// loop as they come so that the stamps are taken at arrival.
class CoreOutput {
 public:
  CoreOutput(process::Process& core, const async::Executor& executor)
      : core_(core), changed_(std::make_unique<async::Notifier>(executor)) {}

  Task<void> pump() {
    std::vector<char> buffer(1 << 16);
    std::string pending;
    while (true) {
      const std::size_t n = co_await core_.read_stdout(buffer);
      const std::int64_t now = monotonic_ns();
      if (n == 0) break;
      std::size_t start = 0;
      const std::string_view chunk(buffer.data(), n);
      for (std::size_t end = chunk.find('\n'); end != std::string_view::npos; end = chunk.find('\n', start)) {
        pending.append(chunk.substr(start, end - start));
        lines_.push_back({std::move(pending), now});
        pending.clear();
        start = end + 1;
      }
      pending.append(chunk.substr(start));
      changed_->notify();
    }
    ended_ = true;
    changed_->notify();
  }

  // The first line from `from` on that `match` accepts; its index.
  Task<std::size_t> wait_for(std::size_t from, const std::function<bool(const Arrival&)>& match,
                             std::chrono::seconds limit = std::chrono::seconds(300)) {
    const auto deadline = Clock::now() + limit;
    for (std::size_t i = from;; ++i) {
      while (i >= lines_.size()) {
        if (ended_) throw std::runtime_error("the core ended while the bench waited");
        if (Clock::now() >= deadline) throw std::runtime_error("the core did not answer in time");
        co_await changed_->wait_for(std::chrono::milliseconds(200));
      }
      if (match(lines_[i])) co_return i;
    }
  }
  const std::vector<Arrival>& lines() const { return lines_; }

 private:
  process::Process& core_;
  std::unique_ptr<async::Notifier> changed_;
  std::vector<Arrival> lines_;
  bool ended_ = false;
};

// Sends commands and waits for their answers.
class CoreClient {
 public:
  CoreClient(process::Process& core, CoreOutput& output) : core_(core), output_(output) {}

  Task<std::string> send(const std::string& command, const Json& payload) {
    const std::string id = "live" + std::to_string(++next_);
    const std::string line = Json{{"id", id}, {"command", command}, {"payload", payload}}.dump() + "\n";
    co_await core_.write_stdin(line);
    co_return id;
  }
  Task<Json> response(const std::string& id, std::size_t from = 0) {
    const std::string marker = "\"id\":\"" + id + "\"";
    const std::function<bool(const Arrival&)> answers = [&](const Arrival& line) {
      return line.text.find(marker) != std::string::npos && line.text.find("\"type\":\"response\"") != std::string::npos;
    };
    const std::size_t at = co_await output_.wait_for(from, answers);
    co_return Json::parse(output_.lines()[at].text);
  }
  // The data of a successful answer.
  Task<Json> ok(const std::string& command, const Json& payload) {
    const std::string id = co_await send(command, payload);
    const Json answer = co_await response(id);
    if (!answer.value("ok", false)) throw std::runtime_error(command + " failed: " + answer.dump());
    co_return answer.value("data", Json());
  }

 private:
  process::Process& core_;
  CoreOutput& output_;
  int next_ = 0;
};

// One agent script: a stream of stamped tool events, then a wait that the
// bench's abort cuts short.
void write_agent_script(const fs::path& script, std::size_t events, double interval_ms) {
  const Json run = {{"stream_events", events}, {"stream_interval_ms", interval_ms}, {"sleep_seconds", 120}};
  const Json value = {{"runs", Json::array({run})}, {"models", {{"stdout", "korvane/coder\n"}}}};
  std::ofstream(script, std::ios::trunc) << value.dump();
}

Task<void> git(const fs::path& root, std::vector<std::string> arguments) {
  std::vector<std::string> argv = {"git", "-C", root.string(), "-c", "user.name=Bench", "-c",
                                   "user.email=bench@example.invalid"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const auto result = co_await tools::run_command(std::move(argv), 60);
  if (result.returncode != 0) throw std::runtime_error("git failed: " + result.stderr_text);
}

Task<fs::path> make_project(CoreClient& client, const fs::path& parent) {
  const Json request = {{"parent", parent.string()}, {"name", "live"}};
  const Json info = co_await client.ok("project.create", request);
  const fs::path root = info.value("path", "");
  std::ofstream(root / "korvane.toml", std::ios::trunc)
      << "[inference]\nbackend = \"lmstudio\"\n\n[lmstudio]\nmodel = \"coder\"\ntelemetry_poll_seconds = 0.25\n\n"
         "[worker]\ntimeout_seconds = 300\nmax_agents = 8\n\n[project]\ntest_command = [\"true\"]\n";
  std::vector<std::string> add = {"add", "-A"};
  co_await git(root, std::move(add));
  std::vector<std::string> commit = {"commit", "-q", "-m", "Bench settings"};
  co_await git(root, std::move(commit));
  co_return root;
}

struct LiveFigures {
  std::size_t activity = 0;       // stamped task.activity lines seen
  std::size_t output_lines = 0;   // every core line in the same window
  std::size_t agents = 0;         // tasks that reported
  double window_seconds = 0;      // first to last stamped arrival
  std::vector<double> latency_ms;
};

// One run of eight tasks whose agents each stream `events`; measured until
// every stamped event has come back, then aborted.
Task<LiveFigures> live_run(CoreClient& client, CoreOutput& output, const fs::path& root, const fs::path& script,
                           std::size_t events, double interval_ms) {
  write_agent_script(script, events, interval_ms);
  Json tasks = Json::array();
  for (int i = 0; i < kAgents; ++i) tasks.push_back(runs::task("t" + std::to_string(i), "Report " + std::to_string(i)));
  const Json plan = {{"goal", "Report activity from eight agents"}, {"tasks", tasks}};
  const Json creation = {{"root", root.string()}, {"plan", plan}, {"mode", "fixed"}, {"concurrency", kAgents},
                         {"max_agents", kAgents}};
  const Json created = co_await client.ok("run.create", creation);
  const Json run = {{"root", root.string()}, {"run_id", created["run_id"]}};
  const std::size_t from = output.lines().size();
  const std::string start = co_await client.send("run.start", run);

  LiveFigures figures;
  std::set<std::string> reporting;
  std::size_t first = 0, last = 0;
  const std::size_t expected = events * kAgents;
  std::size_t cursor = from;
  const std::function<bool(const Arrival&)> stamped = [](const Arrival& line) {
    return line.text.find("\"event\":\"task.activity\"") != std::string::npos &&
           line.text.find("clock ") != std::string::npos;
  };
  while (figures.activity < expected) {
    cursor = co_await output.wait_for(cursor, stamped);
    const Arrival& line = output.lines()[cursor];
    const Json event = Json::parse(line.text);
    const std::string title = event["data"].value("title", "");
    const std::int64_t written = std::stoll(title.substr(title.find("clock ") + 6));
    figures.latency_ms.push_back(static_cast<double>(line.arrived_ns - written) / 1e6);
    reporting.insert(event["data"].value("task_id", ""));
    if (figures.activity++ == 0) first = cursor;
    last = cursor;
    ++cursor;
  }
  figures.agents = reporting.size();
  figures.output_lines = last - first + 1;
  figures.window_seconds =
      static_cast<double>(output.lines()[last].arrived_ns - output.lines()[first].arrived_ns) / 1e9;

  Json abort = run;
  abort["stop_models"] = false;
  co_await client.ok("run.abort", abort);
  co_await client.response(start, from);
  co_return figures;
}

// The latency aim is the paced run's: flat out, the agents write faster
// than the core forwards, and the latency measures the queue they build.
void print_live(const char* label, const LiveFigures& f, const char* aim) {
  const double seconds = std::max(f.window_seconds, 1e-9);
  std::printf("%s\n", label);
  std::printf("  agents reporting at once:        %8zu\n", f.agents);
  std::printf("  task.activity lines written:     %8.0f per second (%zu in %.2f s)\n",
              static_cast<double>(f.activity) / seconds, f.activity, f.window_seconds);
  std::printf("  all core output lines:           %8.0f per second\n", static_cast<double>(f.output_lines) / seconds);
  std::printf("  agent line to task.activity:     %8.3f ms median, %.3f ms p95, %.3f ms max%s\n",
              percentile(f.latency_ms, 0.5), percentile(f.latency_ms, 0.95), percentile(f.latency_ms, 1.0), aim);
}

Task<void> drain(process::Process& core, std::string& log) {
  std::vector<char> buffer(1 << 16);
  while (const std::size_t n = co_await core.read_stderr(buffer)) {
    log.append(buffer.data(), n);
    if (log.size() > (1 << 20)) log.erase(0, log.size() - (1 << 19));
  }
}

// Both measured runs; the core's input is closed at the end, or the core
// stopped when a run went wrong, so that its output ends either way.
Task<void> drive(process::Process& core, CoreClient& client, CoreOutput& output, const fs::path& parent,
                 const fs::path& script, const std::string& log) {
  try {
    const fs::path root = co_await make_project(client, parent);
    // A steady 100 steps a second from each agent, for ten seconds.
    const LiveFigures paced = co_await live_run(client, output, root, script, 1000, 10);
    print_live("live run, 8 agents at 100 events/s each:", paced, " (aim: median under 5 ms)");
    // As fast as the agents can write: what the core keeps up with.
    const LiveFigures flat_out = co_await live_run(client, output, root, script, 5000, 0);
    print_live("live run, 8 agents writing flat out:", flat_out, " (no aim: this latency is the queue that writing flat out builds)");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "live run failed: %s\n%s\n", error.what(),
                 log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
    core.signal(SIGTERM);
  }
  core.close_stdin();
}

Task<void> live() {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  files::TemporaryDirectory state, parent, work;
  Json server_script = runs::fake_server_script();
  server_script["loaded"][0]["parallel"] = kAgents;
  server_script["capacity"]["parallel"] = kAgents;
  fakes::FakeServer server("lmstudio", server_script);
  const fs::path script = work.path() / "agent.json";
  process::Options options;
  options.argv = {KORVANE_CORE_BINARY};
  options.stdin_mode = process::Stream::pipe;
  options.environment = {{"KORVANE_STATE_DIR", state.path().string()},
                         {"KORVANE_OPENCODE_EXECUTABLE", FAKE_OPENCODE},
                         {"FAKE_OPENCODE_SCRIPT", script.string()},
                         {"KORVANE_LMS_EXECUTABLE", fakes::fake_lms_path().string()},
                         {"KORVANE_LMSTUDIO_BASE_URL", server.url()}};
  for (const auto& entry : server.lms_environment()) options.environment.push_back(entry);
  auto core = process::Process::start(executor, options);
  CoreOutput output(core, executor);
  CoreClient client(core, output);
  std::string log;
  co_await (output.pump() && drain(core, log) && drive(core, client, output, parent.path(), script, log));
  co_await core.wait();
}
#endif

}  // namespace
}  // namespace korvane

int main() {
  korvane::async::run_blocking(korvane::run());
#ifdef KORVANE_BENCH_LIVE_RUN
  korvane::async::run_blocking(korvane::live());
#else
  std::printf("live run: not built (it needs the fake agent and server, built with the tests)\n");
#endif
  return 0;
}
