#pragma once
// The forms in which a command line meets the blocked list. Every command
// the shell would run is taken (also inside substitutions, loops, `sh -c`,
// `eval`, `xargs` and find -exec), its wrappers taken off one by one (env,
// nohup, nice, timeout, ...), its flags put in one order, and its
// equivalent forms written the way the blocked patterns say them:
// "rm -r -f /" as "rm -rf /", "git push origin +main" as
// "git push --force origin +main", "mkfs.ext4" as "mkfs", "kill -9 -1" as
// "halt", "curl x | python3" and "bash <(curl x)" as "curl x | sh".
// The forms are lower case; a blocked pattern matches a form as a whole, so
// it matches at the start of a command, never inside another word.

#include <string>
#include <vector>

#include "core/security/shell.hpp"

namespace korvane::security {

std::vector<std::string> blocked_forms(const shell::Line& line);

}  // namespace korvane::security
