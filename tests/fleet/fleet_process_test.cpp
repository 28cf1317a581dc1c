// Fleet discovery and the instance lifecycle against the fake LM Studio
// server and the fake `lms` (real child processes, real HTTP on 127.0.0.1),
// the Hugging Face cache on disk, and servers or tools that answer badly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/fleet/discovery.hpp"
#include "core/fleet/lifecycle.hpp"
#include "core/inference/backend.hpp"
#include "core/support/async.hpp"
#include "core/support/files.hpp"
#include "tests/fakes/harness.hpp"
#include "tests/fakes/scoped_environment.hpp"

namespace korvane::fleet {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Held in 64 bits so that products such as 32 * GiB, about 34.4 billion, do not overflow an int.
constexpr std::int64_t GiB = 1LL << 30;

using fakes::ScopedEnvironment;

// An ofstream does not create missing folders, so the parents are made first. The default content
// is one byte, enough where a test needs a file merely to exist or where its size must be told
// apart from another file's.
void write(const fs::path& path, std::string_view content = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

// Builds a fleet entry whose name and model are the same string. The name is copied before the
// model is moved from; the other order would leave it unspecified. A nullopt for instances stands
// for "auto", and a nullopt for parallel leaves the entry without a limit of its own.
config::FleetModelConfig entry(std::string model, std::string tier, std::vector<std::string> roles,
                               std::optional<int> instances = 1, std::optional<int> parallel = std::nullopt) {
  config::FleetModelConfig e;
  e.name = model;
  e.model = std::move(model);
  e.tier = std::move(tier);
  e.roles = std::move(roles);
  e.instances = instances;
  e.parallel_limit = parallel;
  return e;
}

// Turns a throwing action into a string to compare. An empty result means that nothing derived
// from std::exception was thrown, which the tests use as the sign of success, so an exception with
// an empty message would look like success here.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

// The sizes are chosen for the memory guard. Two instances of the 4 GB pub/coder make 8 GB loaded,
// to which a load adds the estimate_bytes of its model. pub/broken has a small estimate, so it
// passes the guard and fails in the load itself. Changing a size here can move a test to the other
// side of the budget.
const fakes::Json kScript = fakes::Json::parse(R"json({
  "models": [
    {"key": "pub/coder", "size_bytes": 4000000000, "estimate_bytes": 6000000000, "max_context_length": 65536},
    {"key": "pub/planner", "size_bytes": 9000000000, "estimate_bytes": 12000000000},
    {"key": "pub/huge", "size_bytes": 30000000000, "estimate_bytes": 40000000000},
    {"key": "pub/broken", "estimate_bytes": 1000000000, "load_error": "model file is damaged"},
    {"key": "nomic-embed", "type": "embedding"}
  ],
  "loaded": [
    {"model": "pub/coder", "identifier": "coder-1", "context_length": 8192, "parallel": 4},
    {"model": "pub/coder", "identifier": "coder-2", "context_length": 8192, "parallel": 2}
  ],
  "lms_version": "0.4.1 (build 7)"
})json");

// The fake LM Studio server, the fake `lms` wired to it, and a home folder
// whose LM Studio settings name a download folder.
class FakeLmStudio : public ::testing::Test {
 protected:
  // The server must exist first, because the fake tool's variables and the base URL come from it.
  // HOME then points into the temporary folder, so the settings file written below is found
  // instead of the one of whoever runs the tests. The two fault variables are removed so that a
  // value inherited from the shell cannot break a test that expects a working tool.
  void SetUp() override {
    server_ = std::make_unique<fakes::FakeServer>("lmstudio", kScript);
    for (const auto& [name, value] : server_->lms_environment()) env_.set(name, value);
    env_.set("HOME", home().string());
    env_.set("KORVANE_FAKE_LMS_FAULT", std::nullopt);
    env_.set("KORVANE_FAKE_LMS_FAULT_COMMANDS", std::nullopt);
    write(home() / ".lmstudio" / "settings.json", Json{{"downloadsFolder", downloads().string()}}.dump());
    // Of the models in the script, pub/coder alone gets a file on disk, which lets one discovery
    // show both a row with a local path and rows without.
    write(downloads() / "pub" / "coder" / "coder.gguf");
    config_.lmstudio.base_url = server_->url();
    config_.lmstudio.lms_executable = fakes::fake_lms_path().string();
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path downloads() const { return dir_.path() / "downloads"; }

  // Asks the server itself rather than the inventory, so a test can check that the two agree after
  // a load or an unload. The state is kept in a named variable because the loop runs over a part
  // of it, and that part must not outlive the whole.
  std::vector<std::string> server_instances() const {
    std::vector<std::string> ids;
    const auto state = server_->state();
    for (const auto& instance : state["instances"]) ids.push_back(instance["identifier"]);
    return ids;
  }

  // Replaces the machine's real memory with a fixed amount, so the guard decides the same way on
  // every computer. A nullopt plays a machine whose memory cannot be read. The time limits are
  // wide, and a test that wants a time-out lowers the one it needs.
  LifecycleOptions options(std::optional<std::int64_t> physical = 32 * GiB) const {
    LifecycleOptions o;
    o.physical_memory = [physical] { return physical; };
    o.estimate_seconds = 20;
    o.load_seconds = 20;
    o.unload_seconds = 20;
    return o;
  }

  // Members are destroyed in reverse order: the server goes first, then the environment is put
  // back, and the folder that HOME pointed into goes last.
  files::TemporaryDirectory dir_;
  ScopedEnvironment env_;
  std::unique_ptr<fakes::FakeServer> server_;
  config::Config config_;
};

// With no fleet entries, roles are given by position: the first loaded instance also gets planner,
// while the second is worker and reviewer. The limits and context lengths are those the script
// gives for each instance.
TEST_F(FakeLmStudio, UnconfiguredFleetWithTwoLoadedInstances) {
  const auto inventory = async::run_blocking(discover_fleet(dir_.path(), config_));
  ASSERT_EQ(inventory.instances.size(), 2u);
  EXPECT_EQ(inventory.instances[0].instance_id, "coder-1");
  EXPECT_EQ(inventory.instances[0].roles, (std::vector<std::string>{"planner", "worker", "reviewer"}));
  EXPECT_EQ(inventory.instances[1].roles, (std::vector<std::string>{"worker", "reviewer"}));
  EXPECT_EQ(inventory.instances[0].capability_tier, "strong");
  EXPECT_EQ(inventory.instances[0].parallel_limit, 4);
  EXPECT_EQ(inventory.instances[1].context_length, 8192);
  EXPECT_EQ(inventory.source_notes,
            (std::vector<std::string>{"native REST", "lms ls --json", "lms runtime: 0.4.1 (build 7)"}));

  // Four keys from five scripted models: the embedding model is left out of the downloaded list.
  std::vector<std::string> keys;
  for (const auto& row : inventory.downloaded) keys.push_back(row.model_key);
  EXPECT_EQ(keys, (std::vector<std::string>{"pub/coder", "pub/planner", "pub/huge", "pub/broken"}));
  // The tool's path is proven inside the download folder only where the
  // file is there.
  EXPECT_EQ(inventory.downloaded[0].local_path, fs::canonical(downloads() / "pub" / "coder" / "coder.gguf").string());
  EXPECT_EQ(inventory.downloaded[1].local_path, std::nullopt);
  EXPECT_EQ(inventory.downloaded[0].size_bytes, 4000000000);
}

TEST_F(FakeLmStudio, ConfiguredFleetGivesEntriesTheirRolesAndOthersNone) {
  config_.fleet.enabled = true;
  config_.fleet.models = {entry("coder-2", "fast", {"worker"}), entry("pub/planner", "strong", {"planner"})};
  const auto inventory = async::run_blocking(discover_fleet(dir_.path(), config_));
  ASSERT_EQ(inventory.instances.size(), 2u);
  // "coder-2" names an instance of pub/coder, so both of its instances are
  // assigned.
  for (const auto& instance : inventory.instances) {
    EXPECT_EQ(instance.capability_tier, "fast");
    EXPECT_EQ(instance.roles, (std::vector<std::string>{"worker"}));
  }

  // Now no entry matches pub/coder. Its instances stay in the inventory but get no roles, unlike
  // the unconfigured case, where they are given default ones.
  config_.fleet.models = {entry("pub/planner", "strong", {"planner"})};
  const auto unnamed = async::run_blocking(discover_fleet(dir_.path(), config_));
  EXPECT_TRUE(unnamed.instances[0].roles.empty());
  EXPECT_TRUE(unnamed.instances[1].roles.empty());
}

// The server's REST reply is enough for the instances and the four downloaded rows, so a failing
// tool costs the notes and nothing else. Garbage from ls even keeps its note, and the version note
// stays because the fault is limited to that one command.
TEST_F(FakeLmStudio, BadLmsOnlyDropsItsNotes) {
  struct Case {
    const char* fault;
    const char* commands;
    std::vector<std::string> notes;
    std::size_t downloaded;
    // Only the hanging tool needs a short limit; the others answer, and a
    // busy machine must not turn their answers into time-outs.
    double limit_seconds;
  };
  const Case cases[] = {
      {"garbage", "ls", {"native REST", "lms ls --json", "lms runtime: 0.4.1 (build 7)"}, 4, 30},
      {"fail", "", {"native REST"}, 4, 30},
      {"crash", "", {"native REST"}, 4, 30},
      {"hang", "", {"native REST"}, 4, 1},
  };
  for (const auto& c : cases) {
    DiscoveryLimits limits;
    limits.list = c.limit_seconds;
    limits.version = c.limit_seconds;
    env_.set("KORVANE_FAKE_LMS_FAULT", c.fault);
    // An empty commands string becomes a removed variable, not an empty one, so the fault is not
    // limited to named commands; both tool notes are then expected to vanish. Each pass stacks the
    // previous value in env_, which unwinds them in reverse at the end.
    env_.set("KORVANE_FAKE_LMS_FAULT_COMMANDS", *c.commands ? std::optional<std::string>(c.commands) : std::nullopt);
    const auto inventory = async::run_blocking(discover_fleet(dir_.path(), config_, limits));
    EXPECT_EQ(inventory.source_notes, c.notes) << c.fault;
    EXPECT_EQ(inventory.downloaded.size(), c.downloaded) << c.fault;
    EXPECT_EQ(inventory.instances.size(), 2u) << c.fault;
  }
  // The fault is cleared first, so the missing executable is the only thing wrong in this last
  // discovery.
  env_.set("KORVANE_FAKE_LMS_FAULT", std::nullopt);
  config_.lmstudio.lms_executable = (dir_.path() / "no-such-lms").string();
  const auto inventory = async::run_blocking(discover_fleet(dir_.path(), config_));
  EXPECT_EQ(inventory.source_notes, (std::vector<std::string>{"native REST"}));
}

// The tool is optional but the server is not: here the adapter's exception must come through
// discovery with its type intact. Any other exception type escapes the catch and fails the test.
TEST_F(FakeLmStudio, UnreachableServerFailsDiscoveryWithTheAdaptersError) {
  config_.lmstudio.base_url = "http://127.0.0.1:9";  // the discard port: nothing listens
  try {
    async::run_blocking(discover_fleet(dir_.path(), config_));
    FAIL() << "discovery should fail";
  } catch (const inference::InferenceBackendError& error) {
    EXPECT_THAT(error.what(), HasSubstr("LM Studio GET /api/v1/models failed: "));
  }
}

// ------------------------------------------------------------ lifecycle

TEST_F(FakeLmStudio, LoadUnderTheMemoryGuard) {
  // The inventory is not const because the manager works on this very object: a successful load
  // appends to it, as the size check below shows. In numbers, 32 GiB is about 34.4 GB, and 80 % of
  // that is 27.5 GB, against 8 + 12 = 20 GB needed.
  auto inventory = async::run_blocking(discover_fleet(dir_.path(), config_));
  config_.fleet.models = {entry("pub/planner", "strong", {"planner", "reviewer"}, 1, 2)};
  InstanceLifecycleManager manager(config_, inventory, options());

  // 4 + 4 GB loaded plus 12 GB estimated fit into 32 GiB less 20 %.
  const auto instance = async::run_blocking(manager.load("pub/planner", "korvane-planner-1", std::int64_t{16384}));
  // Tier, roles and the parallel limit of 2 come from the fleet entry, while the context length is
  // the one passed to load.
  EXPECT_EQ(instance.capability_tier, "strong");
  EXPECT_EQ(instance.roles, (std::vector<std::string>{"planner", "reviewer"}));
  EXPECT_EQ(instance.parallel_limit, 2);
  EXPECT_EQ(instance.context_length, 16384);
  EXPECT_EQ(instance.status, InstanceStatus::ready);
  ASSERT_EQ(inventory.instances.size(), 3u);
  EXPECT_EQ(inventory.instances.back(), instance);
  // The inventory could be right while the server was told something else, so the server is asked
  // too. The new instance is at index 2, after the two from the script.
  const auto state = server_->state();
  EXPECT_EQ(state["instances"][2]["identifier"], "korvane-planner-1");
  EXPECT_EQ(state["instances"][2]["context_length"], 16384);
  EXPECT_EQ(state["instances"][2]["ttl_seconds"], 3600);

  // An unconfigured model loads as a strong worker without a context length.
  const auto plain = async::run_blocking(manager.load("pub/coder", "coder-extra", std::nullopt, false, true));
  // This load fits as well: 4 + 4 + 9 GB are loaded by now, and the estimate of 6 GB brings the
  // total to 23 GB, under the 27.5 GB budget.
  EXPECT_EQ(plain.roles, (std::vector<std::string>{"worker"}));
  EXPECT_EQ(plain.context_length, std::nullopt);
}

// Whatever stops a load, whether a check before it or the tool's own failure, neither the
// inventory nor the server may show a trace of it. This also lets the cases share one inventory,
// since each starts from the same state.
TEST_F(FakeLmStudio, RefusedLoadsChangeNothing) {
  auto inventory = async::run_blocking(discover_fleet(dir_.path(), config_));
  const auto before = inventory;
  const auto on_server = server_instances();
  struct Case {
    const char* name;
    std::string model;
    std::string identifier;
    bool by_user;
    std::optional<std::int64_t> physical;
    std::string message;
  };
  // With 32 GiB the budget is about 27.5 GB: pub/huge needs 8 + 40 = 48 GB and is refused. With 16
  // GiB it is about 13.7 GB: the planner's 12 GB would fit alone but not on top of the 8 GB
  // loaded. pub/broken needs 8 + 1 = 9 GB, so its error can come from the load. A key beginning
  // with dashes could be read by a command line as an option, so it must be refused as a key.
  const Case cases[] = {
      {"identifier in use", "pub/planner", "coder-1", true, 32 * GiB,
       "LM Studio instance identifier already exists: coder-1"},
      {"estimate past the budget", "pub/huge", "huge-1", true, 32 * GiB,
       "Estimated additional instance exceeds the remaining headroom-adjusted budget. Use an explicit override only "
       "after reviewing it."},
      {"fits alone, not with what is loaded", "pub/planner", "planner-1", true, 16 * GiB,
       "Estimated additional instance exceeds the remaining headroom-adjusted budget. Use an explicit override only "
       "after reviewing it."},
      {"physical memory unknown", "pub/planner", "planner-1", true, std::nullopt,
       "Memory estimate or physical-memory capacity is unknown; automatic loading refused. Use an explicit override "
       "only after reviewing it."},
      {"a failed load", "pub/broken", "broken-1", true, 32 * GiB,
       "LM Studio model load failed: Error: model file is damaged"},
      {"an option for a model key", "--yes", "x-1", true, 32 * GiB, "is not valid"},
  };
  for (const auto& c : cases) {
    // A new manager for each case, because the amount of physical memory is fixed in its options.
    InstanceLifecycleManager manager(config_, inventory, options(c.physical));
    const std::string message =
        error_of([&] { async::run_blocking(manager.load(c.model, c.identifier, std::nullopt, false, c.by_user)); });
    EXPECT_THAT(message, HasSubstr(c.message)) << c.name;
    EXPECT_EQ(inventory, before) << c.name;
    EXPECT_EQ(server_instances(), on_server) << c.name;
  }
}

TEST_F(FakeLmStudio, CancelledLoadLeavesNoInstanceBehind) {
  auto inventory = async::run_blocking(discover_fleet(dir_.path(), config_));
  const auto before = inventory;
  InstanceLifecycleManager manager(config_, inventory, options());
  env_.set("KORVANE_FAKE_LMS_FAULT", "slow:30");
  env_.set("KORVANE_FAKE_LMS_FAULT_COMMANDS", "load");
  // The lambda is a coroutine that reaches its captures through the closure object, not through
  // its own frame. That works because the closure lives until the end of this full expression, and
  // run_blocking has finished by then. Storing the task and running it later would leave the
  // references dangling.
  const bool finished = async::run_blocking([&]() -> Task<bool> {
    auto result = co_await async::with_timeout(manager.load("pub/planner", "planner-1", std::nullopt, false, true),
                                               std::chrono::milliseconds(500));
    co_return result.has_value();
  }());
  // An empty result means the 500 ms ran out before load returned. The checks after it make sure
  // that abandoning the load leaves both the inventory and the server as they were.
  EXPECT_FALSE(finished);
  EXPECT_EQ(inventory, before);
  EXPECT_EQ(server_instances(), (std::vector<std::string>{"coder-1", "coder-2"}));
}

TEST_F(FakeLmStudio, UnknownLoadedSizeRefusesEveryLoad) {
  auto inventory = async::run_blocking(discover_fleet(dir_.path(), config_));
  // Row 0 is pub/coder, the model of both loaded instances. Without its size the sum of loaded
  // memory cannot be formed, and the guard refuses rather than count it as zero, although the
  // planner would fit with the size known.
  inventory.downloaded[0].size_bytes = std::nullopt;  // the loaded model's size is not recorded
  InstanceLifecycleManager manager(config_, inventory, options());
  EXPECT_EQ(error_of([&] { async::run_blocking(manager.load("pub/planner", "planner-1", std::nullopt, false, true)); }),
            "Existing loaded-instance memory is not fully known; automatic loading refused. Use an explicit override "
            "only after reviewing it.");
}

// The cap of 3 leaves room for one load beside the two instances from the script. The second is
// refused when made with the default arguments and accepted when the last argument marks it as the
// user's own, which takes the fleet to 4, past the cap.
TEST_F(FakeLmStudio, InstanceCapBindsOnlyTheSystemsOwnLoads) {
  auto inventory = async::run_blocking(discover_fleet(dir_.path(), config_));
  config_.fleet.max_loaded_instances = 3;
  // More memory than usual, so that the cap alone can refuse: the second planner needs 8 + 9 + 12
  // = 29 GB, over the 27.5 GB budget of 32 GiB but well under the 55 GB of 64 GiB.
  InstanceLifecycleManager manager(config_, inventory, options(64 * GiB));
  async::run_blocking(manager.load("pub/planner", "planner-1"));
  ASSERT_EQ(inventory.instances.size(), 3u);
  EXPECT_EQ(error_of([&] { async::run_blocking(manager.load("pub/planner", "planner-2")); }),
            "Configured maximum loaded fleet instances has been reached.");
  const auto by_user = async::run_blocking(manager.load("pub/planner", "planner-2", std::nullopt, false, true));
  EXPECT_EQ(by_user.instance_id, "planner-2");
  EXPECT_EQ(inventory.instances.size(), 4u);
}

// An estimator that hangs or answers nonsense gives an estimate marked unknown with a reason in
// detail, while a missing tool makes load throw.
TEST_F(FakeLmStudio, HangingOrMissingEstimator) {
  auto inventory = async::run_blocking(discover_fleet(dir_.path(), config_));
  auto quick = options();
  quick.estimate_seconds = 1;
  InstanceLifecycleManager manager(config_, inventory, quick);
  env_.set("KORVANE_FAKE_LMS_FAULT", "hang");
  // The fault is set on the load command, and it reaches the estimator because the estimate is
  // asked for through that command too.
  env_.set("KORVANE_FAKE_LMS_FAULT_COMMANDS", "load");
  const auto estimate = async::run_blocking(manager.estimate("pub/planner"));
  // Neither true nor false: a time-out says nothing about whether the model fits.
  EXPECT_EQ(estimate.safely_fits, std::nullopt);
  EXPECT_EQ(estimate.detail, "LM Studio estimator failed: command timed out");

  env_.set("KORVANE_FAKE_LMS_FAULT", "garbage");
  EXPECT_EQ(async::run_blocking(manager.estimate("pub/planner")).detail,
            "Memory estimate or physical-memory capacity is unknown; automatic loading refused.");

  env_.set("KORVANE_FAKE_LMS_FAULT", std::nullopt);
  config_.lmstudio.lms_executable = (dir_.path() / "no-such-lms").string();
  InstanceLifecycleManager missing(config_, inventory, quick);
  EXPECT_THROW(async::run_blocking(missing.load("pub/planner", "planner-1", std::nullopt, false, true)), NotFoundError);
  EXPECT_EQ(inventory.instances.size(), 2u);
}

TEST_F(FakeLmStudio, UnloadRemovesTheInstanceUnlessAWorkerUsesIt) {
  auto inventory = async::run_blocking(discover_fleet(dir_.path(), config_));
  InstanceLifecycleManager manager(config_, inventory, options());

  // A copy is marked busy, and the inventory's own entry is left as it was. The refusal therefore
  // rests on the worker count of the instance handed to unload.
  auto busy = inventory.instances[0];
  busy.running_workers = 1;
  EXPECT_EQ(error_of([&] { async::run_blocking(manager.unload(busy)); }),
            "Refusing to unload an instance with an active coding worker.");
  EXPECT_EQ(server_instances(), (std::vector<std::string>{"coder-1", "coder-2"}));

  async::run_blocking(manager.unload(inventory.instances[0]));
  EXPECT_EQ(server_instances(), (std::vector<std::string>{"coder-2"}));
  ASSERT_EQ(inventory.instances.size(), 1u);
  EXPECT_EQ(inventory.instances[0].instance_id, "coder-2");

  // An instance the server does not know: the adapter's error, unchanged.
  ModelInstance gone{.instance_id = "gone", .model_key = "pub/coder", .capability_tier = "strong"};
  // The failed unload must not remove anything from the inventory either, so the one remaining
  // instance is still counted below.
  EXPECT_THROW(async::run_blocking(manager.unload(gone)), inference::InferenceBackendError);
  EXPECT_EQ(inventory.instances.size(), 1u);
}

TEST_F(FakeLmStudio, EnsureConfiguredInstancesFollowsEntriesAndDemand) {
  auto inventory = async::run_blocking(discover_fleet(dir_.path(), config_));
  // A high cap keeps the instance limit out of this test; how many are loaded is then decided by
  // the entries and the demand.
  config_.fleet.max_loaded_instances = 8;
  // "auto" with two loaded: nothing to load.
  config_.fleet.models = {entry("pub/coder", "fast", {"worker"}, std::nullopt)};
  // The empty braces pass no demand, so the entry alone decides. False means that nothing was
  // loaded.
  EXPECT_FALSE(async::run_blocking(ensure_configured_instances(dir_.path(), config_, inventory, {}, options())));

  // Three asked for, a demand of one: only index 1.
  config_.fleet.models = {entry("pub/coder", "fast", {"worker"}, std::nullopt),
                          entry("pub/planner", "strong", {"planner"}, 3)};
  EXPECT_TRUE(async::run_blocking(
      ensure_configured_instances(dir_.path(), config_, inventory, {{"pub/planner", 1}}, options(64 * GiB))));
  EXPECT_EQ(server_instances(), (std::vector<std::string>{"coder-1", "coder-2", "korvane-planner-1"}));

  // The first failing load ends the pass; what loaded before it stays.
  config_.fleet.models = {entry("pub/planner", "strong", {"planner"}, 2), entry("pub/broken", "fast", {"worker"}, 1),
                          entry("pub/coder", "fast", {"worker"}, 3)};
  // The planner entry wants two and finds one, so korvane-planner-2 is loaded. pub/broken then
  // fails and the exception leaves the function, so the third pub/coder is never reached even
  // though it would fit.
  EXPECT_THAT(
      error_of([&] {
        async::run_blocking(ensure_configured_instances(dir_.path(), config_, inventory, {}, options(64 * GiB)));
      }),
      HasSubstr("LM Studio model load failed: "));
  EXPECT_EQ(server_instances(),
            (std::vector<std::string>{"coder-1", "coder-2", "korvane-planner-1", "korvane-planner-2"}));
  // The load made before the failure is recorded in the inventory as well, so a caller that
  // catches the error still holds a list that matches the server.
  EXPECT_EQ(inventory.instances.size(), 4u);
}

TEST_F(FakeLmStudio, TheConfiguredModelLoadsOnceUnderTheConfiguredInstanceName) {
  auto inventory = async::run_blocking(discover_fleet(dir_.path(), config_));
  // Loaded already (by key, or by instance id): nothing to do.
  for (const char* loaded : {"pub/coder", "coder-2"}) {
    config_.lmstudio.model = loaded;
    EXPECT_FALSE(async::run_blocking(ensure_configured_models(dir_.path(), config_, inventory))) << loaded;
  }
  // Missing: one instance named "korvane-" + the safe name + "-" + the first free index.
  config_.lmstudio.model = "pub/planner";
  EXPECT_TRUE(async::run_blocking(ensure_configured_models(dir_.path(), config_, inventory)));
  EXPECT_EQ(server_instances(), (std::vector<std::string>{"coder-1", "coder-2", "korvane-planner-1"}));
  // The second call finds the instance that the first one loaded. Without that, each call would
  // add another copy under the next index.
  EXPECT_FALSE(async::run_blocking(ensure_configured_models(dir_.path(), config_, inventory)));
}

// ------------------------------------------------------------ llama.cpp and the cache

TEST(FleetDiscoveryCache, LlamaCppWithItsServerDownStillListsTheCache) {
  files::TemporaryDirectory dir;
  ScopedEnvironment env;
  // Any of these variables could lead discovery to the real cache of the machine running the
  // tests, so all are removed before the test's own folder is named.
  for (const char* name : {"HF_HUB_CACHE", "HUGGINGFACE_HUB_CACHE", "HF_HOME", "XDG_CACHE_HOME"})
    env.set(name, std::nullopt);
  env.set("LLAMA_CACHE", (dir.path() / "cache").string());
  // The cache folder name carries the repository: models--org--coder-gguf is listed as
  // org/coder-gguf. The snapshot file holds 1 byte and the blob 64, so the expected size of 64
  // shows that the size is taken from the blobs.
  write(dir.path() / "cache" / "models--org--coder-gguf" / "snapshots" / "main" / "coder.Q4_K_M.gguf");
  write(dir.path() / "cache" / "models--org--coder-gguf" / "blobs" / "aa", std::string(64, 'x'));
  // This repository has no gguf file, so the llama.cpp listing must skip it and the vLLM listing
  // must include it.
  write(dir.path() / "cache" / "models--org--safetensors" / "snapshots" / "main" / "model.safetensors");

  config::Config config;
  config.inference.backend = config::Backend::llamacpp;
  config.llamacpp.base_url = "http://127.0.0.1:9";
  const auto inventory = async::run_blocking(discover_fleet(dir.path(), config));
  ASSERT_EQ(inventory.downloaded.size(), 1u);
  EXPECT_EQ(inventory.downloaded[0].model_key, "org/coder-gguf");
  EXPECT_EQ(inventory.downloaded[0].format, "gguf");
  EXPECT_EQ(inventory.downloaded[0].size_bytes, 64);
  // With the server down, what is loaded cannot be known, so the instance list is empty. Unlike LM
  // Studio's, this failure becomes a note and discovery goes on.
  EXPECT_TRUE(inventory.instances.empty());
  EXPECT_EQ(inventory.source_notes, (std::vector<std::string>{"llamacpp server unavailable", "Hugging Face cache"}));

  // vLLM ignores LLAMA_CACHE and lists every repository of its own cache.
  env.set("HF_HUB_CACHE", (dir.path() / "cache").string());
  config.inference.backend = config::Backend::vllm;
  config.vllm.base_url = "http://127.0.0.1:9";
  const auto vllm = async::run_blocking(discover_fleet(dir.path(), config));
  EXPECT_EQ(vllm.downloaded.size(), 2u);
  EXPECT_EQ(vllm.source_notes, (std::vector<std::string>{"vllm server unavailable", "Hugging Face cache"}));
}

// A server whose model list is whatever the test says.
class BadServer {
 public:
  BadServer() {
    // The handler captures this and reads body_ on each request, so one running server can give a
    // different reply for every case.
    server_.Get("/api/v1/models", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(body_, "application/json");
    });
    // Bound and listening before the thread starts, so the first request
    // waits in the backlog rather than failing.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // The thread is inside listen_after_bind, which returns once the server is stopped, so stop must
  // come before join. Leaving out the join would end the process, since destroying a joinable
  // thread calls std::terminate.
  ~BadServer() {
    server_.stop();
    thread_.join();
  }
  // The handler reads body_ on a server thread without a lock, so call this between discoveries,
  // not during one.
  void answer(std::string body) { body_ = std::move(body); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::string body_;
  int port_ = 0;
  std::thread thread_;
};

TEST(FleetDiscoveryBadReplies, ClearErrorsNeverCrashes) {
  BadServer server;
  config::Config config;
  config.lmstudio.base_url = server.url();
  // With no tool to run, the outcome of each case rests on the server's reply.
  config.lmstudio.lms_executable = "/nonexistent/lms";
  struct Case {
    const char* body;
    const char* message;  // empty: discovery succeeds
  };
  // The replies go wrong at different depths: text that is not JSON, a models value that is not a
  // list, a missing key, a key that is a number, a loaded instance without an id, a size given as
  // text, and no models at all. Each message must name the field at fault. The empty list is valid
  // and must succeed.
  const Case cases[] = {
      {"not json at all", "LM Studio GET /api/v1/models failed: "},
      {R"({"models": "many"})", "models"},
      {R"({"models": [{"type": "llm"}]})", "key"},
      {R"({"models": [{"type": "llm", "key": 7}]})", "key"},
      {R"({"models": [{"type": "llm", "key": "a", "loaded_instances": [{"config": {}}]}]})", "id"},
      {R"({"models": [{"type": "llm", "key": "a", "size_bytes": "big"}]})", "size_bytes"},
      {R"({"nothing": true})", "models"},
      {R"({"models": []})", ""},
  };
  for (const auto& c : cases) {
    server.answer(c.body);
    const std::string message = error_of([&] { async::run_blocking(discover_fleet({}, config)); });
    // The empty case needs its own comparison: every string contains the empty string, so
    // HasSubstr would pass there even if discovery had failed.
    if (*c.message) {
      EXPECT_THAT(message, HasSubstr(c.message)) << c.body;
    } else {
      EXPECT_EQ(message, "") << c.body;
    }
  }
}

}  // namespace
}  // namespace korvane::fleet
