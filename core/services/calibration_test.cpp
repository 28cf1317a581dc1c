#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "core/fleet/topology.hpp"
#include "core/services/services.hpp"

namespace korvane::services {
namespace {

// The fleet of a project with a strong planner, a fast helper and a third
// model that no candidate names.
config::Config fleet_project() {
  return config::Config::from_json(config::parse_toml(R"([lmstudio]
model = "pub/other"

[worker]
max_agents = 8

[fleet]
enabled = true
topology = "auto"
max_loaded_instances = 3

[[fleet.models]]
name = "planner"
model = "pub/strong"
tier = "strong"
roles = ["planner", "reviewer"]
instances = 1
context_length = 65536
parallel_limit = 2

[[fleet.models]]
name = "helper"
model = "pub/fast"
tier = "fast"
parallel_limit = 2

[[fleet.models]]
name = "spare"
model = "pub/spare"
tier = "fast"
)",
                                                          "korvane.toml"));
}

fleet::TopologyCandidate generated(const config::Config& config, const std::string& id) {
  for (const auto& candidate : fleet::generate_topology_candidates(config, {})) {
    if (candidate.id == id) return candidate;
  }
  throw std::runtime_error("no candidate " + id);
}

// name, model, tier, roles, instances, parallel limit
using ShapedRow = std::tuple<std::string, std::string, std::string, std::vector<std::string>, int, int>;

std::vector<ShapedRow> shaped_rows(const config::Config& config) {
  std::vector<ShapedRow> rows;
  for (const auto& entry : config.fleet.models) {
    rows.emplace_back(entry.name, entry.model, entry.tier, entry.roles, entry.instances.value_or(0),
                      entry.parallel_limit.value_or(0));
  }
  return rows;
}

const std::vector<std::string> kEveryRole = {"planner", "worker", "reviewer"};
const std::vector<std::string> kCodingOnly = {"worker"};

TEST(AgentCheckConfiguration, IsTheProjectsShapedLikeTheCandidate) {
  const config::Config project = fleet_project();
  struct Case {
    std::string candidate;
    std::string planner;
    std::vector<ShapedRow> rows;
  };
  const std::vector<Case> cases = {
      // The strong row plans; every row keeps its own count and workers per
      // instance.
      {"strong-1-fast-2-sw2-fw1",
       "pub/strong",
       {{"cal-strong-1", "pub/strong", "strong", kEveryRole, 1, 2},
        {"cal-fast-2", "pub/fast", "fast", kCodingOnly, 2, 1}}},
      // Without a strong row the first row plans.
      {"fast-1-w2", "pub/fast", {{"cal-fast-1", "pub/fast", "fast", kEveryRole, 1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.candidate);
    const config::Config shaped = agent_check_configuration(project, generated(project, c.candidate));
    EXPECT_EQ(shaped.lmstudio.model, c.planner);
    EXPECT_TRUE(shaped.fleet.enabled);
    EXPECT_EQ(shaped.fleet.topology, "explicit");
    EXPECT_EQ(shaped.fleet.max_loaded_instances, 3);
    EXPECT_EQ(shaped_rows(shaped), c.rows);
    ASSERT_NE(shaped.fleet.planner(), nullptr);
    EXPECT_EQ(shaped.fleet.planner()->model, c.planner);
    // Everything else is the project's, which itself is left as it was.
    EXPECT_EQ(shaped.worker, project.worker);
    EXPECT_EQ(shaped.fleet.routing, project.fleet.routing);
  }
  EXPECT_EQ(project.fleet.models.size(), 3u);
  EXPECT_EQ(project.lmstudio.model, "pub/other");
}

}  // namespace
}  // namespace korvane::services
