// Loading korvane.toml from real folders with a controlled environment, and
// the JSON form that settings and the fleet writer depend on.
#include "core/config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/json.hpp"

namespace korvane::config {
namespace {

namespace fs = std::filesystem;

// Every variable the loader reads, saved before a case and restored after it.
// PATH is among them because the agent lookup depends on it.
const char* const kVariables[] = {
    "LM_API_TOKEN",
    "OLLAMA_API_KEY",
    "LLAMACPP_API_KEY",
    "VLLM_API_KEY",
    "KORVANE_OPENCODE_EXECUTABLE",
    "KORVANE_LMS_EXECUTABLE",
    "KORVANE_LMSTUDIO_BASE_URL",
    "KORVANE_OLLAMA_BASE_URL",
    "KORVANE_OLLAMA_EXECUTABLE",
    "KORVANE_LLAMACPP_BASE_URL",
    "KORVANE_LLAMACPP_EXECUTABLE",
    "KORVANE_VLLM_BASE_URL",
    "KORVANE_VLLM_EXECUTABLE",
    "PATH",
};

// Constructing one clears the listed variables, so a case sees just the values it sets itself,
// whatever the machine has. The environment belongs to the whole process, so cases must run one
// after another. A variable the loader starts to read has to be added to kVariables too, or the
// machine's value reaches the cases and a value set by one case stays for the next.
class EnvironmentGuard {
 public:
  EnvironmentGuard() {
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
      // Copied into a string before the variable is removed, because the pointer from getenv need
      // not survive a change to the environment. std::nullopt records "was not set", which differs
      // from set to empty text.
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
      ::unsetenv(name);
    }
  }
  // As a destructor it also runs when a case throws something the test does not catch, so later
  // tests still get the original environment.
  ~EnvironmentGuard() {
    for (const auto& [name, value] : saved_) {
      // A variable that was absent is removed again rather than set to empty text: the loader
      // treats the two differently for tokens and for the agent variable.
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Decides in load_case where the file lies relative to the folder being loaded, and whether an
// explicit path is passed.
enum class Layout {
  root,              // korvane.toml in the project folder
  parent,            // korvane.toml two folders above the project folder
  explicit_missing,  // korvane.toml in the project folder, an explicit path that does not exist
};

// The kind of error a row must end in; with none, any Error is a test failure.
enum class Failure { none, validation, invalid_argument };

// An aggregate filled by position, so the order of its fields is the order in the table's rows.
// The last three have defaults, which lets a row for a successful load stop after check. Such a
// row must supply check, since the test calls it without testing for null; rows that expect a
// failure pass nullptr there.
struct Case {
  const char* name;
  const char* file;                          // nullptr: no korvane.toml at all
  std::map<std::string, std::string> env;    // every other variable is unset
  std::vector<std::string> tools;            // executables on the PATH (which holds nothing else)
  std::function<void(const Config&)> check;  // for a successful load
  Failure failure = Failure::none;
  const char* error = "";  // part of the error's text
  Layout layout = Layout::root;
};

// The folder must exist already. The permissions are set after writing because a newly written
// file is not normally executable, and a tool on the PATH has to be.
void write_tool(const fs::path& folder, const std::string& name) {
  files::write_text(folder / name, "#!/bin/sh\nexit 0\n");
  fs::permissions(folder / name, fs::perms::owner_all);
}

// Builds two sibling folders under base, bin for the tools and top for the project, then loads. It
// sets variables without clearing others, so an EnvironmentGuard must already be alive. Errors
// from the loader pass through to the caller, which judges them.
Config load_case(const Case& c, const fs::path& base) {
  const fs::path bin = base / "bin";
  // Created even for a row without tools, so the PATH names a real, empty folder and an agent
  // installed on the machine cannot affect the result.
  fs::create_directories(bin);
  for (const auto& tool : c.tools) write_tool(bin, tool);
  ::setenv("PATH", bin.c_str(), 1);
  for (const auto& [name, value] : c.env) ::setenv(name.c_str(), value.c_str(), 1);

  const fs::path top = base / "top";
  // With Layout::parent the project is top/project/sub while the file stays in top, so the search
  // has to climb two levels to find it. A row without a file relies on no folder above base
  // holding a korvane.toml, because the search goes on upwards.
  fs::path project = c.layout == Layout::parent ? top / "project" / "sub" : top;
  fs::create_directories(project);
  if (c.file) files::write_text(top / "korvane.toml", c.file);
  // elsewhere.toml is never written. The row using this layout puts timeout_seconds = 20 in
  // top/korvane.toml, below the bound of 30, so a fallback to searching would throw instead of
  // giving the defaults.
  if (c.layout == Layout::explicit_missing) return load_config(project, project / "elsewhere.toml");
  return load_config(project);
}

// Rows do not depend on one another: each gets a new environment and folder, so they can be added
// or reordered freely. The name is what identifies a row in a failure's output.
const Case kCases[] = {
    {"no file anywhere gives the defaults", nullptr, {}, {},
     [](const Config& c) {
       // Compares every field, but a changed default would change both sides alike. The literal
       // values below are what pin particular defaults.
       EXPECT_EQ(c, Config{});
       EXPECT_EQ(c.inference.backend, Backend::lmstudio);
       EXPECT_EQ(c.lmstudio.base_url, "http://127.0.0.1:1234");
       EXPECT_EQ(c.lmstudio.telemetry_poll_seconds, 1.5);
       EXPECT_EQ(c.ollama.base_url, "http://127.0.0.1:11434");
       EXPECT_EQ(c.llamacpp.executable, "llama-server");
       EXPECT_EQ(c.vllm.base_url, "http://127.0.0.1:8000");
       EXPECT_EQ(c.worker.executable, "opencode");
       // No planner time-out is set, so the result is the larger of 900 and 1800.
       EXPECT_EQ(c.worker.planner_timeout(), 1800);
       EXPECT_EQ(c.calibration.concurrency, (std::vector<int>{1, 2, 4, 8}));
       EXPECT_EQ(c.fleet.memory_headroom_fraction, 0.2);
       EXPECT_EQ(c.fleet.routing.medium_complexity, "auto");
       const auto& keywords = c.fleet.routing.reviewer.security_keywords;
       // An assertion, not an expectation, because front(), [12] and back() need enough elements.
       // It leaves just this lambda; the remaining rows still run.
       ASSERT_EQ(keywords.size(), 25u);
       EXPECT_EQ(keywords.front(), "auth");
       // Index 12 is the middle of 25 words, so a reordering that keeps both ends can still be
       // noticed.
       EXPECT_EQ(keywords[12], "privilege");
       EXPECT_EQ(keywords.back(), "escape");
     }},
    {"an explicit path that does not exist gives the defaults without searching",
     "[worker]\ntimeout_seconds = 20\n", {}, {},
     [](const Config& c) { EXPECT_EQ(c, Config{}); }, Failure::none, "", Layout::explicit_missing},
    {"a project in a sub-folder loads the parent's file", "[worker]\nmax_agents = 3\n", {}, {},
     [](const Config& c) { EXPECT_EQ(c.worker.max_agents, 3); }, Failure::none, "", Layout::parent},
    {"undeclared sections and keys are ignored; present sections default their missing keys",
     "[extras]\nanything = 1\n[worker]\nunknown = \"x\"\nmax_agents = 2\n[fleet.routing]\n", {}, {},
     [](const Config& c) {
       EXPECT_EQ(c.worker.max_agents, 2);
       EXPECT_EQ(c.worker.timeout_seconds, 900);
       // The file has [fleet.routing] as an empty table, which must read the same as an absent
       // one.
       EXPECT_EQ(c.fleet.routing, FleetRoutingConfig{});
     }},
    {"an empty model in any server section names no model",
     "[lmstudio]\nmodel = \"\"\n[ollama]\nmodel = \"\"\n[llamacpp]\nmodel = \"\"\n[vllm]\nmodel = \"\"\n", {}, {},
     [](const Config& c) {
       // Empty text becomes std::nullopt, so callers have one state for "no model" to test. Tokens
       // differ: an empty token from the environment stays as empty text.
       EXPECT_EQ(c.lmstudio.model, std::nullopt);
       EXPECT_EQ(c.ollama.model, std::nullopt);
       EXPECT_EQ(c.llamacpp.model, std::nullopt);
       EXPECT_EQ(c.vllm.model, std::nullopt);
       EXPECT_EQ(c, Config{});
     }},
    {"approved commands are trimmed, emptied entries and repeats dropped",
     "[worker.command_security]\napproved_commands = [\"  git status  \", \"ls\", \"git status\", \"\", \" ls\"]\n", {},
     {},
     [](const Config& c) {
       // Trimming comes before the comparison: "  git status  " becomes "git status" and is kept,
       // the later "git status" is then a repeat, "" is dropped, and " ls" becomes "ls", already
       // present. Order follows the first occurrences.
       EXPECT_EQ(c.worker.command_security.approved_commands, (std::vector<std::string>{"git status", "ls"}));
     }},
    {"an approval of every command is refused",
     "[worker.command_security]\napproved_commands = [\"git status\", \"**\"]\n", {}, {}, nullptr,
     Failure::validation, "approved_commands cannot approve every command"},
    {"a time-out below its bound is refused", "[worker]\ntimeout_seconds = 20\n", {}, {}, nullptr,
     Failure::validation, "worker.timeout_seconds"},
    {"a planner time-out below its bound is refused", "[worker]\nplanner_timeout_seconds = 59\n", {}, {}, nullptr,
     Failure::validation, "worker.planner_timeout_seconds"},
    {"an integer too large for its field is refused, not wrapped", "[worker]\nmax_agents = 4294967297\n", {}, {},
     nullptr, Failure::validation, "worker.max_agents"},
    {"text where an integer belongs is refused", "[worker]\nmax_agents = \"8\"\n", {}, {}, nullptr,
     Failure::validation, "worker.max_agents"},
    {"a value outside its choices is refused", "[inference]\nbackend = \"openai\"\n", {}, {}, nullptr,
     Failure::validation, "inference.backend"},
    {"a headroom above its bound is refused", "[fleet]\nmemory_headroom_fraction = 0.8\n", {}, {}, nullptr,
     Failure::validation, "fleet.memory_headroom_fraction"},
    {"a poll interval of nan is refused", "[lmstudio]\ntelemetry_poll_seconds = nan\n", {}, {}, nullptr,
     Failure::validation, "lmstudio.telemetry_poll_seconds"},
    {"a date where text belongs is refused", "[lmstudio]\nmodel = 1979-05-27\n", {}, {}, nullptr,
     Failure::validation, "lmstudio.model"},
    {"a section that is not a table is refused", "worker = 3\n", {}, {}, nullptr, Failure::validation, "worker"},
    {"text that is not TOML is refused with the reader's message", "[worker\nmax_agents = 2\n", {}, {}, nullptr,
     Failure::invalid_argument, "is not valid TOML"},
    {"instances of 0 is refused", "[[fleet.models]]\nname = \"a\"\nmodel = \"m\"\ntier = \"fast\"\ninstances = 0\n",
     {}, {}, nullptr, Failure::validation, "fleet.models[0].instances"},
    {"a fleet entry without a tier is refused", "[[fleet.models]]\nname = \"a\"\nmodel = \"m\"\n", {}, {}, nullptr,
     Failure::validation, "fleet.models[0].tier"},
    {"instances \"auto\" and a number are accepted",
     "[[fleet.models]]\nname = \"a\"\nmodel = \"m\"\ntier = \"fast\"\ninstances = \"auto\"\n"
     "[[fleet.models]]\nname = \"b\"\nmodel = \"n\"\ntier = \"strong\"\ninstances = 2\ncontext_length = 8192\n",
     {}, {},
     [](const Config& c) {
       ASSERT_EQ(c.fleet.models.size(), 2u);
       // The word "auto" reads as no value, the same state as leaving the key out.
       EXPECT_EQ(c.fleet.models[0].instances, std::nullopt);
       EXPECT_EQ(c.fleet.models[0].roles, (std::vector<std::string>{"worker"}));
       EXPECT_EQ(c.fleet.models[1].instances, 2);
       EXPECT_EQ(c.fleet.models[1].context_length, 8192);
       EXPECT_EQ(c.fleet.models[1].parallel_limit, std::nullopt);
     }},
    {"a long agent time-out is also the planning limit", "[worker]\ntimeout_seconds = 3600\n", {}, {},
     [](const Config& c) { EXPECT_EQ(c.worker.planner_timeout(), 3600); }},
    {"a planner time-out of its own wins", "[worker]\ntimeout_seconds = 3600\nplanner_timeout_seconds = 120\n", {},
     {}, [](const Config& c) { EXPECT_EQ(c.worker.planner_timeout(), 120); }},
    {"a set token variable replaces the file's token even when empty; an empty address variable does not",
     "[lmstudio]\napi_token = \"file-token\"\nbase_url = \"http://10.0.0.2:1234\"\n"
     "[ollama]\napi_token = \"kept\"\n",
     {{"LM_API_TOKEN", ""}, {"KORVANE_LMSTUDIO_BASE_URL", ""}, {"VLLM_API_KEY", "v"}}, {},
     [](const Config& c) {
       // The optional holds empty text here; it is not std::nullopt, and the file's token is gone.
       EXPECT_EQ(c.lmstudio.api_token, "");
       EXPECT_EQ(c.lmstudio.base_url, "http://10.0.0.2:1234");
       // OLLAMA_API_KEY is unset in this row, so the file's token stays. The next check shows a
       // variable filling a token for which the file has no section.
       EXPECT_EQ(c.ollama.api_token, "kept");
       EXPECT_EQ(c.vllm.api_token, "v");
     }},
    {"non-empty tool and address variables replace their keys", nullptr,
     {{"KORVANE_LMS_EXECUTABLE", "/opt/lms"}, {"KORVANE_OLLAMA_BASE_URL", "http://o:1"},
      {"KORVANE_LLAMACPP_EXECUTABLE", "/opt/llama"}, {"KORVANE_VLLM_BASE_URL", "http://v:2"}},
     {},
     [](const Config& c) {
       EXPECT_EQ(c.lmstudio.lms_executable, "/opt/lms");
       EXPECT_EQ(c.ollama.base_url, "http://o:1");
       EXPECT_EQ(c.llamacpp.executable, "/opt/llama");
       EXPECT_EQ(c.vllm.base_url, "http://v:2");
       // Setting the address variable of a backend leaves its executable at the default.
       EXPECT_EQ(c.vllm.executable, "vllm");
     }},
    {"only opencode2 on the PATH switches the default agent", nullptr, {}, {"opencode2"},
     [](const Config& c) { EXPECT_EQ(c.worker.executable, "opencode2"); }},
    {"opencode on the PATH keeps it", nullptr, {}, {"opencode", "opencode2"},
     [](const Config& c) { EXPECT_EQ(c.worker.executable, "opencode"); }},
    {"a configured agent path is never switched", "[worker]\nexecutable = \"/usr/bin/opencode\"\n", {},
     {"opencode2"}, [](const Config& c) { EXPECT_EQ(c.worker.executable, "/usr/bin/opencode"); }},
    {"the agent variable wins over the PATH", nullptr, {{"KORVANE_OPENCODE_EXECUTABLE", "/opt/agent"}},
     {"opencode2"}, [](const Config& c) { EXPECT_EQ(c.worker.executable, "/opt/agent"); }},
    {"an agent variable set to empty text changes nothing and prevents the switch", nullptr,
     {{"KORVANE_OPENCODE_EXECUTABLE", ""}}, {"opencode2"},
     [](const Config& c) { EXPECT_EQ(c.worker.executable, "opencode"); }},
    {"a reviewer-only entry is the reviewer and there is no planner",
     "[[fleet.models]]\nname = \"w\"\nmodel = \"m1\"\ntier = \"fast\"\n"
     "[[fleet.models]]\nname = \"r\"\nmodel = \"m2\"\ntier = \"strong\"\nroles = [\"reviewer\"]\n",
     {}, {},
     [](const Config& c) {
       // The first entry gives no roles and so is a worker, and the second is a reviewer alone,
       // which leaves no entry to plan.
       EXPECT_EQ(c.fleet.planner(), nullptr);
       ASSERT_NE(c.fleet.reviewer(), nullptr);
       EXPECT_EQ(c.fleet.reviewer()->name, "r");
     }},
    {"without a reviewer entry the planner reviews",
     "[[fleet.models]]\nname = \"w\"\nmodel = \"m1\"\ntier = \"fast\"\n"
     "[[fleet.models]]\nname = \"p\"\nmodel = \"m2\"\ntier = \"strong\"\nroles = [\"worker\", \"planner\"]\n",
     {}, {},
     [](const Config& c) {
       ASSERT_NE(c.fleet.planner(), nullptr);
       EXPECT_EQ(c.fleet.planner()->name, "p");
       // Compares addresses: the fallback must return the very same entry of models, not an equal
       // one.
       EXPECT_EQ(c.fleet.reviewer(), c.fleet.planner());
     }},
    {"an unknown role is refused",
     "[[fleet.models]]\nname = \"w\"\nmodel = \"m1\"\ntier = \"fast\"\nroles = [\"worker\", \"boss\"]\n", {}, {},
     nullptr, Failure::validation, "fleet.models[0].roles[1]"},
};

// Runs the whole table in one test. A failing row is reported under its name and the loop goes on
// with the next.
TEST(ConfigLoading, EdgeCases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Made anew in each pass and before load_case, so variables set for one row are gone before
    // the next begins. Being declared before the folder, it is destroyed after it.
    EnvironmentGuard environment;
    files::TemporaryDirectory folder("korvane-config-");
    try {
      const Config config = load_case(c, folder.path());
      // Reaching this point means the load succeeded. A row that expected an error is reported
      // here and its check, which is null, is not called.
      if (c.failure != Failure::none) {
        ADD_FAILURE() << "loaded although \"" << c.error << "\" was expected";
      } else {
        c.check(config);
      }
    } catch (const Error& error) {
      // Tests the error's dynamic type, since the handler catches the common base. For
      // Failure::none the result is false, so an unexpected Error in a row that should load fails
      // the test.
      const bool right_kind = c.failure == Failure::validation
                                  ? dynamic_cast<const ValidationError*>(&error) != nullptr
                              : c.failure == Failure::invalid_argument
                                  ? dynamic_cast<const InvalidArgument*>(&error) != nullptr
                                  : false;
      EXPECT_TRUE(right_kind) << error.kind_name() << ": " << error.what();
      // Looks for a part of the text, so the wording around a key's path may change. The default
      // "" is found in any text, leaving the kind check to report such rows.
      EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
    }
  }
}

// Returns the names in the object's iteration order, which is what the order checks below compare.
// They hold only while Json keeps insertion order; sorted keys would put "calibration" before
// "inference".
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

using Keys = std::vector<std::string>;

// Mixes values that differ from the defaults with optionals left empty, so that reading back
// proves both forms survive, then damages one value to check the reported path.
TEST(ConfigJson, KeepsTableOrderAndReadsBack) {
  Config config;
  config.lmstudio.api_token = "secret";
  config.worker.planner_timeout_seconds = 600;
  config.worker.command_security.approved_commands = {"git status"};
  config.fleet.enabled = true;
  // Filled by position: name, model, tier, roles, instances, context_length, parallel_limit. This
  // entry has automatic instances and a parallel limit of 2; the next has 2 instances and a
  // context length of 65536. A field inserted in the struct would shift these values.
  config.fleet.models.push_back({"fast", "qwen-small", "fast", {"worker"}, std::nullopt, std::nullopt, 2});
  config.fleet.models.push_back({"strong", "qwen-large", "strong", {"planner", "reviewer"}, 2, 65536, std::nullopt});
  config.fleet.routing.reviewer.security_keywords = {"auth"};

  const Json json = config.to_json();
  EXPECT_EQ(keys(json), (Keys{"inference", "lmstudio", "ollama", "llamacpp", "vllm", "worker", "project",
                              "controller", "calibration", "fleet"}));
  EXPECT_EQ(keys(json["lmstudio"]),
            (Keys{"base_url", "model", "api_token", "lms_executable", "telemetry_poll_seconds"}));
  // The list has no "unconfined", which pins that this switch is not written out. The comparison
  // after reading back still holds because config leaves it at its default, false.
  EXPECT_EQ(keys(json["worker"]), (Keys{"provider", "executable", "max_agents", "timeout_seconds",
                                        "planner_timeout_seconds", "default_scheduler", "command_security"}));
  EXPECT_EQ(keys(json["controller"]),
            (Keys{"enabled", "decision_window_seconds", "cooldown_seconds", "pressure_samples", "healthy_samples",
                  "ttft_degradation_ratio", "throughput_degradation_ratio"}));
  EXPECT_EQ(keys(json["fleet"]), (Keys{"enabled", "topology", "max_loaded_instances", "memory_headroom_fraction",
                                       "instance_ttl_seconds", "minimum_residency_seconds", "models", "routing"}));
  // Optional keys appear even when they hold no value, so the set of keys does not depend on the
  // entry's contents.
  EXPECT_EQ(keys(json["fleet"]["models"][0]),
            (Keys{"name", "model", "tier", "roles", "instances", "context_length", "parallel_limit"}));
  EXPECT_EQ(keys(json["fleet"]["routing"]),
            (Keys{"high_complexity", "low_complexity", "medium_complexity", "escalate_failed_fast_task", "reviewer"}));
  EXPECT_EQ(keys(json["fleet"]["routing"]["reviewer"]),
            (Keys{"enabled", "high_complexity", "medium_complexity", "low_complexity", "security_sensitive",
                  "escalate_after_retry", "security_keywords"}));
  // An absent instances is written as the word the file uses, whereas an absent model, checked
  // below, is written as null. Reading must accept both forms for the round trip to work.
  EXPECT_EQ(json["fleet"]["models"][0]["instances"], "auto");
  EXPECT_EQ(json["fleet"]["models"][1]["instances"], 2);
  EXPECT_TRUE(json["lmstudio"]["model"].is_null());

  EXPECT_EQ(Config::from_json(json), config);
  // A fleet can also be read by itself, without the surrounding document, as when the interface
  // sends one.
  EXPECT_EQ(FleetConfig::from_json(config.fleet.to_json()), config.fleet);

  Json payload = config.fleet.to_json();
  // One below the lowest accepted count. Changing the second entry rather than the first shows
  // that the index in the error's path, models[1], follows the entry.
  payload["models"][1]["instances"] = 0;
  try {
    FleetConfig::from_json(payload);
    ADD_FAILURE() << "a fleet with zero instances was accepted";
  } catch (const ValidationError& error) {
    EXPECT_NE(std::string(error.what()).find("fleet.models[1].instances"), std::string::npos) << error.what();
  }
}

TEST(Backends, OneRowPerBackendAndEveryWordReadsBack) {
  // Bound by reference on purpose: the address comparison below would fail on a copy of the row.
  for (const BackendTraits& row : BACKENDS) {
    SCOPED_TRACE(row.word);
    EXPECT_EQ(parse_backend(row.word), row.kind);
    // traits must return the table's own row, found by its kind, so two rows sharing a kind would
    // fail here.
    EXPECT_EQ(&traits(row.kind), &row);
    EXPECT_EQ(InferenceConfig::from_json(Json{{"backend", row.word}}).to_json()["backend"], row.word);
  }
  // Words are matched with their case, and an unknown or empty word gives no backend instead of a
  // default one.
  EXPECT_EQ(parse_backend("LMStudio"), std::nullopt);
  EXPECT_EQ(parse_backend(""), std::nullopt);
  // Only LM Studio runs fleets and loads instances; Korvane starts LM Studio and Ollama.
  EXPECT_TRUE(traits(Backend::lmstudio).fleet && traits(Backend::lmstudio).load_unload);
  EXPECT_FALSE(traits(Backend::ollama).fleet || traits(Backend::vllm).load_unload);
  EXPECT_TRUE(traits(Backend::ollama).start);
  EXPECT_FALSE(traits(Backend::llamacpp).start);
  try {
    InferenceConfig::from_json(Json{{"backend", "openai"}});
    ADD_FAILURE() << "an unknown backend was accepted";
  } catch (const ValidationError& error) {
    // The message lists the accepted words in this order, quoted and separated by commas. A
    // backend inserted among them changes this text, so the expectation has to change with it.
    EXPECT_NE(std::string(error.what()).find(R"("lmstudio", "ollama", "llamacpp", "vllm")"), std::string::npos)
        << error.what();
  }
}

}  // namespace
}  // namespace korvane::config
