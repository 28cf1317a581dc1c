#include "core/vllm/client.hpp"

#include <gtest/gtest.h>

namespace korvane::vllm {
namespace {

TEST(ParseMetrics, ReadsNamesAndValuesSkippingWhatDoesNotParse) {
  const auto metrics = parse_metrics(
      "# HELP vllm:num_requests_running Number of requests running.\n"
      "# TYPE vllm:num_requests_running gauge\n"
      "vllm:num_requests_running{model_name=\"coder\"} 3.0\n"
      "\n"
      "vllm:num_requests_waiting{model_name=\"coder\"} 1\n"
      "vllm:gpu_cache_usage_perc{model_name=\"coder\"} not-a-number\n"
      "vllm:num_requests_running{model_name=\"other\"} 5\n"
      "lonely_name\n"
      "process_start_time_seconds 1.7e9 1700000000\n");
  EXPECT_EQ(metrics, (std::map<std::string, double>{{"vllm:num_requests_running", 5.0},
                                                    {"vllm:num_requests_waiting", 1.0},
                                                    {"process_start_time_seconds", 1.7e9}}));
}

}  // namespace
}  // namespace korvane::vllm
