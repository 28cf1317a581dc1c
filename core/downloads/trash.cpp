/*
 * Deletes model files by moving them into a trash folder. A rename is tried first; only when
 * source and trash lie on different file systems (EXDEV) are the files copied and the original
 * removed.
 */
#include "core/downloads/trash.hpp"

#include <cerrno>
#include <system_error>

#include "core/support/async.hpp"
#include "core/support/files.hpp"
#include "core/support/text.hpp"

namespace korvane::downloads {

namespace fs = std::filesystem;

fs::path trash_folder(const fs::path& environment_root) { return environment_root / ".trash" / "models"; }

Task<fs::path> move_to_trash(fs::path path, fs::path environment_root) {
  const fs::path folder = trash_folder(environment_root);
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) files::throw_for_errno(error.value(), "create the folder", folder);
  // The random prefix keeps two deleted files of the same name apart.
  const fs::path target = folder / (text::random_hex(10) + "-" + path.filename().string());

  fs::rename(path, target, error);
  if (!error) co_return target;
  if (error.value() != EXDEV) files::throw_for_errno(error.value(), "move to the trash", path);

  co_await async::offload([&](const std::atomic<bool>&) {
    std::error_code failed;
    fs::copy(path, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, failed);
    if (failed) {
      std::error_code ignored;
      fs::remove_all(target, ignored);
      files::throw_for_errno(failed.value(), "copy to the trash", path);
    }
    // Runs only after a complete copy; if it fails, the copy stays in the trash.
    fs::remove_all(path, failed);
    if (failed) files::throw_for_errno(failed.value(), "remove after copying to the trash", path);
  });
  co_return target;
}

}  // namespace korvane::downloads
