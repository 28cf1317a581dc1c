// Sizes for display, percentages, the window's throttle of byte progress,
// and Ollama's per-layer progress summed.
#include "core/downloads/progress.hpp"

#include <gtest/gtest.h>

#include "core/downloads/ollama_pull.hpp"

namespace korvane::downloads {
namespace {

using namespace std::chrono_literals;

TEST(HumanBytes, Units) {
  const struct {
    std::optional<std::int64_t> value;
    const char* text;
  } cases[] = {
      {std::nullopt, "unknown size"}, {0, "unknown size"},   {-5, "unknown size"},
      {1, "1 B"},                     {1023, "1023 B"},      {1024, "1.0 KB"},
      {1536, "1.5 KB"},               {3221225472, "3.0 GB"}, {std::int64_t{1} << 40, "1.0 TB"},
      {std::int64_t{1} << 51, "2048.0 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(human_bytes(c.value), c.text) << (c.value ? *c.value : -1);
}

TEST(DownloadProgressPercent, ClampedAndUnknownWithoutTotal) {
  EXPECT_EQ((DownloadProgress{"x", 250, 400}).percent(), 62.5);
  EXPECT_EQ((DownloadProgress{"x", 500, 400}).percent(), 100.0);
  EXPECT_EQ((DownloadProgress{"x", -1, 400}).percent(), 0.0);
  EXPECT_EQ((DownloadProgress{"x", 5, 0}).percent(), std::nullopt);
  EXPECT_EQ((DownloadProgress{"x", 5, std::nullopt}).percent(), std::nullopt);
}

TEST(ProgressThrottle, AtMostOneRecordPerIntervalAndTheLastAlways) {
  ProgressThrottle::Clock::time_point now{};
  ProgressThrottle throttle(250ms, [&] { return now; });
  const auto offer = [&](std::chrono::milliseconds at, std::int64_t completed, std::optional<std::int64_t> total) {
    now = ProgressThrottle::Clock::time_point{} + at;
    return throttle.offer(DownloadProgress{"Downloading model.gguf", completed, total});
  };
  const auto first = offer(0ms, 0, 2048);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->detail, "Downloading model.gguf \u00b7 unknown size of 2.0 KB");
  EXPECT_FALSE(offer(100ms, 512, 2048));
  EXPECT_FALSE(offer(249ms, 600, 2048));
  const auto second = offer(250ms, 1024, 2048);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->detail, "Downloading model.gguf \u00b7 1.0 KB of 2.0 KB");
  EXPECT_EQ(second->percent(), 50.0);
  EXPECT_FALSE(offer(300ms, 1536, 2048));
  // The finishing record passes however soon it comes, and restarts the interval.
  const auto last = offer(301ms, 2048, 2048);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->percent(), 100.0);
  EXPECT_FALSE(offer(400ms, 2048, 4096));
  // Without a total the detail stays as it is, and nothing counts as finishing.
  const auto unknown = offer(700ms, 10, std::nullopt);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->detail, "Downloading model.gguf");
  EXPECT_FALSE(offer(701ms, 20, std::nullopt));
}

TEST(PullProgress, SumsTheLayersByDigest) {
  PullProgress pull;
  EXPECT_EQ(pull.read_line(""), std::nullopt);
  EXPECT_EQ(pull.read_line("not json"), std::nullopt);
  EXPECT_EQ(pull.read_line("[1, 2]"), std::nullopt);
  const auto manifest = pull.read_line(R"({"status": "pulling manifest"})");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->detail, "pulling manifest");
  EXPECT_EQ(manifest->total, std::nullopt);

  pull.read_line(R"({"status": "pulling a", "digest": "sha256:a", "total": 100, "completed": 40})");
  pull.read_line(R"({"status": "pulling a", "digest": "sha256:a", "total": 100, "completed": 100})");
  // A real number is not an integer: that layer's completed count stays unknown.
  pull.read_line(R"({"status": "pulling b", "digest": "sha256:b", "total": 300, "completed": 1.5})");
  const auto both = pull.read_line(R"({"digest": "sha256:b", "completed": 150})");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->detail, "Downloading");
  EXPECT_EQ(both->completed, 250);
  EXPECT_EQ(both->total, 400);
  EXPECT_EQ(both->percent(), 62.5);

  try {
    pull.read_line(R"({"error": "disk full"})");
    ADD_FAILURE();
  } catch (const DownloadError& error) {
    EXPECT_STREQ(error.what(), "disk full");
  }
}

}  // namespace
}  // namespace korvane::downloads
