#pragma once
// The core's JSON value, declared only: enough for headers whose functions
// take or return one. Files that build, read or write values include
// core/support/json.hpp (nlohmann's whole header costs seconds in every
// file that holds it).

#include <nlohmann/json_fwd.hpp>

namespace korvane {

// Insertion-ordered, because declared field order is part of what the core
// writes and sends.
using Json = nlohmann::ordered_json;

}  // namespace korvane
