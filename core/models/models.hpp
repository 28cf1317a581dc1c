#pragma once
// The records every core area shares: plans, run state, telemetry samples and
// controller decisions.

#include "core/models/plan.hpp"       // IWYU pragma: export
#include "core/models/run_state.hpp"  // IWYU pragma: export
#include "core/models/status.hpp"     // IWYU pragma: export
#include "core/models/telemetry.hpp"  // IWYU pragma: export
