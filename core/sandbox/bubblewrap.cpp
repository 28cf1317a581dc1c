/*
 * Builds bubblewrap's argument list from a view: first the fixed isolation options, then the
 * options for each mount in mount order, the working folder if there is one, and finally the
 * command to run. Nothing is started here; the caller runs the list and supplies the environment.
 */
#include "core/sandbox/bubblewrap.hpp"

#include <system_error>

namespace korvane::sandbox {

std::vector<std::string> bubblewrap_command(const std::string& bwrap, const View& view,
                                            const std::vector<std::string>& command, bool set_user_id) {
  std::vector<std::string> out = {bwrap, "--die-with-parent", "--unshare-pid", "--new-session"};
  if (!set_user_id) out.insert(out.end(), {"--cap-drop", "ALL"});
  auto add = [&out](std::initializer_list<std::string> parts) { out.insert(out.end(), parts); };
  for (const Mount& mount : in_mount_order(view.mounts)) {
    const std::string path = mount.path.string();
    const std::string source = mount.host_path().string();
    switch (mount.access) {
      case Access::read_only:
        add({"--ro-bind", source, path});
        break;
      case Access::writable:
        add({"--bind", source, path});
        break;
      case Access::hidden: {
        std::error_code error;
        // A tmpfs can cover only a folder, so an existing file is hidden under /dev/null instead
        // and reads as empty. A path that does not exist takes the tmpfs branch.
        if (std::filesystem::is_directory(mount.host_path(), error) || !std::filesystem::exists(mount.host_path(), error)) {
          add({"--tmpfs", path});
        } else {
          add({"--ro-bind", "/dev/null", path});
        }
        break;
      }
      case Access::devices:
        add({"--dev", path});
        break;
      case Access::processes:
        add({"--proc", path});
        break;
    }
  }
  if (!view.working_directory.empty()) add({"--chdir", view.working_directory.string()});
  out.emplace_back("--");
  out.insert(out.end(), command.begin(), command.end());
  return out;
}

}  // namespace korvane::sandbox
