// The memory guard's arithmetic and texts, the estimator's figures and the
// instance names; loading and unloading against the fake `lms` and server
// are tested in tests/fleet.
#include "core/fleet/lifecycle.hpp"

#include <gtest/gtest.h>

namespace korvane::fleet {
namespace {

// The 64-bit type matters: 32 * GiB is 34,359,738,368, far past a 32-bit integer.
constexpr std::int64_t GiB = 1LL << 30;

// The rows pin the unit arithmetic and the rejections. Units with an "i" scale by 1024 and the
// others by 1000, so 9.5 GiB is 9.5 * 1,073,741,824 = 10,200,547,328, while 1,234.5 MB is
// 1,234,500,000.
TEST(MemoryGuard, EstimatorFigures) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> bytes;
  };
  // A labelled line without a usable figure does not end the search: "unknown" is passed over and
  // the later 4 GB counts. A number without a unit, one starting with a comma, a label without its
  // colon and a value beyond 64 bits all give nullopt, never a partial or clamped figure.
  const Case cases[] = {
      {"Estimated Total Memory: 9.5 GiB", 10'200'547'328},
      {"estimated total memory:1,234.5 MB", 1'234'500'000},
      {"ESTIMATED TOTAL MEMORY :  7.27 gb", 7'270'000'000},
      {"Estimated Total Memory: 10 KiB", 10'240},
      {"Estimated Total Memory: 512 B", 512},
      {"Estimated Total Memory: 2 TiB", 2 * 1024 * GiB},
      {"Estimated Total Memory: 3 TB", 3'000'000'000'000},
      {"Estimated Total Memory: 0.25 MiB", 262'144},
      {"Model: x\nEstimated Total Memory: unknown\nEstimated Total Memory: 4 GB", 4'000'000'000},
      {"Estimated Total Memory: 12", std::nullopt},
      {"Estimated Total Memory: ,5 GB", std::nullopt},
      {"Estimated Total Memory 5 GB", std::nullopt},
      {"Estimated Total Memory: 99999999999999999999 GB", std::nullopt},
      {"garbage \x01\xff", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_memory_figure(c.text, "Estimated Total Memory"), c.bytes) << c.text;
}

// Each row runs the estimator text and a set of loaded models through both steps of the guard.
// Comparing the exact detail text shows which step, and which reason, decided the verdict.
TEST(MemoryGuard, VerdictTable) {
  struct Loaded {
    std::string model;
    std::optional<std::int64_t> size;  // of its downloaded model; nullopt: not recorded
  };
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::int64_t> physical;
    std::vector<Loaded> loaded;
    std::optional<bool> fits;
    std::string detail;
  };
  // 34,359,738,368 * 0.8 is 27,487,790,694.4, and the fraction is cut off. Rows ending in 694 and
  // 695 therefore sit on either side of the limit, which is itself still allowed.
  const std::int64_t physical = 32 * GiB;  // budget 27,487,790,694 at 20% headroom
  const Case cases[] = {
      {"exactly the budget fits",
       "Estimated Total Memory: 27,487,790,694 B",
       physical,
       {},
       true,
       "Estimated total memory 27487790694 bytes is within the headroom-adjusted budget."},
      {"one byte over",
       "Estimated Total Memory: 27,487,790,695 B",
       physical,
       {},
       false,
       "Estimated total memory 27487790695 bytes exceeds the headroom-adjusted budget."},
      {"9.5 GiB on 32 GiB",
       "Estimated GPU Memory: 9 GiB\nEstimated Total Memory: 9.5 GiB",
       physical,
       {},
       true,
       "Estimated total memory 10200547328 bytes is within the headroom-adjusted budget."},
      {"no estimate",
       "Loading would use some memory.",
       physical,
       {},
       std::nullopt,
       "Memory estimate or physical-memory capacity is unknown; automatic loading refused."},
      {"no physical memory",
       "Estimated Total Memory: 1 GB",
       std::nullopt,
       {},
       std::nullopt,
       "Memory estimate or physical-memory capacity is unknown; automatic loading refused."},
      {"a loaded model of unknown size",
       "Estimated Total Memory: 1 GB",
       physical,
       {{"known", GiB}, {"unknown", {}}},
       std::nullopt,
       "Existing loaded-instance memory is not fully known; automatic loading refused."},
      {"loaded sizes and the estimate fill the budget exactly",
       "Estimated Total Memory: 7,487,790,694 B",
       physical,
       {{"a", 10'000'000'000}, {"a", 10'000'000'000}},
       true,
       "Estimated additional instance fits after conservative loaded-model accounting."},
      {"one byte past with loaded models",
       "Estimated Total Memory: 7,487,790,695 B",
       physical,
       {{"a", 10'000'000'000}, {"a", 10'000'000'000}},
       false,
       "Estimated additional instance exceeds the remaining headroom-adjusted budget."},
      {"sizes past any whole number",
       "Estimated Total Memory: 1 GB",
       physical,
       {{"a", INT64_MAX}, {"a", INT64_MAX}},
       false,
       "Estimated additional instance exceeds the remaining headroom-adjusted budget."},
  };
  // A model may be listed more than once in `loaded`: it gets one download record but one instance
  // per entry. Two entries of "a" must count 20,000,000,000 bytes, which leaves 7,487,790,694 for
  // the estimate; counting the model once would make the "one byte past" row fit.
  for (const auto& c : cases) {
    FleetInventory inventory;
    for (std::size_t i = 0; i < c.loaded.size(); ++i) {
      const auto& loaded = c.loaded[i];
      // Only the first entry of a model records its size, so repeated entries in a row should
      // carry the same one.
      if (!inventory.downloaded_model(loaded.model)) {
        inventory.downloaded.push_back({.model_key = loaded.model, .size_bytes = loaded.size});
      }
      // The index keeps instance ids distinct when a model repeats, as in "a-0" and "a-1".
      inventory.instances.push_back({.instance_id = loaded.model + "-" + std::to_string(i),
                                     .model_key = loaded.model,
                                     .capability_tier = "strong"});
    }
    // The order is fixed, as the second step refines the verdict of the first. With nothing loaded
    // the first verdict comes back untouched, which is why those rows expect the wording without
    // "additional instance". Both steps take the same 0.2, the fraction behind the budget above.
    const auto verdict =
        account_loaded_instances(parse_resource_estimate("m", c.text, c.physical, 0.2), inventory, 0.2);
    // The optional is compared whole, so an undecided verdict does not pass for false. Two sizes
    // of INT64_MAX expect false: a sum too large to represent is known not to fit, unlike a size
    // that was never recorded.
    EXPECT_EQ(verdict.safely_fits, c.fits) << c.name;
    EXPECT_EQ(verdict.detail, c.detail) << c.name;
    EXPECT_EQ(verdict.model, "m");
    EXPECT_EQ(verdict.physical_memory_bytes, c.physical) << c.name;
  }
}

// The 900 GB GPU figure is far beyond the 32 GiB machine, so the verdict could not be true if that
// figure took part in it.
TEST(MemoryGuard, GpuFigureIsReportedButNotUsed) {
  const auto verdict =
      parse_resource_estimate("m", "Estimated GPU Memory: 900 GB\nEstimated Total Memory: 1 GB", 32 * GiB, 0.2);
  EXPECT_EQ(verdict.estimated_gpu_bytes, 900'000'000'000);
  EXPECT_EQ(verdict.estimated_total_bytes, 1'000'000'000);
  EXPECT_EQ(verdict.safely_fits, true);
}

// A run of replaced characters becomes one dash, so ": " in the first name gives a single "-".
// Trimming comes after replacement: "--odd name!--" loses its outer dashes together with the one
// that stood for "!".
TEST(MemoryGuard, SafeInstanceNames) {
  EXPECT_EQ(safe_instance_name("lmstudio-community/Qwen 2.5: Coder"), "Qwen-2.5-Coder");
  EXPECT_EQ(safe_instance_name("qwen2.5-coder-7b"), "qwen2.5-coder-7b");
  EXPECT_EQ(safe_instance_name("org/--odd name!--"), "odd-name");
  EXPECT_EQ(safe_instance_name("org/"), "model");
  EXPECT_EQ(safe_instance_name("???"), "model");
  // The two UTF-8 bytes of "è" form one run and so give one dash, not two.
  EXPECT_EQ(safe_instance_name("org/Modèle_1"), "Mod-le_1");
}

}  // namespace
}  // namespace korvane::fleet
