#pragma once
// The records every core area shares: plans, run state, telemetry samples and
// controller decisions.

#include "core/records/plan.hpp"       // IWYU pragma: export
#include "core/records/run_state.hpp"  // IWYU pragma: export
#include "core/records/status.hpp"     // IWYU pragma: export
#include "core/records/telemetry.hpp"  // IWYU pragma: export
