#pragma once
// Self-update: the release manifest at the configured endpoint, the download
// of a package over HTTPS, and its installation beside the running shell.
// The package is a gzip-compressed tar archive holding `korvane-desktop` and
// `korvane-core`; nothing of it is used before its signature has passed.
//
// Manifest: {"version": "1.2.3", "notes": "...", "pub_date": "...",
//            "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64>"}}}
//
// The manifest itself is not signed, so its version is only a claim: the
// version that counts is the one in the signature's trusted comment, which
// the release key signed. That comment is made of tab-separated
// "name:value" fields, as minisign's own default comment is, and holds
// exactly one "version:" field with the package's version, for example
//   timestamp:1767225600<TAB>file:korvane-0.9.0-linux-x86_64.tar.gz<TAB>version:0.9.0
// (`minisign -S -t` sets it). A package is taken only when that version is
// the manifest's, to the letter, and newer than the running one, so that an
// older signed package offered under a newer number is refused.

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

// Compares versions by semantic-version precedence: numbers numerically
// (an optional leading "v"; missing numbers count as 0), a pre-release
// after "-" before its release, pre-release identifiers one by one (numeric
// ones numerically and before alphanumeric ones, which compare as ASCII
// text; more identifiers after equal ones come later), build metadata after
// "+" ignored. Throws std::runtime_error on text that is not a version.
int compare_versions(std::string_view left, std::string_view right);

// The version that a trusted comment names in its "version:" field.
// Throws std::runtime_error when it names none, or more than one.
std::string signed_version(std::string_view trusted_comment);

// The release the manifest offers for `target` when its version is newer
// than `current`, else nullopt. An offer is refused (std::runtime_error)
// unless its signature's trusted comment, checked with `public_key`, names
// that very version.
std::optional<Release> offered_release(std::string_view manifest, std::string_view target,
                                       std::string_view public_key, std::string_view current);

// Checks a downloaded package before it is installed: its signature with
// `public_key`, and the signed version against the release and `current`
// as offered_release does. Throws std::runtime_error.
void verify_package(std::string_view public_key, const Release& release, std::string_view current,
                    std::string_view package);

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
