// korvane-desktop beside a bare WebKit window in the same display: the time
// from launch to the page's first frame, the memory of the shell and of its
// web process and the threads that paint its tiles, the animations the page
// runs while it is measured, and the size of the embedded page. Prints
// figures only; the load average beside them tells whether the launch
// figures can be trusted.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "bench/figures.hpp"
#include "bench/load_average.hpp"
#include "desktop/src/lib/supervisor.hpp"
#include "harness.hpp"

using namespace korvane::shell;
using namespace korvane::shell::testing;
using namespace std::chrono_literals;
using korvane::bench::median;

namespace {

constexpr int kRuns = 5;

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Resident and proportional set sizes in MiB.
struct Memory {
  double rss = 0, pss = 0;
};

Memory memory_of(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Memory memory;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    double kib = 0;
    if (!(fields >> key >> kib)) continue;
    if (key == "Rss:") memory.rss = kib / 1024;
    if (key == "Pss:") memory.pss = kib / 1024;
  }
  return memory;
}

std::string name_of(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The UI process and its WebKit helpers.
std::map<std::string, Memory> process_memory(std::uint32_t pid) {
  std::map<std::string, Memory> result{{"ui", memory_of(pid)}};
  for (auto child : get_descendant_pids(pid)) {
    const auto name = name_of(child);
    // Names are cut at 15 characters.
    if (name.starts_with("WebKitWebProc")) result["web"] = memory_of(child);
    if (name.starts_with("WebKitNetwork")) result["network"] = memory_of(child);
    if (name == "korvane-core") result["core"] = memory_of(child);
  }
  return result;
}

// The web process's threads that paint tiles, by kind: each GPU worker holds
// a GL context of its own, which without a GPU costs tens of MiB.
struct Painters {
  int cpu = 0, gpu = 0;
};

Painters painters_of(std::uint32_t pid) {
  auto threads = web_process_threads(pid);
  return {threads["SkiaCPUWorker"], threads["SkiaGPUWorker"]};
}

struct Sample {
  double launch_to_frame_ms = 0;
  std::map<std::string, Memory> memory;
  Painters painters;
  // Each running animation keeps the page drawing frames and its element on
  // a compositing layer of its own.
  int running_animations = 0;
};


// The page settles (fonts, the core's first answers) before memory is read.
void settle() { std::this_thread::sleep_for(1500ms); }

Sample run_shell() {
  TemporaryFolder home;
  const double launched = epoch_ms();
  DesktopRun desktop(KORVANE_DESKTOP_BINARY, home.path() / "home");
  Sample sample;
  desktop.wait_until("return location.protocol === 'korvane:' && window.__korvaneTestFirstFrame !== undefined;");
  sample.launch_to_frame_ms = desktop.eval("return await window.__korvaneTestFirstFrame;").get<double>() - launched;
  settle();
  sample.memory = process_memory(desktop.pid());
  sample.painters = painters_of(desktop.pid());
  sample.running_animations =
      desktop.eval("return document.getAnimations().filter((a) => a.playState === 'running').length;").get<int>();
  desktop.eval("setTimeout(() => window.__KORVANE_IPC__.invoke('exit_app'), 50); return true;");
  desktop.wait();
  return sample;
}

// `cpu_painting`: the bare window's tiles painted by CPU workers only, as the
// shell has WebKit paint them without a GPU, so that the page's own cost is
// seen beside a floor that paints the same way.
Sample run_bare(bool cpu_painting) {
  const double launched = epoch_ms();
  TemporaryFolder home;
  std::vector<std::pair<std::string, std::string>> environment = {
      {"HOME", home.path().string()},
      {"XDG_DATA_HOME", (home.path() / "data").string()},
      {"XDG_CACHE_HOME", (home.path() / "cache").string()},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string()},
      {"NO_AT_BRIDGE", "1"}};
  if (cpu_painting) environment.emplace_back("WEBKIT_SKIA_GPU_PAINTING_THREADS", "0");
  auto bare = ChildProcess::spawn({.argv = {KORVANE_BARE_WINDOW},
                                   .set_environment = environment,
                                   .own_process_group = true,
                                   .pipe_stdin = true, .pipe_stdout = true});
  std::string out;
  char buffer[256];
  while (out.find('\n') == std::string::npos) {
    const ssize_t got = ::read(bare.stdout_fd(), buffer, sizeof buffer);
    if (got <= 0) throw std::runtime_error("the bare window ended early");
    out.append(buffer, static_cast<std::size_t>(got));
  }
  Sample sample;
  sample.launch_to_frame_ms = std::stod(out.substr(out.find(' ') + 1)) - launched;
  settle();
  sample.memory = process_memory(static_cast<std::uint32_t>(bare.pid()));
  sample.painters = painters_of(static_cast<std::uint32_t>(bare.pid()));
  ::close(bare.stdin_fd());
  bare.wait_for_end(10s);
  return sample;
}

double median_launch(const std::vector<Sample>& samples) {
  std::vector<double> frames;
  for (const auto& sample : samples) frames.push_back(sample.launch_to_frame_ms);
  return median(frames);
}

double median_pss(const std::vector<Sample>& samples, const std::string& process) {
  std::vector<double> pss;
  for (const auto& sample : samples) {
    const auto found = sample.memory.find(process);
    if (found != sample.memory.end()) pss.push_back(found->second.pss);
  }
  return median(pss);
}

void report(const char* name, const std::vector<Sample>& samples) {
  std::vector<double> frames;
  for (const auto& sample : samples) frames.push_back(sample.launch_to_frame_ms);
  std::printf("%-14s launch to first frame: median %.0f ms, min %.0f ms, max %.0f ms (%zu runs)\n", name,
              median(frames), *std::min_element(frames.begin(), frames.end()),
              *std::max_element(frames.begin(), frames.end()), frames.size());
  for (const char* process : {"ui", "web", "network", "core"}) {
    std::vector<double> rss, pss;
    for (const auto& sample : samples) {
      const auto found = sample.memory.find(process);
      if (found == sample.memory.end()) continue;
      rss.push_back(found->second.rss);
      pss.push_back(found->second.pss);
    }
    if (rss.empty()) continue;
    std::printf("%-14s %-8s memory: RSS %.1f MiB, PSS %.1f MiB (median)\n", name, process, median(rss), median(pss));
  }
  const auto& last = samples.back().painters;
  std::printf("%-14s painting workers in the web process: %d CPU, %d GPU (last run)\n", name, last.cpu, last.gpu);
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) {
    // A display of its own.
    ::execlp("xvfb-run", "xvfb-run", "-a", "-s", "-screen 0 1920x1080x24 -nolisten tcp", argv[0], nullptr);
    std::perror("xvfb-run");
    return 1;
  }
  (void)argc;
  std::vector<Sample> shell, bare, bare_cpu;
  const std::string load_before = korvane::bench::load_average();
  try {
    // Alternating, so that all see the same state of the machine.
    for (int i = 0; i < kRuns; ++i) {
      bare.push_back(run_bare(false));
      bare_cpu.push_back(run_bare(true));
      shell.push_back(run_shell());
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_desktop: %s\n", error.what());
    return 1;
  }
  const std::string load_after = korvane::bench::load_average();
  report("bare webview", bare);
  report("bare, CPU only", bare_cpu);
  report("korvane", shell);
  int animations = 0;
  for (const auto& sample : shell) animations = std::max(animations, sample.running_animations);
  std::printf("korvane        animations running while measured: at most %d\n", animations);
  std::printf("web process PSS beside the bare window: %.2fx (aim: at most 1.30x)\n",
              median_pss(shell, "web") / median_pss(bare, "web"));
  std::printf("web process PSS beside the bare window painting as the shell paints: %.2fx (the page's own share)\n",
              median_pss(shell, "web") / median_pss(bare_cpu, "web"));
  std::printf("launch to first frame beside the bare window: %.2fx (aim: at most 1.20x)\n",
              median_launch(shell) / median_launch(bare));
  const bool busy = korvane::bench::busier_than_cores(load_before) || korvane::bench::busier_than_cores(load_after);
  std::printf("load average %s before, %s after, on %u cores%s\n", load_before.c_str(), load_after.c_str(),
              std::thread::hardware_concurrency(),
              busy ? ": above the cores' count, launch figures measure the queue for the processors more than the shell"
                   : "");

  std::ifstream summary(KORVANE_DESKTOP_ASSET_SUMMARY);
  std::string text((std::istreambuf_iterator<char>(summary)), {});
  const auto number = [&](const std::string& key) {
    const auto at = text.find("\"" + key + "\":");
    return at == std::string::npos ? 0.0 : std::stod(text.substr(at + key.size() + 3));
  };
  std::printf("embedded page: %.0f files, %.1f KiB, %.1f KiB compressed (brotli)\n", number("files"),
              number("bytes") / 1024, number("compressed_bytes") / 1024);
  std::printf("korvane-desktop executable: %.1f MiB\n",
              static_cast<double>(std::filesystem::file_size(KORVANE_DESKTOP_BINARY)) / (1024 * 1024));
  return 0;
}
