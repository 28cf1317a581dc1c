// bench_inference: chat requests per second through each inference adapter,
// and the time an adapter adds over a direct HTTP call of the same request
// (one blocking libcurl call on a kept-alive connection), as a ratio.
//
// The server is local and answers at once with a fixed reply, so the figures
// are the client side's cost: curl driven from the event loop, the
// coroutine, building the JSON body and reading the reply into the
// normalized records. Then eight at once against a server that takes 20 ms
// an answer, which shows how many requests the adapter keeps in flight.

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.hpp"
#include "bench/load_average.hpp"
#include "core/llamacpp/client.hpp"
#include "core/lmstudio/client.hpp"
#include "core/ollama/client.hpp"
#include "core/support/async.hpp"
#include "core/vllm/client.hpp"
#include "tests/inference/local_server.hpp"

namespace {

using namespace korvane;
using Clock = std::chrono::steady_clock;
using korvane::bench::median;

constexpr int kRequests = 2000;
constexpr int kConcurrency = 8;
// A server that takes this long per answer shows how many requests the
// client really has in flight at once.
constexpr int kSlowAnswerMs = 20;
constexpr int kSlowRequests = 320;
constexpr int kSlowRounds = 7;

const char* kLMStudioReply =
    R"({"model_instance_id":"coder:1","output":[{"type":"message","content":"KORVANE_DIRECT_OK"}],)"
    R"("stats":{"input_tokens":12,"total_output_tokens":6,"tokens_per_second":48.5,)"
    R"("time_to_first_token_seconds":0.12},"response_id":"r-1"})";
const char* kOllamaReply =
    R"({"model":"coder","message":{"role":"assistant","content":"KORVANE_DIRECT_OK"},"done":true,)"
    R"("prompt_eval_count":12,"eval_count":6,"eval_duration":120000000,"load_duration":1000000})";
const char* kOpenAIReply =
    R"({"id":"c-1","object":"chat.completion","model":"coder","choices":[{"index":0,"message":)"
    R"({"role":"assistant","content":"KORVANE_DIRECT_OK"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":12,"completion_tokens":6},"timings":{"prompt_ms":120,"predicted_per_second":48.5}})";

// The requests the slow route holds at once: how many the client really
// has in flight, seen from the server's side.
class InFlight {
 public:
  // Counts a request for as long as the returned guard lives.
  auto enter() {
    const int now = ++now_;
    int peak = peak_.load();
    while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
    }
    held_at_arrival_ += now;
    ++arrivals_;
    struct Leave {
      std::atomic<int>& now;
      ~Leave() { --now; }
    };
    return Leave{now_};
  }
  void reset() {
    peak_ = 0;
    held_at_arrival_ = 0;
    arrivals_ = 0;
  }
  int peak() const { return peak_.load(); }
  // The requests held, the arriving one among them, on average at an arrival.
  double mean_at_arrival() const {
    return static_cast<double>(held_at_arrival_.load()) / std::max(1L, arrivals_.load());
  }

 private:
  std::atomic<int> now_{0}, peak_{0};
  std::atomic<long> held_at_arrival_{0}, arrivals_{0};
};

struct Subject {
  const char* name;
  const char* path;
  std::string request_body;  // what the adapter sends, for the direct call
  std::function<std::unique_ptr<inference::InferenceBackend>(const std::string& url)> make;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// `requests` blocking calls on one kept-alive connection; seconds taken.
double direct_calls(const std::string& url, const std::string& body, int requests) {
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_perform(easy);  // connect outside the timing
  const auto start = Clock::now();
  for (int i = 0; i < requests; ++i) curl_easy_perform(easy);
  const double taken = seconds_since(start);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return taken;
}

// `workers` threads making direct calls at once; seconds for all of them.
double direct_concurrent(const std::string& url, const std::string& body, int workers, int each) {
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int w = 0; w < workers; ++w) threads.emplace_back([&] { direct_calls(url, body, each); });
  for (auto& thread : threads) thread.join();
  return seconds_since(start);
}

// `workers` coroutines making `each` chats through one adapter; seconds.
double adapter_chats(inference::InferenceBackend& backend, int workers, int each) {
  // One chat first, so that the connection is open before the timing.
  async::run_blocking(backend.chat("coder", "Reply with KORVANE_DIRECT_OK", 24));
  asio::io_context loop;
  const auto start = Clock::now();
  for (int w = 0; w < workers; ++w) {
    asio::co_spawn(
        loop,
        [&backend, each]() -> Task<void> {
          for (int i = 0; i < each; ++i) co_await backend.chat("coder", "Reply with KORVANE_DIRECT_OK", 24);
        },
        [](std::exception_ptr error) {
          if (error) std::rethrow_exception(error);
        });
  }
  loop.run();
  return seconds_since(start);
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  InFlight held;
  korvane::testing::LocalServer server([&held](httplib::Server& s, korvane::testing::Gate&) {
    s.set_keep_alive_max_count(1'000'000);
    // Every kept-alive connection holds a server thread: enough for all.
    s.new_task_queue = [] { return new httplib::ThreadPool(64); };
    s.Post("/api/v1/chat", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kLMStudioReply, "application/json");
    });
    s.Post("/slow/api/v1/chat", [&held](const httplib::Request&, httplib::Response& res) {
      const auto counted = held.enter();
      std::this_thread::sleep_for(std::chrono::milliseconds(kSlowAnswerMs));
      res.set_content(kLMStudioReply, "application/json");
    });
    s.Post("/api/chat", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kOllamaReply, "application/json");
    });
    s.Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kOpenAIReply, "application/json");
    });
  });
  const std::string openai_body =
      R"({"model":"coder","messages":[{"role":"user","content":"Reply with KORVANE_DIRECT_OK"}],)"
      R"("max_tokens":24,"temperature":0.0,"stream":false})";
  std::vector<Subject> subjects = {
      {"LM Studio", "/api/v1/chat",
       R"({"model":"coder","input":"Reply with KORVANE_DIRECT_OK","temperature":0.0,"max_output_tokens":24,"store":false})",
       [](const std::string& url) { return std::make_unique<lmstudio::LMStudioClient>(url); }},
      {"Ollama", "/api/chat",
       R"({"model":"coder","messages":[{"role":"user","content":"Reply with KORVANE_DIRECT_OK"}],"stream":false,)"
       R"("options":{"temperature":0.0,"num_predict":24}})",
       [](const std::string& url) { return std::make_unique<ollama::OllamaClient>(url); }},
      {"llama.cpp", "/v1/chat/completions", openai_body,
       [](const std::string& url) { return std::make_unique<llamacpp::LlamaCppClient>(url); }},
      {"vLLM", "/v1/chat/completions", openai_body,
       [](const std::string& url) { return std::make_unique<vllm::VLLMClient>(url); }},
  };

  const std::string load_at_start = bench::load_average();
  std::printf("chat through each adapter against an instant server on 127.0.0.1, %d requests per figure\n",
              kRequests);
  std::printf("%-10s %10s %11s %7s %14s %14s %14s\n", "adapter", "direct us", "adapter us", "ratio",
              "chats/s x1", "chats/s x8", "direct/s x8");
  for (const Subject& subject : subjects) {
    const std::string url = server.url(subject.path);
    auto backend = subject.make(server.url());
    const double direct = direct_calls(url, subject.request_body, kRequests) / kRequests;
    const double one = adapter_chats(*backend, 1, kRequests) / kRequests;
    const double eight = adapter_chats(*backend, kConcurrency, kRequests / kConcurrency);
    const double direct_eight = direct_concurrent(url, subject.request_body, kConcurrency, kRequests / kConcurrency);
    std::printf("%-10s %10.1f %11.1f %7.2f %14.0f %14.0f %14.0f\n", subject.name, direct * 1e6, one * 1e6,
                one / direct, 1.0 / one, kRequests / eight, kRequests / direct_eight);
  }
  std::printf("ratio: an adapter's time per chat over the direct call's; x8: %d requests in flight at once\n",
              kConcurrency);

  // The same eight at once against a server that needs 20 ms per answer:
  // the ideal is 8 / 20 ms = 400 chats/s. The adapter and the direct calls
  // take turns over rounds, each going first in every other round, and the
  // ratio is the median of the rounds' own: on a busy machine one pair of
  // figures taken a second apart moves by more than the difference sought.
  lmstudio::LMStudioClient slow(server.url("/slow"));
  struct Side {
    std::vector<double> rates;
    std::vector<double> held;  // the server's average hold at an arrival
    int peak = 0;
  };
  Side adapter, direct;
  const auto measure = [&](Side& side, const std::function<double()>& seconds) {
    held.reset();
    side.rates.push_back(kSlowRequests / seconds());
    side.held.push_back(held.mean_at_arrival());
    side.peak = std::max(side.peak, held.peak());
  };
  const auto through_adapter = [&] { return adapter_chats(slow, kConcurrency, kSlowRequests / kConcurrency); };
  const auto direct_calls_at_once = [&] {
    return direct_concurrent(server.url("/slow/api/v1/chat"), subjects[0].request_body, kConcurrency,
                             kSlowRequests / kConcurrency);
  };
  std::vector<double> ratios;
  for (int round = 0; round < kSlowRounds; ++round) {
    if (round % 2 == 0) {
      measure(adapter, through_adapter);
      measure(direct, direct_calls_at_once);
    } else {
      measure(direct, direct_calls_at_once);
      measure(adapter, through_adapter);
    }
    ratios.push_back(adapter.rates.back() / direct.rates.back());
  }
  std::printf("LM Studio, %d ms per answer, %d in flight: adapter %.0f chats/s, direct %.0f chats/s (medians of %d "
              "rounds in turn)\n",
              kSlowAnswerMs, kConcurrency, median(adapter.rates), median(direct.rates), kSlowRounds);
  std::printf("  adapter over direct: %.3f (aim: at least 0.95; median of the rounds' ratios, lowest %.3f, highest "
              "%.3f)\n",
              median(ratios), *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()));
  std::printf("  held by the server at once: adapter at most %d, %.1f on average when one arrived; direct at most "
              "%d, %.1f\n",
              adapter.peak, median(adapter.held), direct.peak, median(direct.held));
  std::printf("load average: %s at the start, %s at the end\n", load_at_start.c_str(), bench::load_average().c_str());
  return 0;
}
