// The task that drives the engine's periodic step: one tick, then a pause of
// timing.poll_s read afresh, so ticks never overlap and a slow tick delays
// the next one instead of piling up.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>

#include "executor/core/json.h"

namespace executor {
class Settings;

inline constexpr double DEFAULT_POLL_S = 1.0;

// Runs tick() and pauses, for ever; a failing tick logs "tick: %s" and the
// loop goes on. A pause setting that is no usable number is warned about
// (once per distinct value) and the pause is DEFAULT_POLL_S, so a typo in
// the settings cannot stop exits from being repriced.
boost::asio::awaitable<void> tick_loop(std::function<boost::asio::awaitable<void>()> tick, Settings& settings);

}  // namespace executor
