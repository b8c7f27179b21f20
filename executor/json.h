// The JSON value used throughout: maps keep their insertion order.
#pragma once
#include <nlohmann/json.hpp>

namespace executor {
using Json = nlohmann::ordered_json;
}  // namespace executor
