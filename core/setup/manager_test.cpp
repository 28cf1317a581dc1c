/*
 * Exercises setup decisions with tables and fixed inputs: the reason given for a failed command,
 * the move of the planner role to a selected model, the choice of a model from a diagnostic
 * snapshot, and the refusal of a zero context length. entry() and model() build the inputs. A test
 * that needs a SetupManager fills in a config first and builds a fresh manager on it, so no case
 * sees changes made by another.
 */
#include "core/setup/manager.hpp"

#include <gtest/gtest.h>

#include "core/support/async.hpp"
#include "core/support/errors.hpp"

namespace korvane::setup {
namespace {

TEST(CommandFailureReason, PicksTheMostTellingLine) {
  struct Case {
    CommandResult result;
    std::string reason;
  };
  // The order of preference shows in the cases. Of two "ERR!" lines, the one that explains the
  // failure beats the one with the bare code. An error line beats a later plain one and loses its
  // outer blanks. Without an error line the last non-blank line counts, first from stderr, then
  // from stdout. With no text at all the exit code is all that is left.
  const std::vector<Case> cases = {
      {{1, "", "fetching\nnpm ERR! code EACCES\nnpm ERR! Permission denied: /usr/lib\nbye\n"},
       "npm ERR! Permission denied: /usr/lib"},
      {{1, "", "step one\n  fatal Error: no space  \nstep three\n"}, "fatal Error: no space"},
      {{1, "", "one\ntwo\n\n"}, "two"},
      {{2, "out only\nlast out line\n", "  \n"}, "last out line"},
      {{7, "", ""}, "exit code 7"},
      {{-1, "", "command timed out"}, "command timed out"},
  };
  for (const auto& c : cases) EXPECT_EQ(command_failure_reason(c.result), c.reason);
}

// Leaves instances and context_length at their defaults, so an expected entry that needs other
// values must set them itself.
config::FleetModelConfig entry(std::string name, std::string model, std::string tier, std::vector<std::string> roles) {
  config::FleetModelConfig out;
  out.name = std::move(name);
  out.model = std::move(model);
  out.tier = std::move(tier);
  out.roles = std::move(roles);
  return out;
}

LocalModel model(std::string key, bool ready, std::optional<std::string> instance = std::nullopt) {
  LocalModel out;
  out.key = std::move(key);
  // Both flags move together here: a model is either loaded and ready for inference, or merely
  // known.
  out.loaded = out.inference_ready = ready;
  out.instance_id = std::move(instance);
  return out;
}

TEST(FleetPlannerAlignment, MovesThePlannerRoleToTheSelectedModel) {
  struct Case {
    std::string title;
    bool enabled;
    std::vector<config::FleetModelConfig> before;
    bool changed;
    std::vector<config::FleetModelConfig> after;
  };
  // The role is taken from the old holder but its other roles stay, and a planner left with no
  // role becomes a worker. The target entry gains planner, worker and reviewer without a second
  // "worker". An aligned fleet must report no change.
  const std::vector<Case> cases = {
      {"disabled fleet", false, {entry("a", "other", "fast", {"planner"})}, false,
       {entry("a", "other", "fast", {"planner"})}},
      {"the role moves and the entry becomes strong",
       true,
       {entry("a", "other", "strong", {"planner"}), entry("b", "coder", "fast", {"worker"})},
       true,
       {entry("a", "other", "strong", {"worker"}), entry("b", "coder", "strong", {"planner", "worker", "reviewer"})}},
      {"already aligned", true, {entry("b", "coder", "strong", {"planner", "worker", "reviewer"})}, false,
       {entry("b", "coder", "strong", {"planner", "worker", "reviewer"})}},
      {"no entry for the model, the name taken",
       true,
       {entry("setup-strong", "other", "strong", {"planner", "reviewer"})},
       true,
       {entry("setup-strong", "other", "strong", {"reviewer"}),
        [] {
          // "setup-strong" already belongs to another model, so the new entry gets the suffix
          // "-2". Its context length is that of the selected model, 32768, set in the loop below.
          auto added = entry("setup-strong-2", "coder", "strong", {"planner", "worker", "reviewer"});
          added.instances = 1;
          added.context_length = 32768;
          return added;
        }()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    config::Config config;
    config.fleet.enabled = c.enabled;
    config.fleet.models = c.before;
    SetupManager manager("/nowhere", config);
    LocalModel selected = model("coder", true, "coder-1");
    selected.context_length = 32768;
    // The alignment must run before the next check, which reads the manager's own config and not
    // the local one.
    EXPECT_EQ(manager.align_fleet_planner(selected), c.changed);
    EXPECT_EQ(manager.config().fleet.models, c.after);
  }
}

TEST(ModelChoice, TheAutomaticPassTakesOnlyTheConfiguredModel) {
  // One model is not ready and one is, so a case can tell a choice by name from a choice by
  // readiness.
  const DiagnosticSnapshot snapshot = [] {
    DiagnosticSnapshot s;
    s.models = {model("listed", false), model("loaded", true, "loaded-1")};
    return s;
  }();
  struct Case {
    std::string title;
    std::optional<std::string> configured;
    bool fallback;
    std::optional<std::string> chosen;
  };
  const std::vector<Case> cases = {
      {"configured and ready", "loaded", false, "loaded"},
      {"configured by instance id", "loaded-1", false, "loaded"},
      {"configured but not loaded: kept without the fallback", "listed", false, "listed"},
      {"configured but not loaded: the only ready one with the fallback", "listed", true, "loaded"},
      {"nothing configured, no fallback", std::nullopt, false, std::nullopt},
      {"nothing configured, the only ready model", std::nullopt, true, "loaded"},
      {"an unknown model", "gone", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    config::Config config;
    config.lmstudio.model = c.configured;
    SetupManager manager("/nowhere", config);
    const auto chosen = manager.configured_or_single_model(snapshot, c.fallback);
    // Reduces the chosen model to its key, so that "nothing chosen" compares as an empty optional.
    EXPECT_EQ(chosen ? std::optional<std::string>(chosen->key) : std::nullopt, c.chosen);
  }

  // With the fleet enabled its planner names the model.
  config::Config fleet;
  // The two settings name different models on purpose: the result "listed" can only have come from
  // the planner entry.
  fleet.lmstudio.model = "loaded";
  fleet.fleet.enabled = true;
  fleet.fleet.models = {entry("p", "listed", "strong", {"planner"})};
  EXPECT_EQ(SetupManager("/nowhere", fleet).configured_or_single_model(snapshot, false)->key, "listed");
  // A sole model is the default even when it is not ready, while two ready models leave the choice
  // open.
  EXPECT_EQ(SetupManager::default_select_model({model("only", false)})->key, "only");
  EXPECT_FALSE(SetupManager::default_select_model({model("a", true), model("b", true)}));
}

TEST(ModelLoad, AContextLengthOfZeroFailsBeforeAnyRequest) {
  config::Config config;
  config.lmstudio.base_url = "http://127.0.0.1:9";  // nothing listens: a request would fail differently
  SetupManager manager("/nowhere", config);
  try {
    async::run_blocking(manager.load_model("coder", 0));
    // Reached only if load_model returns normally. An exception of another type is not caught
    // below and fails the test as well.
    FAIL() << "accepted a context length of 0";
  } catch (const InvalidArgument& error) {
    EXPECT_STREQ(error.what(), "context length must be positive");
  }
}

}  // namespace
}  // namespace korvane::setup
