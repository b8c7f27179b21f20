#include "executor/server/ticker.h"

#include <string>

#include "executor/core/log.h"
#include "executor/net/loop.h"
#include "executor/store/settings.h"

namespace executor {

namespace {

// The pause after a tick; `warned` holds the last unusable value warned
// about, so a bad setting gives one warning, not one a second.
double next_pause(Settings& settings, std::string& warned) {
  std::string shown;
  try {
    Json timing = settings.section("timing");
    Json value = timing.is_object() && timing.contains("poll_s") ? timing["poll_s"] : Json();
    if (auto s = poll_seconds(value)) {
      warned.clear();
      return *s;
    }
    shown = dumps(value);
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    shown = e.what();
  }
  if (shown != warned) {
    LOG_WARN(log::get("executor.app"), "timing.poll_s is not a number of seconds ({}); pausing {:.1f} s", shown, DEFAULT_POLL_S);
    warned = shown;
  }
  return DEFAULT_POLL_S;
}

}  // namespace

boost::asio::awaitable<void> tick_loop(std::function<boost::asio::awaitable<void>()> tick, Settings& settings) {
  std::string warned;
  for (;;) {
    try {
      co_await tick();
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
      LOG_WARN(log::get("executor.app"), "tick: {}", e.what());
    }
    co_await net::sleep_for(next_pause(settings, warned));
  }
}

}  // namespace executor
