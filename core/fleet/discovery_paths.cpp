// Discovery from what is on disk: `lms ls --json` rows, the Hugging Face
// cache, and the proofs of local model paths.
#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "core/fleet/discovery.hpp"
#include "core/lmstudio/model_folders.hpp"
#include "core/support/files.hpp"
#include "core/support/json.hpp"
#include "core/support/text.hpp"

namespace korvane::fleet {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRepoPrefix = "models--";

fs::path home_or_default(const std::optional<fs::path>& home) {
  return home ? *home : fs::path(files::home_directory());
}

// "~" and "~/..." against the given home folder.
fs::path expand_home(std::string_view value, const fs::path& home) {
  if (value == "~") return home;
  if (value.starts_with("~/")) return home / std::string(value.substr(2));
  return fs::path(std::string(value));
}

// The path with every link and ".." resolved; nullopt when it does not
// exist or cannot be examined.
std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code error;
  auto out = fs::canonical(path, error);
  if (error) return std::nullopt;
  return out;
}

std::optional<std::string> variable(const Environment& environment, std::string_view name) {
  if (environment.empty()) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value && *value) return std::string(value);
    return std::nullopt;
  }
  const auto it = environment.find(name);
  if (it == environment.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

fs::path cache_root_or_default(config::Backend backend, const std::optional<fs::path>& cache_root) {
  return cache_root ? *cache_root : huggingface_cache_root(backend);
}

bool has_gguf_snapshot(const fs::path& repository) {
  std::error_code error;
  const fs::path snapshots = repository / "snapshots";
  if (!fs::is_directory(snapshots, error)) return false;
  fs::recursive_directory_iterator it(snapshots, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::error_code kind;
    // Snapshot files are usually links into "blobs"; the link's own name is
    // the one that counts.
    if (text::ends_with(it->path().filename().string(), ".gguf") && it->is_regular_file(kind)) return true;
  }
  return false;
}

std::optional<std::int64_t> blobs_size(const fs::path& repository) {
  std::error_code error;
  std::int64_t total = 0;
  fs::directory_iterator it(repository / "blobs", fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    std::error_code kind;
    if (!it->is_regular_file(kind)) continue;
    const auto size = it->file_size(kind);
    if (!kind) total += static_cast<std::int64_t>(size);
  }
  if (total == 0) return std::nullopt;
  return total;
}

template <class Get>
auto first_of(const Json& row, std::initializer_list<std::string_view> keys, Get get) -> decltype(get(row, "")) {
  for (auto key : keys) {
    if (auto value = get(row, key)) return value;
  }
  return std::nullopt;
}

}  // namespace

bool strictly_inside(const fs::path& path, const fs::path& root) {
  return files::is_within(path, root) && !files::is_within(root, path);
}

std::vector<DownloadedModel> parse_downloaded_models(std::string_view text) {
  const auto document = json::try_parse(text);
  if (!document) return {};
  const Json* rows = nullptr;
  if (document->is_array()) {
    rows = &*document;
  } else if (document->is_object()) {
    rows = json::get_array(*document, "models");
  }
  if (!rows) return {};

  std::vector<DownloadedModel> out;
  for (const Json& row : *rows) {
    if (!row.is_object()) continue;
    if (const auto type = json::get_string(row, "type")) {
      const std::string lower = text::lower_ascii(*type);
      if (lower != "llm" && lower != "language_model") continue;
    }
    DownloadedModel model;
    const auto key = first_of(row, {"modelKey", "model_key", "key", "path", "identifier"}, json::get_string);
    if (!key || key->empty()) continue;
    model.model_key = *key;
    model.display_name = first_of(row, {"displayName", "display_name", "name"}, json::get_string);
    model.architecture = first_of(row, {"architecture", "arch"}, json::get_string);
    model.size_bytes = first_of(row, {"sizeBytes", "size_bytes", "size"}, json::get_integer);
    model.max_context_length =
        first_of(row, {"maxContextLength", "max_context_length", "contextLength"}, json::get_integer);
    model.format = json::get_string(row, "format");
    if (const Json* q = json::member(row, "quantization"); q && (q->is_object() || q->is_string())) {
      model.quantization = *q;
    }
    model.local_path = json::get_string(row, "path");
    out.push_back(std::move(model));
  }
  return out;
}

fs::path huggingface_cache_root(config::Backend backend, const Environment& environment,
                                const std::optional<fs::path>& home) {
  const fs::path user_home = home_or_default(home);
  if (backend == config::Backend::llamacpp) {
    if (auto value = variable(environment, "LLAMA_CACHE")) return expand_home(*value, user_home);
  }
  for (std::string_view name : {"HF_HUB_CACHE", "HUGGINGFACE_HUB_CACHE"}) {
    if (auto value = variable(environment, name)) return expand_home(*value, user_home);
  }
  if (auto value = variable(environment, "HF_HOME")) return expand_home(*value, user_home) / "hub";
  if (auto value = variable(environment, "XDG_CACHE_HOME")) {
    return expand_home(*value, user_home) / "huggingface" / "hub";
  }
  return user_home / ".cache" / "huggingface" / "hub";
}

fs::path huggingface_repo_path(std::string_view repo_id, config::Backend backend,
                               const std::optional<fs::path>& cache_root) {
  return cache_root_or_default(backend, cache_root) /
         (std::string(kRepoPrefix) + replace_all(std::string(repo_id), "/", "--"));
}

std::vector<DownloadedModel> discover_huggingface_models(config::Backend backend,
                                                         const std::optional<fs::path>& cache_root) {
  const fs::path root = cache_root_or_default(backend, cache_root);
  std::error_code error;
  if (!fs::is_directory(root, error)) return {};

  std::vector<fs::path> folders;
  fs::directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    std::error_code kind;
    if (it->path().filename().string().starts_with(kRepoPrefix) && it->is_directory(kind)) {
      folders.push_back(it->path());
    }
  }
  std::sort(folders.begin(), folders.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });

  const bool gguf = backend == config::Backend::llamacpp;
  std::vector<DownloadedModel> out;
  for (const fs::path& folder : folders) {
    if (gguf && !has_gguf_snapshot(folder)) continue;
    const auto local = resolved(folder);
    if (!local) continue;
    const std::string repo_id = replace_all(folder.filename().string().substr(kRepoPrefix.size()), "--", "/");
    DownloadedModel model;
    model.model_key = repo_id;
    model.display_name = repo_id.substr(repo_id.rfind('/') == std::string::npos ? 0 : repo_id.rfind('/') + 1);
    model.size_bytes = blobs_size(folder);
    model.format = gguf ? "gguf" : "huggingface";
    model.local_path = local->string();
    out.push_back(std::move(model));
  }
  return out;
}

std::optional<std::string> resolve_huggingface_model_path(std::string_view reported, config::Backend backend,
                                                          const std::optional<fs::path>& cache_root) {
  if (reported.empty()) return std::nullopt;
  const auto root = resolved(cache_root_or_default(backend, cache_root));
  const auto path = resolved(files::expand_user(reported));
  if (!root || !path) return std::nullopt;
  if (path->parent_path() != *root || !path->filename().string().starts_with(kRepoPrefix)) return std::nullopt;
  return path->string();
}

std::optional<std::string> resolve_lmstudio_model_path(std::string_view reported, const std::optional<fs::path>& home) {
  if (reported.empty()) return std::nullopt;
  const fs::path user_home = home_or_default(home);
  lmstudio::ModelFolderSources sources = lmstudio::model_folder_sources();
  sources.home = user_home;
  const auto roots = lmstudio::model_folders(sources).all();
  const fs::path report = expand_home(reported, user_home);

  std::vector<fs::path> candidates;
  if (report.is_absolute()) {
    candidates.push_back(report);
  } else {
    for (const auto& root : roots) candidates.push_back(root / report);
  }
  std::vector<fs::path> resolved_roots;
  for (const auto& root : roots) {
    if (auto r = resolved(root)) resolved_roots.push_back(std::move(*r));
  }
  for (const auto& candidate : candidates) {
    const auto path = resolved(candidate);
    if (!path) continue;
    for (const auto& root : resolved_roots) {
      if (strictly_inside(*path, root)) return path->string();
    }
  }
  return std::nullopt;
}

}  // namespace korvane::fleet
