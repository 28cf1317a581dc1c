// The configuration writers on real files in a temporary folder: exact texts
// of korvane.toml after each kind of edit, read back through the real
// loader; the change-only write with its backups; the agent file's merge.
#include "core/config_files/configuration.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "core/config/config.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/json.hpp"
#include "core/support/text.hpp"

namespace korvane::config_files {
namespace {

using Strings = std::vector<std::string>;

// The texts are checked in two ways: read() compares the bytes on disk with an exact string, and
// load() passes the same file through the real loader, so a text that looks right but does not
// parse still fails. googletest builds a new fixture for each TEST_F, so tests share no files, but
// the cases of one table do and have to clean up between runs.
class ConfigurationFiles : public ::testing::Test {
 protected:
  fs::path file(const std::string& name = "korvane.toml") const { return dir_.path() / name; }
  static void put(const fs::path& path, std::string_view text) { files::write_text(path, text); }
  static std::string read(const fs::path& path) { return files::read_text(path); }
  // Spells the store's place out by hand instead of calling backup_root(), so a change to the
  // layout shows up as a failed comparison here. It holds only for files lying directly in dir_.
  fs::path backup_of(const std::string& name = "korvane.toml") const {
    return dir_.path() / ".korvane" / "backups" / (name + ".korvane-backup");
  }
  config::Config load() const { return config::load_config(dir_.path(), file()); }

  files::TemporaryDirectory dir_;
};

// ------------------------------------------------------------ korvane.toml

config::FleetConfig two_model_fleet() {
  // Fields not set here keep the defaults of FleetConfig. They appear in kFleetBlock as well, for
  // example max_loaded_instances = 3, so a changed default has to be carried over into that text.
  config::FleetConfig fleet;
  fleet.enabled = true;
  fleet.memory_headroom_fraction = 0.25;
  fleet.routing.reviewer.security_keywords = {"auth", "sql"};
  // The values are positional: name, model, tier, roles, instances, context_length,
  // parallel_limit. The two entries fill opposite optionals, so both states of each one are
  // rendered: a missing instances becomes "auto", while a missing context_length or parallel_limit
  // leaves its line out.
  fleet.models.push_back({"planner", "qwen/qwen3-32b", "strong", {"planner", "reviewer"}, 1, 65536, std::nullopt});
  fleet.models.push_back({"helpers", "qwen/qwen3-8b", "fast", {"worker"}, std::nullopt, std::nullopt, 2});
  return fleet;
}

// The exact rendering of two_model_fleet(): one blank line between tables, none before the first
// and none after the last. A case for an existing file puts the surviving text and one blank line
// in front of it; a new file holds just this block.
const char* const kFleetBlock =
    "[fleet]\n"
    "enabled = true\n"
    "topology = \"auto\"\n"
    "max_loaded_instances = 3\n"
    "memory_headroom_fraction = 0.25\n"
    "instance_ttl_seconds = 3600\n"
    "minimum_residency_seconds = 300\n"
    "\n"
    "[fleet.routing]\n"
    "high_complexity = \"strong\"\n"
    "low_complexity = \"fast\"\n"
    "medium_complexity = \"auto\"\n"
    "escalate_failed_fast_task = true\n"
    "\n"
    "[fleet.routing.reviewer]\n"
    "enabled = true\n"
    "high_complexity = \"strong\"\n"
    "medium_complexity = \"strong\"\n"
    "low_complexity = \"fast\"\n"
    "security_sensitive = \"strong\"\n"
    "escalate_after_retry = true\n"
    "security_keywords = [\"auth\", \"sql\"]\n"
    "\n"
    "[[fleet.models]]\n"
    "name = \"planner\"\n"
    "model = \"qwen/qwen3-32b\"\n"
    "tier = \"strong\"\n"
    "roles = [\"planner\", \"reviewer\"]\n"
    "instances = 1\n"
    "context_length = 65536\n"
    "\n"
    "[[fleet.models]]\n"
    "name = \"helpers\"\n"
    "model = \"qwen/qwen3-8b\"\n"
    "tier = \"fast\"\n"
    "roles = [\"worker\"]\n"
    "instances = \"auto\"\n"
    "parallel_limit = 2\n";

// The cases fill this by position, so the order of the fields matters. The path is an argument of
// `write` because the table is built before the loop names the file.
struct TomlCase {
  const char* name;
  std::optional<std::string> before;  // nullopt: no file
  // Called twice for each case on the same path, so it has to be a writer whose second run finds
  // nothing left to do.
  std::function<std::optional<fs::path>(const fs::path&)> write;
  std::string after;
  // Also true for a file that did not exist before, although such a write returns no backup. When
  // false, `after` repeats `before` byte for byte, CRLF included, which shows that a run without a
  // change does not even normalise line ends.
  bool writes;  // whether the file's text changes
};

// Each case starts from a clean folder, runs one writer, compares the whole text and the backup,
// runs the writer again and finally loads the result. Comparing whole texts is what proves that
// the lines around an edit stay untouched.
TEST_F(ConfigurationFiles, TomlWritersEditOnlyTheirLines) {
  const TomlCase cases[] = {
      {"setup keys: a key with a trailing comment is replaced whole, missing keys go before the next header, "
       "missing sections at the end",
       "# Korvane settings\n"
       "[worker]\n"
       "max_agents=4   # four is plenty\n"
       "timeout_seconds = 900\n"
       "\n"
       "[project]\n"
       "test_command = [\"make\", \"check\"]\n",
       [](const fs::path& p) {
         // Fields left out keep the defaults of SetupKeys, so [worker] executable becomes
         // "opencode". max_agents is replaced where it stands and loses its comment; the three
         // missing keys go directly before [project], which puts them after the blank line that
         // used to end the section. lms_executable is not written, because the backend is ollama.
         return merge_korvane_config(p, {.base_url = "http://127.0.0.1:11434",
                                         .model = "qwen3:8b",
                                         .max_agents = 8,
                                         .scheduler = "fixed",
                                         .backend = "ollama",
                                         .backend_executable = "/usr/local/bin/ollama"});
       },
       "# Korvane settings\n"
       "[worker]\n"
       "max_agents = 8\n"
       "timeout_seconds = 900\n"
       "\n"
       "provider = \"opencode\"\n"
       "executable = \"opencode\"\n"
       "default_scheduler = \"fixed\"\n"
       "[project]\n"
       "test_command = [\"make\", \"check\"]\n"
       "\n"
       "[inference]\n"
       "backend = \"ollama\"\n"
       "\n"
       "[ollama]\n"
       "base_url = \"http://127.0.0.1:11434\"\n"
       "model = \"qwen3:8b\"\n"
       "executable = \"/usr/local/bin/ollama\"\n"
       "\n"
       "[controller]\n"
       "enabled = true\n",
       true},
      {"a key missing from a section that ends in comments and blanks goes directly before the next header",
       "[inference]\n# picked by hand\n\n[lmstudio]\nbase_url = \"http://127.0.0.1:1234\"\n",
       [](const fs::path& p) { return merge_inference_selection(p, "vllm"); },
       "[inference]\n# picked by hand\n\nbackend = \"vllm\"\n[lmstudio]\nbase_url = \"http://127.0.0.1:1234\"\n", true},
      {"a header with a comment after it is still its section",
       "[inference]  # which server\nbackend = \"lmstudio\"\n",
       [](const fs::path& p) { return merge_inference_selection(p, "llamacpp"); },
       "[inference]  # which server\nbackend = \"llamacpp\"\n", true},
      {"CRLF line ends become LF and a missing final newline is added",
       "# mine\r\n[inference]\r\nbackend = \"ollama\"",
       [](const fs::path& p) { return merge_inference_selection(p, "vllm"); },
       "# mine\n[inference]\nbackend = \"vllm\"\n", true},
      {"the model line of a backend is replaced, other lines kept",
       "[lmstudio]\n  model = \"old\" # was\nbase_url = \"http://h:1\"\n[vllm]\nmodel = \"other\"\n",
       [](const fs::path& p) { return merge_inference_model(p, "lmstudio", "new/model"); },
       "[lmstudio]\nmodel = \"new/model\"\nbase_url = \"http://h:1\"\n[vllm]\nmodel = \"other\"\n", true},
      {"a null model removes the model line of that backend only",
       "[lmstudio]\nmodel = \"a\"\nbase_url = \"http://h:1\"\n\n[vllm]\nmodel = \"b\"\n",
       [](const fs::path& p) { return merge_inference_model(p, "lmstudio", std::nullopt); },
       "[lmstudio]\nbase_url = \"http://h:1\"\n\n[vllm]\nmodel = \"b\"\n", true},
      {"removing the model of a backend without a section writes nothing", "[inference]\r\nbackend = \"vllm\"\r\n",
       [](const fs::path& p) { return merge_inference_model(p, "ollama", std::nullopt); },
       "[inference]\r\nbackend = \"vllm\"\r\n", false},
      {"a model for a missing section adds the section after one blank line", "[inference]\nbackend = \"llamacpp\"",
       [](const fs::path& p) { return merge_inference_model(p, "llamacpp", "unsloth/Qwen3-GGUF:Q4_K_M"); },
       "[inference]\nbackend = \"llamacpp\"\n\n[llamacpp]\nmodel = \"unsloth/Qwen3-GGUF:Q4_K_M\"\n", true},
      {"approvals: a new file gets the section", std::nullopt,
       [](const fs::path& p) { return merge_approved_commands(p, {"  git   status "}); },
       "[worker.command_security]\napproved_commands = [\"git status\"]\n", true},
      {"approvals keep the ones there, in order, and drop duplicates and blanks",
       "[worker]\nmax_agents = 2\n[worker.command_security]\napproved_commands = [\"npm test\"]  # mine\n",
       [](const fs::path& p) { return merge_approved_commands(p, {"make\tbuild", "npm  test", " ", "make build"}); },
       "[worker]\nmax_agents = 2\n[worker.command_security]\napproved_commands = [\"npm test\", \"make build\"]\n",
       true},
      {"approving an approved command again writes nothing",
       "[worker.command_security]\r\napproved_commands = [\"git status\"]\r\n",
       [](const fs::path& p) { return merge_approved_commands(p, {"git    status"}); },
       "[worker.command_security]\r\napproved_commands = [\"git status\"]\r\n", false},
      {"a multi-line approval list is replaced with all its lines",
       "[worker.command_security]\n"
       "approved_commands = [\n"
       "  \"npm test\",   # the suite\n"
       "  \"make lint\",\n"
       "]\n"
       "[project]\n"
       "no_tests_is_failure = true\n",
       [](const fs::path& p) { return merge_approved_commands(p, {"git status"}); },
       "[worker.command_security]\n"
       "approved_commands = [\"npm test\", \"make lint\", \"git status\"]\n"
       "[project]\n"
       "no_tests_is_failure = true\n",
       true},
      {"a line of a multi-line value that begins with a bracket is no header",
       "[worker]\n"
       "matrix = [\n"
       "  [1, 2],  # a row\n"
       "]\n"
       "max_agents = 2\n"
       "[fleet]\n"
       "extra = [\n"
       "  [3],\n"
       "]\n",
       [](const fs::path& p) { return merge_fleet_config(p, two_model_fleet()); },
       std::string("[worker]\n"
                   "matrix = [\n"
                   "  [1, 2],  # a row\n"
                   "]\n"
                   "max_agents = 2\n"
                   "\n") +
           kFleetBlock,
       true},
      {"a key after a multi-line value in its section is found there",
       "[worker]\nmatrix = [\n  [1, 2],\n]\nmax_agents = 2\n",
       [](const fs::path& p) { return merge_korvane_config(p, {.base_url = "http://h:1", .model = "m"}); },
       "[worker]\n"
       "matrix = [\n"
       "  [1, 2],\n"
       "]\n"
       "max_agents = 8\n"
       "\n"
       "provider = \"opencode\"\n"
       "executable = \"opencode\"\n"
       "default_scheduler = \"adaptive\"\n"
       "[inference]\n"
       "backend = \"lmstudio\"\n"
       "\n"
       "[lmstudio]\n"
       "base_url = \"http://h:1\"\n"
       "model = \"m\"\n"
       "lms_executable = \"lms\"\n"
       "\n"
       "[controller]\n"
       "enabled = true\n",
       true},
      {"a broken file keeps its other lines and gains the approvals", "[worker\nmax_agents = ",
       [](const fs::path& p) { return merge_approved_commands(p, {"ls"}); },
       "[worker\nmax_agents = \n\n[worker.command_security]\napproved_commands = [\"ls\"]\n", true},
      {"fleet tables scattered through the file are removed with their comments and written anew at the end",
       "# top comment\n"
       "[fleet]\n"
       "enabled = false\n"
       "\n"
       "[worker]\n"
       "max_agents = 3 # keep\n"
       "\n"
       "[[fleet.models]]\n"
       "name = \"old\"\n"
       "model = \"old/model\"\n"
       "tier = \"fast\"\n"
       "[fleet.routing]   # tuned by hand\n"
       "high_complexity = \"fast\"\n"
       "\n"
       "# validation\n"
       "[project]\n"
       "test_command = [\"pytest\"]\n"
       "\n"
       "[ fleet.routing.reviewer ]\n"
       "enabled = false\n"
       "[[fleet.models]]\n"
       "name = \"older\"\n"
       "\n",
       [](const fs::path& p) { return merge_fleet_config(p, two_model_fleet()); },
       std::string("# top comment\n"
                   "[worker]\n"
                   "max_agents = 3 # keep\n"
                   "\n"
                   "[project]\n"
                   "test_command = [\"pytest\"]\n"
                   "\n") +
           kFleetBlock,
       true},
      {"the fleet of a new file starts at its first line", std::nullopt,
       [](const fs::path& p) { return merge_fleet_config(p, two_model_fleet()); }, kFleetBlock, true},
  };
  for (const TomlCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is the same for each case, so the file and the backup store of the previous case
    // have to go first. A backup left over would fail the check further down that none exists. The
    // error_code overloads report a failure through the code instead of throwing.
    const fs::path path = file();
    std::error_code ignored;
    fs::remove_all(dir_.path() / ".korvane", ignored);
    fs::remove(path, ignored);
    // Without a `before` the file stays absent and the writer has to create it.
    if (c.before) put(path, *c.before);

    const std::optional<fs::path> result = c.write(path);
    EXPECT_EQ(read(path), c.after);
    // Only a replaced file has a backup, holding the text before the write.
    if (c.before && c.writes) {
      // An assertion, because reading a backup that was never made would say nothing useful. It
      // leaves the whole test, so the cases after a failing one do not run.
      ASSERT_EQ(result, backup_of());
      // The backup is a copy of the old bytes, not of the text as the writer understood it: in the
      // CRLF case it still has its CRLF and still lacks the final newline.
      EXPECT_EQ(read(backup_of()), *c.before);
    } else {
      EXPECT_EQ(result, std::nullopt);
      EXPECT_FALSE(fs::exists(backup_of()));
    }
    // Running the same writer again changes nothing.
    EXPECT_EQ(c.write(path), std::nullopt);
    EXPECT_EQ(read(path), c.after);
    // That case begins with the unclosed header "[worker", which stays in the file, so the loader
    // cannot be expected to accept it. The string_view makes this a comparison of characters
    // instead of pointers. The text has to match the case's name exactly, so rename both together.
    if (c.name != std::string_view("a broken file keeps its other lines and gains the approvals")) {
      // The streamed text shows the file the loader refused.
      EXPECT_NO_THROW(load()) << read(path);
    }
  }
}

// Runs four writers one after another on a file that does not exist at first, so each has to find
// its place in what the earlier ones wrote.
TEST_F(ConfigurationFiles, WrittenFilesLoadBackWithTheirValues) {
  merge_korvane_config(file(), {.base_url = "http://127.0.0.1:8000",
                                .model = "Qwen/Qwen3-8B",
                                .opencode_executable = "/opt/agents/opencode",
                                .max_agents = 5,
                                .scheduler = "naive",
                                .backend = "vllm",
                                .backend_executable = "/opt/vllm/bin/vllm"});
  merge_approved_commands(file(), {"make build", "npm test"});
  merge_fleet_config(file(), two_model_fleet());
  // Runs last on purpose: [lmstudio] does not exist yet and the file ends in a [[fleet.models]]
  // table. The writer has to open a new section there, or the model would become a key of the last
  // fleet entry. The selected backend stays vllm.
  merge_inference_model(file(), "lmstudio", "qwen/qwen3-coder-30b");

  const config::Config loaded = load();
  EXPECT_EQ(loaded.inference.backend, config::Backend::vllm);
  EXPECT_EQ(loaded.vllm.model, "Qwen/Qwen3-8B");
  EXPECT_EQ(loaded.vllm.executable, "/opt/vllm/bin/vllm");
  EXPECT_EQ(loaded.lmstudio.model, "qwen/qwen3-coder-30b");
  EXPECT_EQ(loaded.worker.max_agents, 5);
  EXPECT_EQ(loaded.worker.default_scheduler, "naive");
  EXPECT_EQ(loaded.worker.command_security.approved_commands, (Strings{"make build", "npm test"}));
  // Compares the whole structure, so the optionals must survive too: instances = "auto" has to
  // load as an empty optional, and so does a context_length or parallel_limit whose line was left
  // out.
  EXPECT_EQ(loaded.fleet, two_model_fleet());
}

// Values from outside (model keys, commands) are escaped, so none can end
// its line or its string, and each reads back as the same text.
TEST_F(ConfigurationFiles, ForeignAndHostileValuesReadBackUnchanged) {
  // Each value aims at one way out of a basic string: characters outside ASCII, characters that
  // need the eight-digit \U escape, a quote and line break followed by a table header, a final
  // backslash that would swallow the closing quote, raw control characters, and text that already
  // looks like an escape and must not turn into "A". The literal with \x01 is split because a hex
  // escape in C++ would go on and take the "de" of "del" as digits.
  const std::string values[] = {
      "qwen/Qwen3-Coder-ÄÖÜ-模型",
      "model-\xF0\x9F\x98\x80-\xF0\x9D\x94\x98",  // beyond U+FFFF
      "x\"\n[worker]\nmax_agents = 0 # \"\"\"",
      "C:\\Models\\q.gguf\\",
      "tab\tbs\bff\fcr\rsoh\x01" "del\x7f",
      "'''\\u0041",
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    std::error_code ignored;
    // Starts from no file for each value, so the values loaded below cannot come from the round
    // before.
    fs::remove(file(), ignored);
    config::FleetConfig fleet;
    // The value serves as both name and model, so two rendered fields of the array table are
    // tested at once.
    fleet.models.push_back({value, value, "fast", {"worker"}, std::nullopt, std::nullopt, std::nullopt});

    // Goes to [ollama], while the setup keys below use the default backend and so fill [lmstudio].
    // That is why the loaded model is checked in two sections.
    merge_inference_model(file(), "ollama", value);
    merge_korvane_config(file(), {.base_url = "http://h:1", .model = value});
    merge_fleet_config(file(), fleet);
    merge_approved_commands(file(), {value});

    const std::string text = read(file());
    // Stricter than TOML, which would accept a raw tab or UTF-8 in a basic string. A byte from
    // 0x80 up fails whichever sign char has: as a negative number it is below 0x20, as a positive
    // one it is above 0x7F. The cast makes the message show it as 128 to 255.
    for (const char c : text) {
      EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << "unescaped byte " << int(static_cast<unsigned char>(c));
    }
    const config::Config loaded = load();
    EXPECT_EQ(loaded.ollama.model, value);
    EXPECT_EQ(loaded.lmstudio.model, value);
    // Has to stop the test here, because the next lines index the first model.
    ASSERT_EQ(loaded.fleet.models.size(), 1u);
    EXPECT_EQ(loaded.fleet.models[0].model, value);
    EXPECT_EQ(loaded.fleet.models[0].name, value);
    // 8 is the default of SetupKeys. The value that carries "[worker]" and "max_agents = 0" would
    // show up here if it had got out of its string.
    EXPECT_EQ(loaded.worker.max_agents, 8);
    // Command patterns are stored with their white space collapsed, so line breaks and tabs inside
    // the value come back as the helper leaves them, not as they were given.
    EXPECT_EQ(loaded.worker.command_security.approved_commands, Strings{text::collapse_whitespace(value)});
  }
}

TEST_F(ConfigurationFiles, WritersRefuseValuesThatWouldBreakTheFile) {
  put(file(), "[inference]\nbackend = \"lmstudio\"\n");
  // Catches the common Error type, since the writers fail with different classes for a backend and
  // for a pattern. The file is compared after each refusal, so a writer has to check its arguments
  // before it writes anything.
  const auto refuses = [&](const std::function<void()>& write, const std::string& message) {
    try {
      write();
      ADD_FAILURE() << "no error for " << message;
    } catch (const Error& error) {
      EXPECT_EQ(error.what(), message);
    }
    EXPECT_EQ(read(file()), "[inference]\nbackend = \"lmstudio\"\n");
  };
  // The backend words are matched with their case: "LMStudio" is not "lmstudio".
  refuses([&] { merge_inference_selection(file(), "LMStudio"); }, "unsupported inference backend: LMStudio");
  // A backend becomes a bare section name between brackets, where the escaping of string values
  // does not apply. Only the fixed list of words keeps such a text from opening a table of its
  // own.
  refuses([&] { merge_inference_model(file(), "x]\n[worker", "m"); },
          "unsupported inference backend: x]\n[worker");
  refuses([&] { merge_korvane_config(file(), {.base_url = "u", .model = "m", .backend = "ollama]"}); },
          "unsupported inference backend: ollama]");
  // The harmless pattern comes first to show that the list is taken whole or not at all: "git
  // status" must not be written when a later pattern is refused.
  refuses([&] { merge_approved_commands(file(), {"git status", "**"}); },
          "approved_commands cannot approve every command");
}

// ------------------------------------------------------------ change-only write

TEST_F(ConfigurationFiles, WritesOnlyChangesAndKeepsTheTextBeforeTheLastOne) {
  const fs::path path = file();
  EXPECT_EQ(write_if_changed(path, "a = 1\n"), std::nullopt);  // new file: nothing to back up
  // A new file does not even create the store's folder.
  EXPECT_FALSE(fs::exists(dir_.path() / ".korvane"));

  EXPECT_EQ(write_if_changed(path, "a = 2\n"), backup_of());
  EXPECT_EQ(read(backup_of()), "a = 1\n");
  EXPECT_EQ(write_if_changed(path, "a = 2\n"), std::nullopt);
  // A run without a change must leave the backup alone. If it made one anyway, "a = 2" would
  // overwrite "a = 1" and the text before the last real change would be lost.
  EXPECT_EQ(read(backup_of()), "a = 1\n");
  EXPECT_EQ(write_if_changed(path, "a = 3\n"), backup_of());
  // One generation is kept: "a = 2" takes the place of "a = 1", which is now gone.
  EXPECT_EQ(read(backup_of()), "a = 2\n");
  EXPECT_EQ(read(path), "a = 3\n");

  // Line ends alone are no change: the file keeps its CRLF.
  put(path, "a = 3\r\nb = 4\r\n");
  EXPECT_EQ(write_if_changed(path, "a = 3\nb = 4\n"), std::nullopt);
  EXPECT_EQ(read(path), "a = 3\r\nb = 4\r\n");

  // An older backup beside the file survives no-op writes, not real ones.
  const fs::path older = dir_.path() / "korvane.toml.korvane-backup";
  put(older, "ancient\n");
  EXPECT_EQ(write_if_changed(path, "a = 3\nb = 4\n"), std::nullopt);
  EXPECT_TRUE(fs::exists(older));
  EXPECT_EQ(write_if_changed(path, "a = 5\n"), backup_of());
  EXPECT_FALSE(fs::exists(older));
  // The comparison ignores the kind of line end, but the backup does not: it holds the CRLF bytes
  // as they were on disk.
  EXPECT_EQ(read(backup_of()), "a = 3\r\nb = 4\r\n");

  // No temporary sibling is left behind.
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    // The loop sees the top folder only, which is where a temporary file for a rename would lie.
    // Leftovers inside .korvane would not be noticed.
    EXPECT_TRUE(entry.path().filename() == "korvane.toml" || entry.path().filename() == ".korvane")
        << entry.path();
  }
}

TEST_F(ConfigurationFiles, ReplacesAWholeFileKeepingItsModeAndLink) {
  // A file inside .korvane backs up into the same store, not a nested one.
  const fs::path inner = dir_.path() / ".korvane" / "fleet.json";
  // The file's folder is named .korvane, so the root is one level higher. Without that rule the
  // backup would land in .korvane/.korvane/backups.
  EXPECT_EQ(backup_root(inner), dir_.path());
  EXPECT_EQ(backup_root(file()), dir_.path());
  put(inner, "{}\n");
  EXPECT_EQ(write_if_changed(inner, "[]\n"), dir_.path() / ".korvane" / "backups" / "fleet.json.korvane-backup");

  // A token-holding file readable by its owner only stays so, and so does
  // its backup.
  const fs::path secret = file();
  put(secret, "[lmstudio]\napi_token = \"t\"\n");
  // Set before the merge, because the replacement is a new file and would otherwise get whatever
  // mode new files are given.
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  // A reader that opened the old file keeps reading all of the old text: the
  // new text arrives by a rename, never by truncating in place.
  const int reader = ::open(secret.c_str(), O_RDONLY | O_CLOEXEC);
  // Opened before the merge, so the descriptor belongs to the old file. After a rename that file
  // lives on until it is closed; a write in place would show the reader new or cut-off text.
  ASSERT_GE(reader, 0);
  merge_inference_model(secret, "lmstudio", "m");
  char buffer[256];
  const ssize_t n = ::read(reader, buffer, sizeof buffer);
  ::close(reader);
  // A failed read returns -1, which as a size would be enormous. Raising it to 0 gives an empty
  // string and a plain failed comparison.
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
            "[lmstudio]\napi_token = \"t\"\n");
  EXPECT_EQ(read(secret), "[lmstudio]\napi_token = \"t\"\nmodel = \"m\"\n");
  const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(fs::status(secret).permissions() & fs::perms::mask, owner_only);
  // The backup holds the same token as the file, so a wider mode here would expose what the file
  // itself protects.
  EXPECT_EQ(fs::status(backup_of()).permissions() & fs::perms::mask, owner_only);

  // A linked korvane.toml stays a link; the file it points to changes.
  const fs::path shared = dir_.path() / "shared.toml";
  const fs::path linked = dir_.path() / "linked" / "korvane.toml";
  put(shared, "[inference]\nbackend = \"lmstudio\"\n");
  fs::create_directories(linked.parent_path());
  fs::create_symlink(shared, linked);
  merge_inference_selection(linked, "ollama");
  // A rename onto the link's own path would replace the link with a plain file and leave
  // shared.toml at its old text, so the write has to go to the target.
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_EQ(read(shared), "[inference]\nbackend = \"ollama\"\n");
  // The backup follows the path the caller gave, not the link's target: it lies under the folder
  // of the link and carries the link's name.
  EXPECT_EQ(read(dir_.path() / "linked" / ".korvane" / "backups" / "korvane.toml.korvane-backup"),
            "[inference]\nbackend = \"lmstudio\"\n");
}

// ------------------------------------------------------------ agent file

TEST(StripJsonc, DropsCommentsAndTrailingCommasOutsideStrings) {
  const struct {
    const char* jsonc;
    const char* json;
  } cases[] = {
      {"{\"url\": \"http://x//y\", // tail\n\"a\": 1}", "{\"url\": \"http://x//y\", \n\"a\": 1}"},
      {"{/* one */\"a\": [1, 2,], \"b\": {\"c\": 1,\r\n},}", "{\"a\": [1, 2], \"b\": {\"c\": 1\r\n}}"},
      {"{\"s\": \"q\\\"/*,}\", \"t\": \",]\"}", "{\"s\": \"q\\\"/*,}\", \"t\": \",]\"}"},
      {"[1] /* never closed", "[1] "},
      {"[1],  \n", "[1]  \n"},
      {"[1, /* gap */ ]", "[1  ]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jsonc);
    EXPECT_EQ(strip_jsonc(c.jsonc), c.json);
  }
}

TEST_F(ConfigurationFiles, MergesModelsIntoAJsoncFileKeepingEverythingElse) {
  const fs::path path = file("opencode.jsonc");
  // Mixes what has to survive (another provider, other top-level keys, an earlier model with its
  // limit) with what has to change: a stale name, an old address and options holding an extra key.
  // The comments do not survive the rewrite, so afterwards the backup is the only place that has
  // them.
  const std::string before =
      "{\n"
      "  // the agent's settings\n"
      "  \"$schema\": \"https://opencode.ai/config.json\",\n"
      "  \"theme\": \"dracula\", /* mine */\n"
      "  \"provider\": {\n"
      "    \"openrouter\": {\"npm\": \"x\", \"options\": {\"apiKey\": \"{env:OPENROUTER_KEY}\"},},\n"
      "    \"lmstudio\": {\n"
      "      \"name\": \"Old name\",\n"
      "      \"timeout\": 30,\n"
      "      \"options\": {\"baseURL\": \"http://old/v1\", \"headers\": {\"a\": \"b\"}},\n"
      "      \"models\": {\"old/model\": {\"name\": \"old/model\", \"limit\": {\"context\": 8192}},\n"
      "                 \"qwen\": {\"name\": \"stale\"}},\n"
      "    },\n"
      "  },\n"
      "  \"keybinds\": {\"leader\": \"ctrl+x\",},\n"
      "}\n";
  put(path, before);

  const AgentFileWrite first =
      merge_opencode_models_config(dir_.path(), "opencode", {"qwen", "new/model"}, "http://127.0.0.1:1234");
  EXPECT_EQ(first.path, path);
  EXPECT_FALSE(fs::exists(file("opencode.json")));
  // Has to hold before the next line dereferences the backup.
  ASSERT_EQ(first.backup, backup_of("opencode.jsonc"));
  EXPECT_EQ(read(*first.backup), before);

  // Plain JSON now, every unrelated key in its place; the managed entry's
  // options are replaced whole, its other keys and earlier models kept.
  const Json expected = Json::parse(R"json({
    "$schema": "https://opencode.ai/config.json",
    "theme": "dracula",
    "provider": {
      "openrouter": {"npm": "x", "options": {"apiKey": "{env:OPENROUTER_KEY}"}},
      "lmstudio": {
        "name": "LM Studio (local)",
        "timeout": 30,
        "options": {"baseURL": "http://127.0.0.1:1234/v1"},
        "models": {"old/model": {"name": "old/model", "limit": {"context": 8192}},
                   "qwen": {"name": "qwen"},
                   "new/model": {"name": "new/model"}},
        "npm": "@ai-sdk/openai-compatible"
      }
    },
    "keybinds": {"leader": "ctrl+x"}
  })json");
  // Comparing dumped text checks the order of the keys as well. "name" changes where it stands,
  // while "npm" was missing and so comes after "models"; "old/model" keeps its limit.
  EXPECT_EQ(read(path), expected.dump(2) + "\n");

  // A second list for the same backend adds to the catalogue.
  merge_opencode_config(dir_.path(), "opencode", "third", "http://127.0.0.1:1234");
  const Json after = read_json_config(path);
  Strings keys;
  for (const auto& item : after["provider"]["lmstudio"]["models"].items()) keys.push_back(item.key());
  // New models go after the existing ones, and those named in an earlier call stay although this
  // call lists only "third".
  EXPECT_EQ(keys, (Strings{"old/model", "qwen", "new/model", "third"}));
  // Merging a model that is already there produces the same text, so nothing is written and no
  // backup is made.
  EXPECT_EQ(merge_opencode_config(dir_.path(), "opencode", "third", "http://127.0.0.1:1234").backup, std::nullopt);
}

TEST_F(ConfigurationFiles, TheSecondAgentShapeGoesUnderProviders) {
  // A new file starts from the schema.
  const AgentFileWrite created =
      merge_opencode_config(dir_.path() / "fresh", "opencode", "llama3.2:3b", "http://127.0.0.1:11434", "ollama");
  // Neither the folder nor an agent file existed, so the name falls back to opencode.json.
  EXPECT_EQ(created.path, dir_.path() / "fresh" / "opencode.json");
  EXPECT_EQ(created.backup, std::nullopt);
  EXPECT_EQ(read(created.path), Json::parse(R"json({
    "$schema": "https://opencode.ai/config.json",
    "provider": {"ollama": {
      "npm": "@ai-sdk/openai-compatible",
      "name": "Ollama (local)",
      "options": {"baseURL": "http://127.0.0.1:11434/v1", "apiKey": "korvane-local"},
      "models": {"llama3.2:3b": {"name": "llama3.2:3b"}}
    }}
  })json").dump(2) + "\n");

  // An agent named opencode2 gets "providers"; the old "provider" stays.
  merge_opencode_config(dir_.path() / "fresh", "C:\\Tools\\OpenCode2.EXE", "Qwen/Qwen3-8B",
                        "http://127.0.0.1:8000", "vllm");
  const Json document = read_json_config(created.path);
  // The executable was given as "C:\Tools\OpenCode2.EXE". To choose the second shape its stem has
  // to be found across backslashes, without the extension and regardless of case, on any platform.
  // The earlier entry under "provider" is neither moved nor extended.
  EXPECT_EQ(document["provider"].size(), 1u);
  EXPECT_EQ(document["providers"].dump(), Json::parse(R"json({"vllm": {
      "name": "vLLM (local)",
      "package": "@opencode-ai/ai/providers/openai-compatible",
      "settings": {"baseURL": "http://127.0.0.1:8000/v1", "apiKey": "korvane-local"},
      "models": {"Qwen/Qwen3-8B": {"name": "Qwen/Qwen3-8B"}}
    }})json").dump());

  // A new entry of each shape: LM Studio's has no key, any other backend the
  // placeholder one; an unknown backend word names itself.
  const struct {
    // The entries are built directly, without a file, so these cases show the shape a new provider
    // starts with before it is merged into anything.
    Json entry;
    const char* expected;
  } entries[] = {
      {lmstudio_provider("qwen", "http://127.0.0.1:1234", false),
       R"json({"npm":"@ai-sdk/openai-compatible","name":"LM Studio (local)",)json"
       R"json("options":{"baseURL":"http://127.0.0.1:1234/v1"},"models":{"qwen":{"name":"qwen"}}})json"},
      {lmstudio_provider("qwen", "http://127.0.0.1:1234", true),
       R"json({"name":"LM Studio (local)","package":"@opencode-ai/ai/providers/openai-compatible",)json"
       R"json("settings":{"baseURL":"http://127.0.0.1:1234/v1"},"models":{"qwen":{"name":"qwen"}}})json"},
      {inference_provider("m", "http://h:1", true, "custom"),
       R"json({"name":"custom (local)","package":"@opencode-ai/ai/providers/openai-compatible",)json"
       R"json("settings":{"baseURL":"http://h:1/v1","apiKey":"korvane-local"},"models":{"m":{"name":"m"}}})json"},
  };
  // dump() without an indent gives compact text, so the order of the keys is part of the check.
  for (const auto& e : entries) EXPECT_EQ(e.entry.dump(), e.expected);
}

TEST_F(ConfigurationFiles, AgentFileMergeFailuresWriteNothing) {
  // One failure for each stage: a provider key of the wrong type, a document that is no object,
  // and an empty model list, which fails even though the file itself is fine. The message is a
  // std::string because two of them contain the path of the temporary folder.
  const struct {
    const char* text;
    std::vector<std::string> models;
    std::string message;
  } cases[] = {
      {"{\"provider\": []}", {"m"}, file("opencode.json").string() + ": provider must be an object"},
      {"[1, 2]", {"m"}, file("opencode.json").string() + " must contain a JSON object"},
      {"{}", {}, "at least one OpenCode model is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    put(file("opencode.json"), c.text);
    try {
      merge_opencode_models_config(dir_.path(), "opencode", c.models, "http://h:1");
      ADD_FAILURE() << "no error";
    } catch (const InvalidArgument& error) {
      EXPECT_EQ(error.what(), c.message);
    }
    // The file has to keep its exact text, so the checks must come before the rewrite; "{}" would
    // otherwise have gained a schema or a provider.
    EXPECT_EQ(read(file("opencode.json")), c.text);
  }
  put(file("opencode.json"), "{\"a\": }");
  // Only the type is checked for a syntax error, not the wording of its message.
  EXPECT_THROW(merge_opencode_config(dir_.path(), "opencode", "m", "http://h:1"), InvalidArgument);
  // Looks back over the table as well: none of the failed merges may have made a backup, so a
  // merge has to be known to succeed before the old file is copied.
  EXPECT_FALSE(fs::exists(dir_.path() / ".korvane"));
}

}  // namespace
}  // namespace korvane::config_files
