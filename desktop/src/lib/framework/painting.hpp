#pragma once
// How WebKit paints the page's tiles, chosen before its web process starts.
//
// WebKit paints tiles with Skia on two kinds of worker: CPU workers, and GPU
// workers that each hold a GL context of their own. Without a GPU, Mesa's
// software GL (llvmpipe) stands in for one, so the GPU workers paint on the
// CPU too, through shaders compiled into each worker's context: for the
// first screen of the page that costs about 70 MiB of the web process
// (bench/desktop), where the CPU workers paint the same pixels without it.
// The painted tiles are composited with GL either way.

#include <filesystem>

namespace korvane::shell::framework {

// Whether GL has a GPU behind it: some DRM render node in `devices` that
// this user can open for reading and writing, and Mesa not told to render in
// software (`always_software` is LIBGL_ALWAYS_SOFTWARE's value, or null).
bool gpu_for_painting(const std::filesystem::path& devices, const char* always_software);

// Without a GPU, leaves the tiles to the CPU workers; a count of GPU workers
// the environment already names stands. Call before any other thread starts.
void choose_tile_painting();

}  // namespace korvane::shell::framework
