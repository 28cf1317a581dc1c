#pragma once
// The events the bridge writes to the page. Their table lives among the
// shared records (core/records/events.hpp), below every area that names one,
// because the setup pass names its progress from below the bridge; here it
// stands beside the command table as the bridge's own.

#include "core/records/events.hpp"

namespace korvane::bridge {

using Event = records::BridgeEvent;
// Every name the bridge may write, in table order (the page's contract test reads them).
using records::bridge_event_names;

}  // namespace korvane::bridge
