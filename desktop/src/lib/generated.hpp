#pragma once
// What the build step (desktop/tools/embed_assets.cpp) generates: the
// application configuration and capability texts and the asset table.

#include <cstddef>
#include <span>
#include <string_view>

namespace korvane::shell {

// One embedded file: its path from the page's root, its content type, and
// its bytes as one brotli stream.
struct Asset {
  std::string_view path;
  std::string_view content_type;
  std::string_view compressed;
  std::size_t size;
};

namespace generated {
extern const std::string_view app_config;
extern const std::string_view capability;
extern const std::span<const Asset> assets;
}  // namespace generated

}  // namespace korvane::shell
