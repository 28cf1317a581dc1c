#include "desktop/src/lib/supervisor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "desktop/src/lib/framework/app.hpp"
#include "desktop/src/lib/log.hpp"
#include "desktop/src/lib/text.hpp"

namespace korvane::shell {
namespace {

using namespace std::chrono_literals;

constexpr auto kStopGrace = 40 * 25ms;

std::string describe(const ChildProcess::Ended& ended) {
  if (ended.code) return "exited with code " + std::to_string(*ended.code);
  if (ended.signal) return "ended by signal " + std::to_string(*ended.signal) + " (" + ::strsignal(*ended.signal) + ")";
  return "ended";
}

// Turns everything one core writes, and its end, into events. Lives on the
// main loop for as long as the core's streams; it never touches the slot.
class Reader : public std::enable_shared_from_this<Reader> {
 public:
  Reader(framework::App& app, std::shared_ptr<ChildProcess> child) : app_(app), child_(std::move(child)) {}

  void start() {
    auto self = shared_from_this();
    for (int fd : {child_->stdout_fd(), child_->stderr_fd()}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    out_watch_ = app_.watch(child_->stdout_fd(), [self] { return self->pump(true); });
    err_watch_ = app_.watch(child_->stderr_fd(), [self] { return self->pump(false); });
    if (child_->pidfd() >= 0) {
      app_.watch(child_->pidfd(), [self] {
        self->finish();
        return false;
      });
    } else {
      app_.every(50ms, [self] {
        if (!self->child_->ended()) return true;
        self->finish();
        return false;
      });
    }
  }

 private:
  // Reads what is there; false once the stream has ended.
  bool pump(bool out) {
    if (done_) return false;
    std::string& buffer = out ? out_buffer_ : err_buffer_;
    char chunk[65536];
    for (;;) {
      const ssize_t got = ::read(out ? child_->stdout_fd() : child_->stderr_fd(), chunk, sizeof chunk);
      if (got > 0) {
        buffer.append(chunk, static_cast<std::size_t>(got));
        for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
          deliver(out, buffer.substr(0, end));
          buffer.erase(0, end + 1);
        }
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return true;
      // End of the stream: a last line without its line end still counts.
      if (!buffer.empty()) deliver(out, std::exchange(buffer, {}));
      (out ? out_watch_ : err_watch_) = 0;
      return false;
    }
  }

  void deliver(bool out, const std::string& line) {
    const std::string text = valid_utf8(line);
    if (out) {
      emit_line(app_, text);
    } else {
      app_.emit(kCoreLog, text);
    }
  }

  // The core has ended: what it wrote before goes out first, then its end.
  void finish() {
    if (done_) return;
    for (bool out : {true, false}) {
      unsigned& watch = out ? out_watch_ : err_watch_;
      if (watch == 0) continue;
      pump(out);
      if (!(out ? out_buffer_ : err_buffer_).empty()) deliver(out, std::exchange(out ? out_buffer_ : err_buffer_, {}));
      if (watch != 0) app_.unwatch(watch);
      watch = 0;
    }
    done_ = true;
    const auto ended = child_->ended().value_or(ChildProcess::Ended{});
    const std::string reason = describe(ended);
    log::error("Korvane core terminated: " + reason);
    app_.emit(kCoreExit, reason);
    child_.reset();
  }

  framework::App& app_;
  std::shared_ptr<ChildProcess> child_;
  std::string out_buffer_, err_buffer_;
  unsigned out_watch_ = 0, err_watch_ = 0;
  bool done_ = false;
};

// A direct child of the core, held by a pidfd from the moment it is listed
// (and only while it still is the core's child then), so that the signals
// sent to it later cannot reach another process.
struct ListedChild {
  std::uint32_t pid = 0;
  int pidfd = -1;
  bool leads_group = false;
};

struct Stat {
  std::uint32_t parent = 0;
  std::uint32_t group = 0;
};

std::optional<Stat> read_stat(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  // "pid (name) state ppid pgrp ...": the name may hold anything, up to the last ")".
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  Stat stat;
  if (!(rest >> state >> stat.parent >> stat.group)) return std::nullopt;
  return stat;
}

std::vector<ListedChild> list_children(std::uint32_t core) {
  std::vector<ListedChild> children;
  for (const std::uint32_t pid : get_descendant_pids(core)) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) continue;
    const auto stat = read_stat(pid);
    if (!stat || stat->parent != core) {
      ::close(fd);
      continue;
    }
    children.push_back({pid, fd, stat->group == pid});
  }
  return children;
}

void signal_child(const ListedChild& child, int number) {
  // Its group first, then the process itself.
  if (child.leads_group && ::syscall(SYS_pidfd_send_signal, child.pidfd, 0, nullptr, 0) == 0) {
    ::killpg(static_cast<pid_t>(child.pid), number);
  }
  ::syscall(SYS_pidfd_send_signal, child.pidfd, number, nullptr, 0);
}

void release(std::vector<ListedChild>& children) {
  for (auto& child : children) ::close(child.pidfd);
  children.clear();
}

}  // namespace

ChildProcess::Options core_launch(const std::filesystem::path& shell_executable, bool demo) {
  ChildProcess::Options options;
  options.argv = {(shell_executable.parent_path() / "korvane-core").string()};
  if (demo) options.argv.push_back("--demo");
  // UTF-8 on the core's streams, and on those of the tools it runs.
  options.set_environment = {{"LC_CTYPE", "C.UTF-8"}, {"PYTHONIOENCODING", "utf-8"}};
  options.own_process_group = true;
  options.pipe_stdin = options.pipe_stdout = options.pipe_stderr = true;
  options.working_directory = std::string(kCoreWorkingFolder);
  return options;
}

std::unique_ptr<CoreInput> spawn_core(framework::App& app, bool demo) {
  std::error_code error;
  const auto shell = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw std::runtime_error("Cannot find the shell's own folder: " + error.message());
  const ChildProcess::Options options = core_launch(shell, demo);
  std::shared_ptr<ChildProcess> child;
  try {
    child = std::make_shared<ChildProcess>(ChildProcess::spawn(options));
  } catch (const std::system_error& failure) {
    throw std::runtime_error("Could not start " + options.argv[0] + ": " + failure.code().message());
  }
  std::make_shared<Reader>(app, child)->start();
  auto core = std::make_unique<CoreInput>();
  core->pid = static_cast<std::uint32_t>(child->pid());
  core->child = std::move(child);
  return core;
}

void emit_line(framework::App& app, std::string_view line) {
  const auto text = trim(line);
  if (text.empty()) return;
  if (text.find("bridge.ready") != std::string_view::npos) log::info("Korvane core reported ready");
  app.emit(kCoreMessage, std::string(text));
}

std::vector<std::uint32_t> parse_process_ids(std::string_view output) {
  std::vector<std::uint32_t> ids;
  while (!output.empty()) {
    const auto end = output.find('\n');
    auto line = trim(output.substr(0, end));
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.starts_with('+')) line.remove_prefix(1);
    std::uint32_t id = 0;
    const auto [rest, failure] = std::from_chars(line.data(), line.data() + line.size(), id);
    if (!line.empty() && failure == std::errc() && rest == line.data() + line.size()) ids.push_back(id);
  }
  return ids;
}

std::vector<std::uint32_t> get_descendant_pids(std::uint32_t pid) {
  return parse_process_ids(valid_utf8(run_for_output({"pgrep", "-P", std::to_string(pid)})));
}

void CoreInput::kill() {
  log::info("Terminating Korvane core (pid " + std::to_string(pid) + ")");
  std::shared_ptr<ChildProcess> handle;
  {
    const std::lock_guard lock(child_lock);
    handle = child;
  }
  // Without the handle the process may be reaped already, and its id reused.
  if (!handle) return;

  auto first = list_children(pid);
  handle->signal(SIGTERM);
  for (const auto& listed : first) signal_child(listed, SIGTERM);

  if (!handle->wait_for_end(kStopGrace)) {
    handle->signal(SIGKILL);
    std::shared_ptr<ChildProcess> taken;
    {
      const std::lock_guard lock(child_lock);
      taken = std::move(child);
    }
    if (taken) taken->signal(SIGKILL);
  }
  for (const auto& listed : first) signal_child(listed, SIGKILL);
  auto second = list_children(pid);
  for (const auto& listed : second) signal_child(listed, SIGKILL);
  // Whatever is left in the core's own group (children that did not leave it).
  handle->signal_group(SIGKILL);
  release(first);
  release(second);
}

namespace {

std::mutex killers_lock;
std::condition_variable killers_done;
int killers = 0;

}  // namespace

void kill_detached(std::unique_ptr<CoreInput> core) {
  {
    const std::lock_guard guard(killers_lock);
    ++killers;
  }
  std::thread([core = std::move(core)]() mutable {
    core->kill();
    core.reset();
    const std::lock_guard guard(killers_lock);
    --killers;
    killers_done.notify_all();
  }).detach();
}

void wait_for_detached_kills() {
  std::unique_lock guard(killers_lock);
  killers_done.wait(guard, [] { return killers == 0; });
}

}  // namespace korvane::shell
