#include "desktop/src/lib/framework/painting.hpp"

#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace korvane::shell::framework {

bool gpu_for_painting(const std::filesystem::path& devices, const char* always_software) {
  // Mesa reads these as false; any other value asks for software.
  if (always_software && *always_software) {
    const std::string_view value(always_software);
    if (value != "0" && value != "false" && value != "n" && value != "no") return false;
  }
  std::error_code error;
  for (std::filesystem::directory_iterator entry(devices, error), end; !error && entry != end; entry.increment(error)) {
    if (entry->path().filename().string().starts_with("renderD") && ::access(entry->path().c_str(), R_OK | W_OK) == 0) {
      return true;
    }
  }
  return false;
}

void choose_tile_painting() {
  if (gpu_for_painting("/dev/dri", std::getenv("LIBGL_ALWAYS_SOFTWARE"))) return;
  g_setenv("WEBKIT_SKIA_GPU_PAINTING_THREADS", "0", FALSE);
}

}  // namespace korvane::shell::framework
