/*
 * Starts a desktop binary as a child process in a home folder of its own and drives its page
 * through a Unix socket that carries one JSON object per line in each direction. The constructor
 * of DesktopRun connects that socket, so a finished object can take eval at once, and wait_until
 * and click_button are built on eval. Around it, X tools find, click and close windows by their X
 * window id, and /proc tells which processes and threads still exist. Those process answers are
 * snapshots, which is why waiting is done by asking again until a deadline.
 */
#include "harness.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace korvane::shell::testing {

using namespace std::chrono_literals;

// mkdtemp overwrites the six X's in place, so pattern holds the real folder name only after the
// call.
TemporaryFolder::TemporaryFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvane-desktop-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
  path_ = pattern;
}

// The error_code overload keeps a failed removal from throwing, which in a destructor would end
// the whole test program.
TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

DesktopRun::DesktopRun(const std::filesystem::path& binary, const std::filesystem::path& home,
                       std::vector<std::pair<std::string, std::string>> environment,
                       std::vector<std::string> arguments)
    : home_(home), socket_(home / "hook.sock") {
  std::filesystem::create_directories(home);
  environment.insert(environment.begin(), {{"HOME", home.string()},
                                           {"XDG_DATA_HOME", (home / "data").string()},
                                           {"XDG_CACHE_HOME", (home / "cache").string()},
                                           {"XDG_CONFIG_HOME", (home / "config").string()},
                                           {"KORVANE_STATE_DIR", (home / "state").string()},
                                           // No session bus: GTK would otherwise start one (and an
                                           // accessibility bus) that outlive the test.
                                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string()},
                                           {"NO_AT_BRIDGE", "1"},
                                           {"KORVANE_DESKTOP_TEST_HOOK", socket_.string()}});
  // After "sh -c script" the next word becomes $0 and the one after it $1. So $0 is the binary, $1
  // the log path, and the shift leaves only the caller's arguments in "$@". The exec replaces the
  // shell, so the exit code and signal seen later are the binary's own.
  ChildProcess::Options options;
  // Standard error goes to a file of the test's home, so that a window
  // that ends early says why.
  options.argv = {"/bin/sh", "-c", "log=\"$1\"; shift; exec \"$0\" \"$@\" 2>>\"$log\"", binary.string(),
                  (home / "stderr.log").string()};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.set_environment = std::move(environment);
  options.own_process_group = true;
  // As from a terminal open in the home folder.
  options.working_directory = home.string();
  process_ = std::make_unique<ChildProcess>(ChildProcess::spawn(options));
  connect();
}

DesktopRun::~DesktopRun() {
  if (hook_ >= 0) ::close(hook_);
  // The destructor of the handle kills whatever is left of the group.
}

// Retries because the socket accepts nobody until the program listens on it. Looking for an ended
// child first reports an early crash at once, with both logs, instead of after the full 60
// seconds.
void DesktopRun::connect() {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (const auto ended = process_->ended()) {
      std::ifstream in(home_ / "stderr.log");
      std::ostringstream errors;
      errors << in.rdbuf();
      throw std::runtime_error("korvane-desktop ended (" +
                               (ended->code ? "exit " + std::to_string(*ended->code)
                                            : "signal " + std::to_string(ended->signal.value_or(0))) +
                               ") before its test hook opened:\n" + log() + "\nstandard error:\n" + errors.str());
    }
    // Each attempt takes a new socket, since the state of one whose connect failed is unspecified.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy adds no terminator; the zeroed address and the byte held back supply it. The home path
    // must be short enough for the whole socket path to fit.
    socket_.string().copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      hook_ = fd;
      return;
    }
    ::close(fd);
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error("the test hook of korvane-desktop did not open");
}

// Sends body as a script and waits for the reply that carries the same id. The body hands its
// result back with a return statement, as in click_button. An error in the page and a missed limit
// both throw.
Json DesktopRun::eval(const std::string& body, std::chrono::seconds limit) {
  const int id = next_id_++;
  // dump escapes line breaks inside the script, so the newline added here is the only one and
  // marks the end of the message.
  const std::string line = Json{{"id", id}, {"script", body}}.dump() + "\n";
  if (::write(hook_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    throw std::runtime_error("cannot write to the test hook");
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // One read may bring half a line or several, so buffer_ outlives the call and complete lines
    // are used up before polling again.
    const auto end = buffer_.find('\n');
    if (end != std::string::npos) {
      const Json reply = Json::parse(buffer_.substr(0, end));
      buffer_.erase(0, end + 1);
      // A reply to an earlier call that ran out of time may still arrive: if call 4 gave up, call
      // 5 drops the answer to 4 here.
      if (reply.value("id", 0) != id) continue;
      if (!reply.value("ok", false)) throw std::runtime_error("page error: " + reply.value("error", std::string()));
      return reply["value"];
    }
    // Worked out anew on each turn, so partial data or stale replies do not extend the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("the page did not answer: " + body.substr(0, 200));
    pollfd entry{hook_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the time left decides.
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t got = ::read(hook_, chunk, sizeof chunk);
    if (got <= 0) throw std::runtime_error("the test hook closed");
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

// The condition is a script body as for eval and must return true itself; a 1 or a non-empty
// string does not count. An error in the page ends the wait at once, because eval throws through
// it.
void DesktopRun::wait_until(const std::string& condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (eval(condition) == true) return;
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error("never held: " + condition.substr(0, 300));
}

// Folds three outcomes into one number: exit code 3 gives 3, death by signal 9 gives -9, and
// -1000, which no signal can produce, means still running after the limit.
int DesktopRun::wait(std::chrono::seconds limit) {
  if (!process_->wait_for_end(limit)) return -1000;
  const auto ended = process_->ended();
  return ended->code ? *ended->code : -ended->signal.value_or(0);
}

// A log that does not exist yet reads as an empty string, which lets connect call this for a
// program that ended very early.
std::string DesktopRun::log() const {
  std::ifstream in(home_ / "data" / "dev.korvane.desktop" / "logs" / "korvane-desktop.log");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

namespace {

// xprop prints something like "window id # 0x600003"; the text after '#' is read up to the next
// space, giving "0x600003". That window must then carry the name Openbox itself, so a leftover id
// of a vanished window does not pass.
bool openbox_names_the_root() {
  const std::string root = run_for_output({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
  const auto hash = root.find('#');
  if (root.find("window id") == std::string::npos || hash == std::string::npos) return false;
  std::istringstream id(root.substr(hash + 1));
  std::string window;
  id >> window;
  return run_for_output({"xprop", "-id", window, "_NET_WM_NAME"}).find("\"Openbox\"") != std::string::npos;
}

}  // namespace

WindowManager::WindowManager(const std::filesystem::path& home) {
  std::filesystem::create_directories(home);
  ChildProcess::Options options;
  options.argv = {"openbox", "--sm-disable"};
  options.set_environment = {{"HOME", home.string()},
                             {"XDG_CONFIG_HOME", (home / "config").string()},
                             {"XDG_CACHE_HOME", (home / "cache").string()}};
  process_ = std::make_unique<ChildProcess>(ChildProcess::spawn(options));
  // Running once the window it names on the root window is its own: the
  // server does not reset between cases, so a manager that ended before
  // may have left the root's property behind.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!openbox_names_the_root()) {
    // Testing for an ended process as well makes a failed start show at once rather than after 30
    // seconds.
    if (process_->ended() || std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("openbox did not start on the display");
    }
    std::this_thread::sleep_for(50ms);
  }
}

std::string window_state(unsigned long window) {
  return run_for_output({"xprop", "-id", std::to_string(window), "WM_STATE", "_NET_WM_STATE"});
}

// The title goes into a regular expression, where the anchors demand the whole title, so
// characters such as parentheses in it act as operators. With several matches the first id printed
// wins; no output gives nullopt.
std::optional<unsigned long> find_window(const std::string& title) {
  const std::string out = run_for_output({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
  std::istringstream lines(out);
  unsigned long id = 0;
  if (lines >> id) return id;
  return std::nullopt;
}

// Sends the message a window manager sends when its close button is pressed, so the program runs
// its own close handling and may refuse, unlike when it is killed.
void request_close(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) throw std::runtime_error("cannot open the display");
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
}

// Takes the first button whose aria-label or trimmed text equals label. dump turns the label into
// a quoted script literal, so quotes in it do no harm. The scroll is instant so that the rectangle
// is measured at its final place: x 100 and width 51 give 126. Page coordinates serve as window
// coordinates, which needs the page to start at the window's corner, unscaled.
void click_button(DesktopRun& desktop, unsigned long window, const std::string& label) {
  const Json box = desktop.eval(
      "const b = [...document.querySelectorAll('button')].find((e) => e.getAttribute('aria-label') === " +
      Json(label).dump() + " || e.textContent.trim() === " + Json(label).dump() +
      "); b.scrollIntoView({block: 'center', behavior: 'instant'}); const r = b.getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];");
  click_at(window, box[0].get<int>(), box[1].get<int>());
}

// Moves the real pointer and then presses the left button, so the click lands on whatever lies on
// top at that point.
void click_at(unsigned long window, int x, int y) {
  run_for_output({"xdotool", "mousemove", "--window", std::to_string(window), std::to_string(x), std::to_string(y),
                  "click", "1"});
}

void screenshot(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  run_for_output({"import", "-window", "root", file.string()});
}

// In the stat file the state letter follows the command name in parentheses. The name may itself
// contain ')', hence the search from the end: "12 (a) b) S 1" gives S. A zombie counts as gone,
// since it has ended and only waits for its parent.
bool alive(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return false;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

// Records the parent of each process in one pass over /proc, then walks down from root, which is
// itself not part of the result.
std::vector<std::pair<std::uint32_t, std::string>> descendants(std::uint32_t root) {
  std::multimap<std::uint32_t, std::uint32_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text;
    // A process may end between the listing and this read; it is then skipped.
    if (!std::getline(in, text)) continue;
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    std::uint32_t parent = 0;
    rest >> state >> parent;
    children.emplace(parent, static_cast<std::uint32_t>(std::stoul(name)));
  }
  std::vector<std::pair<std::uint32_t, std::string>> found;
  std::vector<std::uint32_t> pending = {root};
  while (!pending.empty()) {
    const std::uint32_t parent = pending.back();
    pending.pop_back();
    for (auto [at, end] = children.equal_range(parent); at != end; ++at) {
      // Queued before the alive test, so the walk still reaches children recorded under a process
      // that has since ended.
      pending.push_back(at->second);
      if (!alive(at->second)) continue;
      std::ifstream command("/proc/" + std::to_string(at->second) + "/cmdline");
      std::string line(std::istreambuf_iterator<char>(command), {});
      // The kernel separates arguments with zero bytes; as spaces they make a line that can be
      // searched.
      std::replace(line.begin(), line.end(), '\0', ' ');
      found.emplace_back(at->second, line);
    }
  }
  return found;
}

// Counts are summed over all web processes below pid: two of them with one thread of the same name
// each give 2.
std::map<std::string, int> web_process_threads(std::uint32_t pid) {
  std::map<std::string, int> threads;
  for (const auto& [child, command] : descendants(pid)) {
    if (command.find("WebKitWebProcess") == std::string::npos) continue;
    std::error_code ended;
    // With the error_code a process that has already ended yields an empty listing instead of an
    // exception.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/task", ended)) {
      std::ifstream in(task.path() / "comm");
      std::string name;
      if (std::getline(in, name)) ++threads[name];
    }
  }
  return threads;
}

// Looks at least once, even with a limit of zero, and an empty list is gone at once.
bool all_gone(const std::vector<std::uint32_t>& pids, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool any = false;
    for (auto pid : pids) any = any || alive(pid);
    if (!any) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace korvane::shell::testing
