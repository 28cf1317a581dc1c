#include "desktop/src/lib/updates.hpp"

#include <curl/curl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "desktop/src/lib/child_process.hpp"

namespace korvane::shell {
namespace {

struct Version {
  std::vector<unsigned long> numbers;
  std::string prerelease;
};

Version parse_version(std::string_view text) {
  const std::string original(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  if (const auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  Version version;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    version.prerelease = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  while (true) {
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    unsigned long number = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
    if (part.empty() || error != std::errc() || end != part.data() + part.size()) {
      throw std::runtime_error("\"" + original + "\" is not a version number.");
    }
    version.numbers.push_back(number);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return version;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
  auto& [body, limit] = *static_cast<std::pair<std::string, std::size_t>*>(target);
  if (body.size() + size * count > limit) return 0;
  body.append(data, size * count);
  return size * count;
}

}  // namespace

std::string_view release_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

Release parse_release(std::string_view manifest, std::string_view target) {
  const auto json = nlohmann::json::parse(manifest, nullptr, false);
  const auto text = [](const nlohmann::json& object, const char* name) {
    return object.is_object() && object.contains(name) && object[name].is_string() ? object[name].get<std::string>()
                                                                                    : std::string();
  };
  Release release;
  release.version = text(json, "version");
  release.notes = text(json, "notes");
  release.date = text(json, "pub_date");
  if (release.version.empty()) throw std::runtime_error("The release manifest names no version.");
  const std::string key(target);
  if (!json.contains("platforms") || !json["platforms"].is_object() || !json["platforms"].contains(key)) {
    throw std::runtime_error("The release has no package for " + key + ".");
  }
  const auto& platform = json["platforms"][key];
  release.url = text(platform, "url");
  release.signature = text(platform, "signature");
  if (!release.url.starts_with("https://") || release.signature.empty()) {
    throw std::runtime_error("The release's package for " + key + " has no HTTPS address or no signature.");
  }
  return release;
}

int compare_versions(std::string_view left, std::string_view right) {
  const Version a = parse_version(left), b = parse_version(right);
  for (std::size_t i = 0; i < std::max(a.numbers.size(), b.numbers.size()); ++i) {
    const unsigned long x = i < a.numbers.size() ? a.numbers[i] : 0;
    const unsigned long y = i < b.numbers.size() ? b.numbers[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.prerelease == b.prerelease) return 0;
  if (a.prerelease.empty()) return 1;
  if (b.prerelease.empty()) return -1;
  return a.prerelease < b.prerelease ? -1 : 1;
}

std::optional<std::string> https_get(const std::string& url, std::chrono::milliseconds limit, std::size_t max_bytes,
                                     const std::string& ca_file) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("The download could not start.");
  std::pair<std::string, std::size_t> target{std::string(), max_bytes};
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "korvane-desktop");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &target);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  if (!ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  const CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (result != CURLE_OK) {
    if (result == CURLE_WRITE_ERROR) throw std::runtime_error("The download is larger than allowed.");
    throw std::runtime_error(*error ? error : curl_easy_strerror(result));
  }
  if (status == 204) return std::nullopt;
  return std::move(target.first);
}

void install_package(std::string_view archive, const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::string pattern = (folder / ".korvane-update-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    throw std::runtime_error("The installation folder " + folder.string() + " is not writable: " +
                             std::generic_category().message(errno) + ".");
  }
  const fs::path staging = pattern;
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{staging};

  const fs::path package = staging / "package.tar.gz";
  const fs::path content = staging / "content";
  std::ofstream(package, std::ios::binary).write(archive.data(), static_cast<std::streamsize>(archive.size()));
  fs::create_directory(content);
  {
    auto tar = ChildProcess::spawn({.argv = {"tar", "-x", "-z", "--no-same-owner", "-f", package.string(), "-C",
                                             content.string()},
                                      .set_environment = {}});
    tar.wait_for_end(std::chrono::minutes(5));
    const auto ended = tar.ended();
    if (!ended || ended->code != 0) throw std::runtime_error("The update package could not be unpacked.");
  }
  const std::string programs[] = {"korvane-core", "korvane-desktop"};
  for (const auto& name : programs) {
    const auto status = fs::symlink_status(content / name);
    if (!fs::is_regular_file(status) || (status.permissions() & fs::perms::owner_exec) == fs::perms::none) {
      throw std::runtime_error("The update package lacks the program " + name + ".");
    }
  }
  for (const auto& name : programs) {
    std::error_code error;
    fs::rename(content / name, folder / name, error);
    if (error) throw std::runtime_error("Could not install " + name + ": " + error.message() + ".");
  }
}

}  // namespace korvane::shell
