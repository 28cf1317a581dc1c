// Memory facts: the parsers of each platform's report, the headroom budget,
// and the probes on this machine.
#include "core/fleet/memory.hpp"
#include "core/support/async.hpp"

#include <gtest/gtest.h>

namespace korvane::fleet {
namespace {

// The first report sums its free, inactive, speculative and purgeable lines: 100 + 50 + 10 + 5 =
// 165 pages, and 165 * 16384 = 2,703,360 bytes. Active and wired pages stay out of the sum.
TEST(MemoryFacts, VmStatAvailablePages) {
  const std::string vm_stat =
      "Mach Virtual Memory Statistics: (page size of 16384 bytes)\n"
      "Pages free:                               100.\n"
      "Pages active:                            9000.\n"
      "Pages inactive:                            50.\n"
      "Pages speculative:                         10.\n"
      "Pages throttled:                            0.\n"
      "Pages wired down:                        7000.\n"
      "Pages purgeable:                            5.\n";
  EXPECT_EQ(parse_vm_stat_available(vm_stat), 2'703'360);
  // The header is matched in capitals too, and a free line alone is enough: 3 * 4096 = 12,288.
  EXPECT_EQ(parse_vm_stat_available("MACH (PAGE SIZE OF 4096 BYTES)\nPages free: 3.\n"), 12'288);
  // No page-size header, no counted line, or garbage: unknown.
  EXPECT_EQ(parse_vm_stat_available("Pages free: 100.\n"), std::nullopt);
  // An active line does not count, so the answer is unknown and not 0 bytes.
  EXPECT_EQ(parse_vm_stat_available("(page size of 16384 bytes)\nPages active: 100.\n"), std::nullopt);
  EXPECT_EQ(parse_vm_stat_available("(page size of 16384 bytes)\nPages free: lots\n"), std::nullopt);
  // Twenty digits overflow 64 bits; that must give unknown, not a wrapped page size.
  EXPECT_EQ(parse_vm_stat_available("(page size of 99999999999999999999 bytes)\nPages free: 1.\n"), std::nullopt);
  EXPECT_EQ(parse_vm_stat_available(""), std::nullopt);
}

TEST(MemoryFacts, MeminfoTotalAndAvailable) {
  const auto info = parse_meminfo(
      "MemTotal:       16318128 kB\n"
      "MemFree:          512000 kB\n"
      "MemAvailable:    8000000 kB\n"
      "Buffers:          100000 kB\n");
  // A kB in this report is 1024 bytes, not 1000.
  EXPECT_EQ(info.total_bytes, 16'318'128LL * 1024);
  EXPECT_EQ(info.available_bytes, 8'000'000LL * 1024);
  const auto old_kernel = parse_meminfo("MemTotal: 1024 kB\nMemFree: 10 kB\n");
  EXPECT_EQ(old_kernel.total_bytes, 1024 * 1024);
  // MemFree is present here but must not stand in for the absent MemAvailable.
  EXPECT_EQ(old_kernel.available_bytes, std::nullopt);
  EXPECT_EQ(parse_meminfo("MemTotal: many kB\nMemAvailable: 12 MB\n").total_bytes, std::nullopt);
  EXPECT_EQ(parse_meminfo("garbage").available_bytes, std::nullopt);
}

TEST(MemoryFacts, HeadroomBudgetTruncates) {
  struct Case {
    std::int64_t bytes;
    double headroom;
    std::int64_t budget;
  };
  // The product is cut, not rounded: 10 * 0.75 = 7.5 gives 7, and 34,359,738,368 * 0.8 =
  // 27,487,790,694.4 loses its .4.
  const Case cases[] = {
      {34'359'738'368, 0.2, 27'487'790'694},  // 32 GiB
      {20'000'000'000, 0.2, 16'000'000'000},
      {10, 0.25, 7},
      {0, 0.2, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(headroom_budget(c.bytes, c.headroom), c.budget) << c.bytes;
}

#if defined(__linux__)
TEST(MemoryFacts, ProbesReportThisMachine) {
  const auto total = physical_memory_bytes();
  // Both checks on the optionals are ASSERTs because the comparisons below dereference them.
  ASSERT_TRUE(total);
  const auto available = async::run_blocking(available_memory_bytes());
  ASSERT_TRUE(available);
  EXPECT_GT(*total, 0);
  EXPECT_LE(*available, *total);
}
#endif

}  // namespace
}  // namespace korvane::fleet
