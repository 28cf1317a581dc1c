#pragma once
// Self-update: the release manifest at the configured endpoint, the download
// of a package over HTTPS, and its installation beside the running shell.
// The package is a gzip-compressed tar archive holding `korvane-desktop` and
// `korvane-core`; nothing of it is used before its signature has passed.
//
// Manifest: {"version": "1.2.3", "notes": "...", "pub_date": "...",
//            "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64>"}}}

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::shell {

struct Release {
  std::string version;
  std::string notes;
  std::string date;
  std::string url;
  std::string signature;
};

// The platform key of this build, such as "linux-x86_64".
std::string_view release_target();

// Throws std::runtime_error when the manifest lacks what the target needs.
Release parse_release(std::string_view manifest, std::string_view target);

// Compares "1.2.3" style versions (an optional leading "v"; a pre-release
// after "-" sorts before the release). Throws std::runtime_error on text
// that is not a version.
int compare_versions(std::string_view left, std::string_view right);

// GET over HTTPS only (redirects too), the server's certificate checked
// against the system's certificates or, when `ca_file` is not empty, against
// those in that file alone; fails on HTTP errors, past the time limit or
// beyond `max_bytes`. Returns nullopt for "204 No Content". Throws
// std::runtime_error with curl's text.
std::optional<std::string> https_get(const std::string& url, std::chrono::milliseconds limit, std::size_t max_bytes,
                                     const std::string& ca_file = {});

// Unpacks a checked package into a fresh folder inside `folder` and moves
// both programs over the installed ones. Throws std::runtime_error.
void install_package(std::string_view archive, const std::filesystem::path& folder);

}  // namespace korvane::shell
