/*
 * Defines the core's entry, which returns 0 whatever its arguments.
 */
#include "core/desktop/server.hpp"

namespace korvane::desktop {

int main(int, char**) { return 0; }

}  // namespace korvane::desktop
