#pragma once
// How the services tell the page what happens while a command runs: one
// event a call, written at once. Callable from any callback on the loop; it
// never waits.

#include <functional>

#include "core/records/events.hpp"
#include "core/support/json_fwd.hpp"

namespace korvane::services {

using Emit = std::function<void(records::BridgeEvent event, Json data)>;

}  // namespace korvane::services
