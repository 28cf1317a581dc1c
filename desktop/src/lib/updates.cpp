#include "desktop/src/lib/updates.hpp"

#include <curl/curl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "desktop/src/lib/child_process.hpp"
#include "desktop/src/lib/minisign.hpp"

namespace korvane::shell {
namespace {

struct Version {
  std::vector<unsigned long> numbers;
  std::vector<std::string_view> prerelease;  // its dot-separated identifiers
};

bool numeric(std::string_view identifier) {
  return std::all_of(identifier.begin(), identifier.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Views into `text`, which must outlive the result.
Version parse_version(std::string_view text) {
  const auto refuse = [original = std::string(text)] {
    return std::runtime_error("\"" + original + "\" is not a version number.");
  };
  if (text.starts_with('v')) text.remove_prefix(1);
  text = text.substr(0, text.find('+'));
  Version version;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    version.prerelease = split(text.substr(dash + 1), '.');
    text = text.substr(0, dash);
    for (const auto identifier : version.prerelease) {
      const bool allowed = std::all_of(identifier.begin(), identifier.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      });
      if (identifier.empty() || !allowed || (numeric(identifier) && identifier.size() > 1 && identifier[0] == '0')) {
        throw refuse();
      }
    }
  }
  for (const auto part : split(text, '.')) {
    unsigned long number = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
    if (part.empty() || error != std::errc() || end != part.data() + part.size()) throw refuse();
    version.numbers.push_back(number);
  }
  return version;
}

int order(std::string_view left, std::string_view right) { return left < right ? -1 : left == right ? 0 : 1; }

// Two pre-release identifiers; numeric ones have no leading zeros, so the
// longer number is the larger.
int compare_identifiers(std::string_view left, std::string_view right) {
  const bool a = numeric(left), b = numeric(right);
  if (a && b) return left.size() != right.size() ? (left.size() < right.size() ? -1 : 1) : order(left, right);
  if (a != b) return a ? -1 : 1;
  return order(left, right);
}

void check_signed_version(const Release& release, std::string_view trusted_comment, std::string_view current) {
  const std::string version = signed_version(trusted_comment);
  if (version != release.version) {
    throw std::runtime_error("The release feed offers version " + release.version + ", but its package is signed as version " +
                             version + ".");
  }
  if (compare_versions(version, current) <= 0) {
    throw std::runtime_error("The update's signed version " + version + " is not newer than the running version " +
                             std::string(current) + ".");
  }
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
  if (a.prerelease.empty() || b.prerelease.empty()) {
    return a.prerelease.empty() == b.prerelease.empty() ? 0 : a.prerelease.empty() ? 1 : -1;
  }
  for (std::size_t i = 0; i < std::min(a.prerelease.size(), b.prerelease.size()); ++i) {
    if (const int found = compare_identifiers(a.prerelease[i], b.prerelease[i]); found != 0) return found;
  }
  return a.prerelease.size() == b.prerelease.size() ? 0 : a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

std::string signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kField = "version:";
  std::vector<std::string_view> named;
  for (const auto field : split(trusted_comment, '\t')) {
    if (field.starts_with(kField)) named.push_back(field.substr(kField.size()));
  }
  if (named.size() != 1 || named[0].empty()) {
    throw std::runtime_error("The update's signature does not say which version it is.");
  }
  return std::string(named[0]);
}

std::optional<Release> offered_release(std::string_view manifest, std::string_view target,
                                       std::string_view public_key, std::string_view current) {
  Release release = parse_release(manifest, target);
  if (compare_versions(release.version, current) <= 0) return std::nullopt;
  check_signed_version(release, verify_trusted_comment(public_key, release.signature), current);
  return release;
}

void verify_package(std::string_view public_key, const Release& release, std::string_view current,
                    std::string_view package) {
  check_signed_version(release, verify_signature(public_key, release.signature, package), current);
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
