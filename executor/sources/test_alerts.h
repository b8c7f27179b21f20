// Test alerts: an alert envelope built by hand from a few fields, so that a
// user can try a strategy's accounts and the whole order path from a button.
// The same shape as a TradingView alert's, with sizes given in lots.
#pragma once
#include <cstdint>
#include <string>

#include "executor/core/json.h"
#include "executor/core/util.h"
#include "executor/engine/calendar/calendar.h"

namespace executor {

// The fields of one test alert, with the test route's defaults.
struct TestAlert {
  std::string kind = "entry";
  std::string strategy = "demo";
  Json inst;  // an instrument map
  std::string side = "buy";
  std::int64_t lots = 1;  // 0: no leg
  std::string price = "100";
  std::int64_t target_lots = 0;  // signed; 0: no target
  std::string bid{};
  std::string ask{};
};

// The envelope of a test alert made at `now` (India time), under a new id;
// an exit is valid until `close`, its contract's close that day.
// std::invalid_argument with a sentence for an instrument that can't be read
// or sizes out of range.
Json test_alert(const TestAlert& a, const DateTime& now, TimeOfDay close);

}  // namespace executor
