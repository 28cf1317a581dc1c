// bench_downloads: the throughput of one large repository file fetched by
// the downloader from the fake hub on 127.0.0.1, beside `curl` fetching the
// same file from the same hub in the same run. The floor is 90 % of curl's.
//
// Two files: one listed with its LFS digest (what model weights are, so the
// downloader also takes their SHA-256 as they arrive) and one without (the
// transfer and the writes alone). Each figure is the best of a few rounds,
// curl and the downloader taking turns, each file written to disk and
// removed after the round. The digest costs about a second of processor
// time per GiB that curl does not spend; it runs on a thread of its own beside
// the transfer, so on a machine with a free core it hides behind it, and on
// a busy one the first ratio shows its price.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/downloads/digest_pipe.hpp"
#include "core/downloads/huggingface.hpp"
#include "core/support/async.hpp"
#include "core/support/files.hpp"
#include "tests/fakes/hub.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvane;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kBytes = std::int64_t{1} << 30;  // 1 GiB
constexpr int kRounds = 3;
constexpr double kFloor = 0.90;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double curl_seconds(const std::string& url, const fs::path& target) {
  const std::string command = "curl -sS -L -o '" + target.string() + "' '" + url + "'";
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "curl failed: %s\n", command.c_str());
    std::exit(1);
  }
  const double elapsed = seconds_since(start);
  fs::remove(target);
  return elapsed;
}

double downloader_seconds(const std::string& repo, const fs::path& root, const std::string& endpoint) {
  const auto start = Clock::now();
  async::run_blocking(downloads::download_repository(repo, root, std::nullopt, {}, nullptr, endpoint));
  const double elapsed = seconds_since(start);
  fs::remove_all(root / repo);
  return elapsed;
}

void measure(fakes::FakeHub& hub, const std::string& repo, const std::string& label) {
  files::TemporaryDirectory folder("korvane-bench-downloads-");
  const std::string url = hub.url() + "/" + repo + "/resolve/main/model.gguf";
  double curl_best = 1e9;
  double ours_best = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    curl_best = std::min(curl_best, curl_seconds(url, folder.path() / "curl.gguf"));
    ours_best = std::min(ours_best, downloader_seconds(repo, folder.path(), hub.url()));
  }
  const double mb = static_cast<double>(kBytes) / (1024.0 * 1024.0);
  const double curl_rate = mb / curl_best;
  const double ours_rate = mb / ours_best;
  std::printf("%-22s curl %8.0f MiB/s   downloader %8.0f MiB/s   ratio %.2f (floor %.2f)\n", label.c_str(),
              curl_rate, ours_rate, ours_rate / curl_rate, kFloor);
}

// The digest alone, fed as a download feeds it: what the first figure can
// reach at most when the transfer and the digest each have a core.
double digest_rate() {
  double best = 1e9;
  const std::string piece(256 * 1024, 'x');
  for (int round = 0; round < kRounds; ++round) {
    downloads::DigestPipe pipe;
    const auto start = Clock::now();
    std::thread producer([&] {
      for (std::int64_t sent = 0; sent < kBytes; sent += static_cast<std::int64_t>(piece.size())) pipe.push(piece);
      pipe.close();
    });
    async::run_blocking(pipe.run());
    producer.join();
    best = std::min(best, seconds_since(start));
  }
  return static_cast<double>(kBytes) / (1024.0 * 1024.0) / best;
}

}  // namespace

int main() {
  fakes::FakeHub hub;
  hub.add_repository("bench/digest", {{"model.gguf", kBytes, 11, true}});
  hub.add_repository("bench/plain", {{"model.gguf", kBytes, 12, false}});
  std::printf("one %lld MiB file from the fake hub on 127.0.0.1, best of %d rounds each\n",
              static_cast<long long>(kBytes >> 20), kRounds);
  measure(hub, "bench/digest", "with its LFS digest");
  measure(hub, "bench/plain", "without a digest");
  std::printf("%-22s %8.0f MiB/s (the SHA-256 of the bytes, which curl does not take)\n", "the digest alone",
              digest_rate());
  return 0;
}
