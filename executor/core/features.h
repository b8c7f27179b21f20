// Parked features: finished features that ship switched off and are turned
// on per installation through EXECUTOR_FEATURES, without a new build.
#pragma once
#include <array>
#include <string_view>

#include "executor/core/json.h"
#include "executor/core/version.h"

namespace executor::features {

struct Parked {
  std::string_view name;
  std::string_view description;
};

inline constexpr std::array<Parked, 9> PARKED = {{
    {"confirm_mode", "Ask me first before placing entries"},
    {"late_entry", "Enter missed entries late after a restart"},
    {"adopt_positions", "Add a position you already hold to a strategy"},
    {"profit_target_lock", "Strategy profit target, profit lock and trailing"},
    {"rate_limits", "Max entries per minute, max orders per day, stop after N failed orders"},
    {"strategy_defaults", "Settings for how new strategies start"},
    {"lot_limits",
     "Max lots in one entry order and max open lots (Settings > Safety limits; owner 1 Dec: not "
     "needed)"},
    {"phase2_brokers", "Phase 2 brokers (Sahi, HDFC Sky, Shoonya, Samco, XTS brokers)"},
    {"tradingview", "TradingView alerts as a signal source"},
}};

bool is_parked(std::string_view name);

// True for every feature that is not parked; a parked one only when
// EXECUTOR_FEATURES (read at every call) names it or says "all".
bool enabled(std::string_view name);

// Every parked name, in PARKED's order, mapped to enabled(name).
Json flags();

}  // namespace executor::features
