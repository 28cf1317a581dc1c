#pragma once
// The application context: what the build embedded (application
// configuration, capability, page assets), read once at start.

#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/lib/generated.hpp"

namespace korvane::shell {

// The page is served from this scheme; its origin is kPageOrigin.
inline constexpr std::string_view kPageScheme = "korvane";
inline constexpr std::string_view kPageOrigin = "korvane://localhost";

struct WindowSettings {
  std::string label;
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool centered = true;
  int buttons_x = 0, buttons_y = 0;  // the window buttons, from the top-left corner
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string public_key;  // base64 of a minisign public-key file
  // The certificates trusted for the endpoints and the packages, in place of
  // the system's; empty: the system's.
  std::string ca_file;
};

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string page_entry;       // the asset the window opens
  std::string development_url;  // loaded instead in development builds
  WindowSettings window;
  std::string content_security_policy;  // one header value
  std::optional<UpdaterSettings> updater;
  std::vector<std::string> capability_windows;
  std::set<std::string, std::less<>> granted;  // "plugin:<plugin>|<command>"
  std::span<const Asset> assets;

  // The asset at a page path ("/" is the entry); nullptr when there is none.
  const Asset* find_asset(std::string_view path) const;
  bool grants(std::string_view command) const { return granted.find(command) != granted.end(); }
};

// Reads the embedded configuration. Throws std::runtime_error naming what is
// wrong when a text does not hold what the shell needs.
Context build_context(std::string_view app_config, std::string_view capability, std::span<const Asset> assets);

// The updater's settings as this run uses them. The configured endpoint and
// public key are the defaults; KORVANE_UPDATE_ENDPOINT and
// KORVANE_UPDATE_PUBLIC_KEY replace them and KORVANE_UPDATE_CA_FILE names the
// trusted certificates, each only when `lookup` gives a text that is not
// empty. A build without an updater stays without one.
void apply_update_settings(Context& context, const std::function<const char*(const char*)>& lookup);

// The asset's bytes; throws std::runtime_error when the stream is damaged.
std::string decompress(const Asset& asset);

}  // namespace korvane::shell
