#include "core/downloads/repository.hpp"

#include <algorithm>
#include <regex>
#include <set>

#include "core/downloads/progress.hpp"
#include "core/support/errors.hpp"
#include "core/support/json.hpp"
#include "core/support/text.hpp"

namespace korvane::downloads {
namespace {

bool is_name_part(std::string_view value) {
  if (value.empty() || !std::isalnum(static_cast<unsigned char>(value.front()))) return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

bool is_gguf(const RepositoryFile& file) { return text::ends_with(text::lower_ascii(file.path), ".gguf"); }

// Only a path that stays inside the repository's folder by its text is
// listed; the writer checks the folder it really lands in as well.
bool is_safe_listed_path(std::string_view path) {
  if (path.empty() || path.front() == '.' || path.front() == '/') return false;
  for (const std::string& segment : text::split(path, '/')) {
    if (segment == "..") return false;
  }
  return true;
}

std::optional<std::string> lfs_digest(const Json& lfs) {
  auto oid = json::get_string(lfs, "oid");
  if (!oid) return std::nullopt;
  std::string digest = text::lower_ascii(*oid);
  if (digest.starts_with("sha256:")) digest.erase(0, 7);
  const bool hex = digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
                     return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
                   });
  if (!hex) return std::nullopt;
  return digest;
}

// The sorted, distinct tags of the GGUF files, joined for a message.
std::string tags_of(const std::vector<RepositoryFile>& gguf) {
  std::set<std::string> tags;
  for (const auto& file : gguf) {
    if (auto tag = quantization_of(file.path); !tag.empty()) tags.insert(std::move(tag));
  }
  return text::join(std::vector<std::string>(tags.begin(), tags.end()), ", ");
}

}  // namespace

bool is_repository_id(std::string_view value) {
  const auto slash = value.find('/');
  if (slash == std::string_view::npos) return false;
  return is_name_part(value.substr(0, slash)) && is_name_part(value.substr(slash + 1));
}

bool is_quantization(std::string_view value) { return is_name_part(value); }

std::pair<std::string, std::optional<std::string>> parse_repository(std::string_view value) {
  const std::string trimmed = text::trim(value);
  std::string repo_id = trimmed;
  std::optional<std::string> quantization;
  if (const auto colon = trimmed.rfind(':'); colon != std::string::npos) {
    repo_id = trimmed.substr(0, colon);
    quantization = trimmed.substr(colon + 1);
  }
  if (!is_repository_id(repo_id)) {
    throw InvalidArgument(
        "Enter a Hugging Face model ID in owner/repository format, such as "
        "lmstudio-community/Qwen2.5-Coder-14B-Instruct-GGUF.");
  }
  if (quantization && !is_quantization(*quantization)) {
    throw InvalidArgument("Enter a quantization such as Q4_K_M after the model ID.");
  }
  return {repo_id, quantization};
}

std::vector<RepositoryFile> parse_listing(const Json& document) {
  std::vector<RepositoryFile> files;
  if (!document.is_array()) return files;
  for (const Json& entry : document) {
    if (!entry.is_object() || json::get_string(entry, "type") != "file") continue;
    const auto path = json::get_string(entry, "path");
    if (!path || !is_safe_listed_path(*path)) continue;
    RepositoryFile file{*path, 0, std::nullopt};
    if (const Json* lfs = json::get_object(entry, "lfs")) {
      file.size = json::get_integer(*lfs, "size").value_or(0);
      file.sha256 = lfs_digest(*lfs);
    } else {
      file.size = json::get_integer(entry, "size").value_or(0);
    }
    files.push_back(std::move(file));
  }
  return files;
}

std::string quantization_of(std::string_view path) {
  static const std::regex kTag(R"(((?:IQ|Q)\d+[A-Za-z0-9_]*|[Ff]\d{2}|BF16|\d+bit))");
  std::string name(path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1));
  if (const auto dot = name.rfind('.'); dot != std::string::npos) name.erase(dot);
  std::smatch match;
  if (std::regex_search(name, match, kTag)) return match[1].str();
  return {};
}

std::vector<RepositoryFile> select_files(const std::vector<RepositoryFile>& files,
                                         const std::optional<std::string>& quantization) {
  std::vector<RepositoryFile> gguf;
  std::copy_if(files.begin(), files.end(), std::back_inserter(gguf), is_gguf);
  if (gguf.empty()) {
    std::vector<RepositoryFile> all;
    std::copy_if(files.begin(), files.end(), std::back_inserter(all), [](const RepositoryFile& file) {
      return !text::ends_with(text::lower_ascii(file.path), ".gitattributes");
    });
    return all;
  }
  if (!quantization) {
    if (gguf.size() == 1) return gguf;
    const std::string tags = tags_of(gguf);
    throw DownloadError("This repository ships several quantizations. Add one after a colon \u2014 " +
                        (tags.empty() ? std::string("the quantizations it lists") : tags) + ".");
  }
  const std::string wanted = text::lower_ascii(*quantization);
  std::vector<RepositoryFile> chosen;
  std::copy_if(gguf.begin(), gguf.end(), std::back_inserter(chosen), [&](const RepositoryFile& file) {
    return text::lower_ascii(file.path).find(wanted) != std::string::npos;
  });
  if (chosen.empty()) {
    const std::string tags = tags_of(gguf);
    throw DownloadError("No file matching " + *quantization + " in this repository." +
                        (tags.empty() ? std::string() : " It offers " + tags + "."));
  }
  return chosen;
}

}  // namespace korvane::downloads
