#pragma once
// A view rendered for bubblewrap (Linux): the mounts in order on an empty
// root, a process namespace of the sandbox's own, so that whatever the
// task starts (in whatever session or group it puts itself) ends when its
// first process ends or the core goes, and a session of its own, so that
// nothing in it can push input into a terminal. The network is shared.
//
// The environment does not travel on the command line, where any process
// of the user could read it: the caller starts bubblewrap with the view's
// environment as its own, and bubblewrap passes it on.

#include <string>
#include <vector>

#include "core/sandbox/view.hpp"

namespace korvane::sandbox {

// `bwrap` (the program's path), its options for `view`, "--" and `command`.
// The task keeps no capability: run by root, bubblewrap would otherwise
// leave it root's (mount, mknod, reading past the view by file handles).
// A set-user-ID bubblewrap drops them itself and refuses to be asked to by
// anyone but root, so `set_user_id` leaves the request out.
std::vector<std::string> bubblewrap_command(const std::string& bwrap, const View& view,
                                            const std::vector<std::string>& command, bool set_user_id = false);

}  // namespace korvane::sandbox
