// Discovery from records and disk: the server's list turned into an
// inventory, `lms ls --json` rows, the Hugging Face cache and the proofs of
// local model paths (which guard deletions).
#include "core/fleet/discovery.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "core/inference/models.hpp"
#include "core/lmstudio/model_folders.hpp"
#include "core/support/files.hpp"

namespace korvane::fleet {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, std::string_view content = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

inference::Model listed_model(const std::string& key, std::vector<std::pair<std::string, Json>> instances = {},
                        const std::string& type = "llm") {
  Json loaded = Json::array();
  for (auto& [id, config] : instances) loaded.push_back(Json{{"id", id}, {"config", config}});
  return inference::Model::from_json(
      Json{{"type", type}, {"key", key}, {"size_bytes", 1000}, {"loaded_instances", loaded}});
}

config::FleetModelConfig configured_model(std::string model, std::string tier, std::vector<std::string> roles) {
  config::FleetModelConfig e;
  e.name = model;
  e.model = std::move(model);
  e.tier = std::move(tier);
  e.roles = std::move(roles);
  return e;
}

TEST(FleetDiscovery, UnconfiguredFleetGivesTheFirstInstanceEveryRole) {
  const std::vector<inference::Model> models = {
      listed_model("embed", {{"embed-1", Json::object()}}, "embedding"),
      listed_model("coder", {{"coder-1", Json{{"context_length", 8192}, {"parallel", 4}}}, {"coder-2", Json::object()}}),
  };
  const auto inventory = inventory_from_models(models, {});
  ASSERT_EQ(inventory.instances.size(), 2u);
  EXPECT_EQ(inventory.instances[0].roles, (std::vector<std::string>{"planner", "worker", "reviewer"}));
  EXPECT_EQ(inventory.instances[1].roles, (std::vector<std::string>{"worker", "reviewer"}));
  EXPECT_EQ(inventory.instances[0].capability_tier, "strong");
  EXPECT_EQ(inventory.instances[0].context_length, 8192);
  EXPECT_EQ(inventory.instances[0].parallel_limit, 4);
  EXPECT_EQ(inventory.instances[1].parallel_limit, std::nullopt);
  ASSERT_EQ(inventory.downloaded.size(), 1u);  // the embedding model is skipped
  EXPECT_EQ(inventory.downloaded[0].size_bytes, 1000);
  EXPECT_EQ(inventory.source_notes, (std::vector<std::string>{"native REST"}));
}

TEST(FleetDiscovery, ConfiguredFleetAssignsByKeyOrInstanceId) {
  const std::vector<inference::Model> models = {
      listed_model("big", {{"big-1", Json::object()}}),
      listed_model("small", {{"small-a", Json::object()}}),
      listed_model("stray", {{"stray-1", Json::object()}}),
  };
  const auto inventory = inventory_from_models(
      models, {configured_model("big", "strong", {"planner", "reviewer"}), configured_model("small-a", "fast", {"worker"})});
  ASSERT_EQ(inventory.instances.size(), 3u);
  EXPECT_EQ(inventory.instances[0].roles, (std::vector<std::string>{"planner", "reviewer"}));
  EXPECT_EQ(inventory.instances[1].capability_tier, "fast");  // named by its instance id
  EXPECT_EQ(inventory.instances[1].roles, (std::vector<std::string>{"worker"}));
  EXPECT_TRUE(inventory.instances[2].roles.empty());  // a loaded model no entry names
  EXPECT_EQ(inventory.instances[2].capability_tier, "strong");
}

TEST(FleetDiscovery, LmsListRows) {
  const std::string listing = R"([
    {"type": "llm", "modelKey": "a", "path": "pub/a/a.gguf", "displayName": "A", "sizeBytes": 10,
     "maxContextLength": 4096, "format": "gguf", "quantization": {"name": "Q4"}, "arch": "llama"},
    {"type": "embedding", "modelKey": "e"},
    {"modelKey": "b", "size": 2.5, "name": "B", "quantization": 4},
    {"type": "LANGUAGE_MODEL", "model_key": "", "key": "c"},
    {"type": "llm", "modelKey": "", "path": ""},
    {"type": 7, "identifier": "d"},
    "not a row"
  ])";
  const auto rows = parse_downloaded_models(listing);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].model_key, "a");
  EXPECT_EQ(rows[0].display_name, "A");
  EXPECT_EQ(rows[0].architecture, "llama");
  EXPECT_EQ(rows[0].size_bytes, 10);
  EXPECT_EQ(rows[0].max_context_length, 4096);
  EXPECT_EQ(rows[0].quantization, (Json{{"name", "Q4"}}));
  EXPECT_EQ(rows[0].local_path, "pub/a/a.gguf");
  EXPECT_EQ(rows[1].model_key, "b");
  EXPECT_EQ(rows[1].size_bytes, std::nullopt);  // a real is not a whole number
  EXPECT_EQ(rows[1].quantization, std::nullopt);
  EXPECT_EQ(rows[2].model_key, "d");  // "c" is skipped: its first text key is empty

  EXPECT_EQ(parse_downloaded_models(R"({"models": [{"modelKey": "x"}]})").size(), 1u);
  for (const char* garbage : {"", "lms: command failed", "{\"models\": 3}", "42", "[1, 2", "null"}) {
    EXPECT_TRUE(parse_downloaded_models(garbage).empty()) << garbage;
  }
}

TEST(FleetDiscovery, HuggingFaceCacheRoot) {
  const fs::path home = "/home/u";
  struct Case {
    config::Backend backend;
    Environment environment;
    fs::path expected;
  };
  const Case cases[] = {
      {config::Backend::llamacpp, {{"LLAMA_CACHE", "~/llama"}, {"HF_HOME", "/hf"}}, "/home/u/llama"},
      {config::Backend::vllm, {{"LLAMA_CACHE", "/llama"}, {"HF_HOME", "/hf"}}, "/hf/hub"},
      {config::Backend::vllm, {{"HF_HUB_CACHE", ""}, {"HUGGINGFACE_HUB_CACHE", "/old"}, {"HF_HOME", "/hf"}}, "/old"},
      {config::Backend::vllm, {{"HF_HUB_CACHE", "/hub"}, {"HUGGINGFACE_HUB_CACHE", "/old"}}, "/hub"},
      {config::Backend::llamacpp, {{"XDG_CACHE_HOME", "/xdg"}}, "/xdg/huggingface/hub"},
      {config::Backend::llamacpp, {{"UNRELATED", "1"}}, "/home/u/.cache/huggingface/hub"},
  };
  for (const auto& c : cases) EXPECT_EQ(huggingface_cache_root(c.backend, c.environment, home), c.expected);
  EXPECT_EQ(huggingface_repo_path("org/name", config::Backend::vllm, fs::path("/cache")), fs::path("/cache/models--org--name"));
}

class HuggingFaceCache : public ::testing::Test {
 protected:
  void SetUp() override {
    write(cache() / "models--org--coder" / "snapshots" / "abc" / "model-q4.gguf");
    write(cache() / "models--org--coder" / "blobs" / "1111", std::string(100, 'x'));
    write(cache() / "models--org--coder" / "blobs" / "2222", std::string(23, 'x'));
    write(cache() / "models--org--weights" / "snapshots" / "abc" / "model.safetensors");
    write(cache() / "models--empty" / "snapshots" / ".keep");
    write(cache() / "datasets--org--set" / "x");
    write(cache() / "models--stray-file");
    write(outside() / "secret" / "keep.txt");
  }
  fs::path cache() const { return dir_.path() / "hub"; }
  fs::path outside() const { return dir_.path() / "outside"; }

  files::TemporaryDirectory dir_;
};

TEST_F(HuggingFaceCache, LlamaCppListsOnlyGgufRepositories) {
  const auto gguf = discover_huggingface_models(config::Backend::llamacpp, cache());
  ASSERT_EQ(gguf.size(), 1u);
  EXPECT_EQ(gguf[0].model_key, "org/coder");
  EXPECT_EQ(gguf[0].display_name, "coder");
  EXPECT_EQ(gguf[0].format, "gguf");
  EXPECT_EQ(gguf[0].size_bytes, 123);
  EXPECT_EQ(gguf[0].local_path, fs::canonical(cache() / "models--org--coder").string());

  const auto all = discover_huggingface_models(config::Backend::vllm, cache());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].model_key, "empty");
  EXPECT_EQ(all[0].size_bytes, std::nullopt);
  EXPECT_EQ(all[2].model_key, "org/weights");
  EXPECT_EQ(all[2].format, "huggingface");
  EXPECT_TRUE(discover_huggingface_models(config::Backend::vllm, dir_.path() / "missing").empty());
}

TEST_F(HuggingFaceCache, OnlyRepositoryFoldersDirectlyInsideTheCacheAreProven) {
  fs::create_directory_symlink(outside() / "secret", cache() / "models--escape");
  const auto repo = cache() / "models--org--coder";
  struct Case {
    std::string reported;
    bool accepted;
  };
  const Case cases[] = {
      {repo.string(), true},
      {(cache() / "models--org--weights" / "snapshots" / ".." / ".." / "models--org--coder").string(), true},
      {(repo / "snapshots").string(), false},
      {(repo / "snapshots" / "abc" / "model-q4.gguf").string(), false},
      {cache().string(), false},
      {(cache() / "datasets--org--set").string(), false},
      {(cache() / "models--escape").string(), false},  // a link out of the cache
      {(repo / ".." / ".." / "outside" / "secret").string(), false},
      {(cache() / "models--missing").string(), false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto proven = resolve_huggingface_model_path(c.reported, config::Backend::llamacpp, cache());
    EXPECT_EQ(proven.has_value(), c.accepted) << c.reported;
    if (c.accepted) {
      EXPECT_EQ(*proven, fs::canonical(repo).string());
    }
  }
}

class LmStudioFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    write(downloads() / "pub" / "model-a" / "a.gguf");
    write(home() / ".lmstudio" / "models" / "pub" / "model-b" / "b.gguf");
    write(outside() / "private" / "notes.txt");
    write(dir_.path() / "downloads-evil" / "pub" / "x.gguf");
    write(home() / ".cache" / "lm-studio" / "settings.json", Json{{"downloadsFolder", downloads().string()}}.dump());
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path downloads() const { return dir_.path() / "downloads"; }
  fs::path outside() const { return dir_.path() / "outside"; }

  files::TemporaryDirectory dir_;
};

TEST_F(LmStudioFolders, PathsMustResolveStrictlyInsideADownloadFolder) {
  fs::create_directory_symlink(outside() / "private", downloads() / "pub" / "linked");
  fs::create_symlink(downloads() / "pub" / "model-a", downloads() / "pub" / "alias");
  struct Case {
    std::string reported;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"pub/model-a/a.gguf", downloads() / "pub" / "model-a" / "a.gguf"},
      {(downloads() / "pub" / "model-a").string(), downloads() / "pub" / "model-a"},
      {"pub/model-b/b.gguf", home() / ".lmstudio" / "models" / "pub" / "model-b" / "b.gguf"},  // a default folder
      {"pub/alias", downloads() / "pub" / "model-a"},  // a link that stays inside
      {"pub/linked", std::nullopt},                    // a link that leaves the folder
      {"pub/linked/notes.txt", std::nullopt},
      {"pub/../../outside/private", std::nullopt},  // ".." out of the folder
      {(downloads() / ".." / "outside").string(), std::nullopt},
      {downloads().string(), std::nullopt},  // the download folder itself
      {".", std::nullopt},
      {(dir_.path() / "downloads-evil" / "pub").string(), std::nullopt},  // shares the folder's name as a prefix
      {"pub/missing.gguf", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto proven = resolve_lmstudio_model_path(c.reported, home());
    if (c.expected) {
      EXPECT_EQ(proven, fs::canonical(*c.expected).string()) << c.reported;
    } else {
      EXPECT_EQ(proven, std::nullopt) << c.reported;
    }
  }
}

TEST_F(LmStudioFolders, UnreadableSettingsFallBackToTheDefaultFolders) {
  write(home() / ".cache" / "lm-studio" / "settings.json", "{not json");
  EXPECT_EQ(resolve_lmstudio_model_path("pub/model-a/a.gguf", home()), std::nullopt);
  EXPECT_TRUE(resolve_lmstudio_model_path("pub/model-b/b.gguf", home()));
  write(home() / ".lmstudio" / "settings.json", Json{{"downloadsFolder", "   "}}.dump());
  EXPECT_TRUE(resolve_lmstudio_model_path("pub/model-b/b.gguf", home()));
}

// Wherever the core downloads a model, the check before deleting it proves
// the model's path: the folder KORVANE_LMSTUDIO_MODELS_DIR names, or the one
// of LM Studio's own settings file.
TEST_F(LmStudioFolders, TheFolderDownloadsAreMadeInCountsAsADownloadFolder) {
  const fs::path chosen = dir_.path() / "chosen";
  write(chosen / "pub" / "model-c" / "c.gguf", "gguf");
  const fs::path model = chosen / "pub" / "model-c" / "c.gguf";
  EXPECT_EQ(resolve_lmstudio_model_path(model.string(), home()), std::nullopt);
  const fs::path settings = home() / ".config" / "LM Studio" / "settings.json";
  const std::vector<std::pair<std::function<void()>, std::function<void()>>> ways = {
      {[&] { ::setenv("KORVANE_LMSTUDIO_MODELS_DIR", chosen.c_str(), 1); },
       [] { ::unsetenv("KORVANE_LMSTUDIO_MODELS_DIR"); }},
      {[&] { write(settings, Json{{"downloadsFolder", chosen.string()}}.dump()); }, [&] { fs::remove(settings); }},
  };
  for (const auto& [choose, forget] : ways) {
    choose();
    lmstudio::ModelFolderSources sources = lmstudio::model_folder_sources();
    sources.home = home();
    const fs::path destination = lmstudio::model_folders(sources).download_root();
    const auto proven = resolve_lmstudio_model_path(model.string(), home());
    const auto relative = resolve_lmstudio_model_path("pub/model-c/c.gguf", home());
    forget();
    EXPECT_EQ(destination, chosen);
    EXPECT_EQ(proven, fs::canonical(model).string());
    EXPECT_EQ(relative, proven);
  }
}

TEST(FleetDiscovery, StrictlyInsideComparesWholeComponents) {
  EXPECT_TRUE(strictly_inside("/a/b/c", "/a/b"));
  EXPECT_TRUE(strictly_inside("/a/b/c", "/a/b/"));
  EXPECT_FALSE(strictly_inside("/a/b", "/a/b"));
  EXPECT_FALSE(strictly_inside("/a/bc", "/a/b"));
  EXPECT_FALSE(strictly_inside("/a", "/a/b"));
}

}  // namespace
}  // namespace korvane::fleet
