/*
 * Turns a view into a sandbox-exec command line. seatbelt_profile refuses everything by default,
 * allows a fixed set of process, network and device operations, and then adds rules for the view's
 * mounts; seatbelt_command passes that text inline with -p, so no profile file has to be written
 * or removed.
 */
#include "core/sandbox/seatbelt.hpp"

namespace korvane::sandbox {
namespace {

// A string literal of the profile language.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // A quote or backslash in a path would otherwise end or alter the literal: a"b is written as
    // "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string subpath(const Mount& mount) { return "(subpath " + quoted(mount.host_path().string()) + ")"; }

}  // namespace

std::string seatbelt_profile(const View& view) {
  std::string out =
      "(version 1)\n"
      "(deny default)\n"
      "(allow process-fork process-exec process-info* signal)\n"
      "(allow sysctl-read mach-lookup ipc-posix-shm ipc-posix-sem iokit-open)\n"
      "(allow network*)\n"
      "(allow file-read-metadata)\n"
      "(allow file-read* file-write* (literal \"/dev/null\") (literal \"/dev/zero\") (literal \"/dev/tty\")"
      " (literal \"/dev/random\") (literal \"/dev/urandom\") (regex #\"^/dev/fd/\"))\n";
  for (const Mount& mount : in_mount_order(view.mounts)) {
    switch (mount.access) {
      case Access::read_only:
        out += "(allow file-read* " + subpath(mount) + ")\n";
        // Allowing reads alone is not enough: where this folder lies inside a writable one, the
        // earlier rule would still let writes through.
        out += "(deny file-write* " + subpath(mount) + ")\n";
        break;
      case Access::writable:
        out += "(allow file-read* file-write* " + subpath(mount) + ")\n";
        break;
      case Access::hidden:
        out += "(deny file-read* file-write* " + subpath(mount) + ")\n";
        break;
      case Access::devices:
      case Access::processes:
        // The device files are allowed above; macOS has no /proc.
        break;
    }
  }
  return out;
}

std::vector<std::string> seatbelt_command(const View& view, const std::vector<std::string>& command) {
  std::vector<std::string> out = {"/usr/bin/sandbox-exec", "-p", seatbelt_profile(view)};
  out.insert(out.end(), command.begin(), command.end());
  return out;
}

}  // namespace korvane::sandbox
