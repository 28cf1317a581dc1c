#pragma once
// What the build generates: the capability text and the asset table
// (desktop/tools/embed_assets.cpp, in the shell's library), and the
// application configuration (desktop/CMakeLists.txt, compiled into each
// program, which hands it to run()).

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
