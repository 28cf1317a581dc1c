// A fake Hugging Face command-line tool (`hf`) for tests of the downloads
// that llama.cpp and vLLM models take. `hf download REPO [--include PATTERN]
// --cache-dir DIR` prints progress lines as the real tool does and leaves
// the repository in the cache's layout:
// DIR/models--OWNER--NAME/snapshots/<revision>/<file>, the file named after
// the include pattern ("*Q5_K_S*.gguf" gives "name-Q5_K_S.gguf") or
// "model.safetensors" without one.
//
// KORVANE_FAKE_HF_MODE changes what it does:
//   "hold"  after the first progress line, waits until it is signalled
//           (a download that takes long), ignoring SIGINT as a tool busy
//           writing may;
//   "fail"  "Repository Not Found" on standard error, exit 1;
//   "empty" exit 0 without writing anything to the cache.
// Every run is recorded (record.hpp), with its process id.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tests/fakes/record.hpp"

namespace {

namespace fs = std::filesystem;

std::string option(const std::vector<std::string>& args, const std::string& name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return {};
}

std::string file_for(const std::string& repository, const std::string& include) {
  if (include.empty()) return "model.safetensors";
  std::string middle = include;
  std::erase(middle, '*');
  if (middle.ends_with(".gguf")) middle.resize(middle.size() - 5);
  return repository.substr(repository.find('/') + 1) + "-" + middle + ".gguf";
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  korvane::fakes::record_invocation("hf", args);
  if (args.size() < 2 || args[0] != "download") {
    std::cerr << "usage: hf download REPO_ID [--include PATTERN] --cache-dir DIR" << std::endl;
    return 2;
  }
  const std::string repository = args[1];
  const std::string cache = option(args, "--cache-dir");
  const char* mode_value = std::getenv("KORVANE_FAKE_HF_MODE");
  const std::string mode = mode_value ? mode_value : "";
  if (mode == "fail") {
    std::cerr << "Fetching files for " << repository << std::endl;
    std::cerr << "Repository Not Found for url: https://huggingface.co/api/models/" << repository << std::endl;
    return 1;
  }
  std::cout << "Fetching 1 files:   0%|          | 0/1 [00:00<?, ?it/s]" << std::endl;
  if (mode == "hold") {
    ::signal(SIGINT, SIG_IGN);
    for (;;) ::pause();
  }
  if (mode != "empty" && !cache.empty()) {
    std::string folder = "models--" + repository;
    for (std::size_t at = folder.find('/'); at != std::string::npos; at = folder.find('/')) folder.replace(at, 1, "--");
    const fs::path snapshot = fs::path(cache) / folder / "snapshots" / "0123456789abcdef";
    fs::create_directories(snapshot);
    std::ofstream(snapshot / file_for(repository, option(args, "--include"))) << "weights\n";
  }
  std::cout << "Fetching 1 files: 100%|##########| 1/1 [00:00<00:00, 12.5it/s]" << std::endl;
  std::cout << cache << std::endl;
  return 0;
}
