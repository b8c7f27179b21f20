// The market calendar: the day's timings the signal service sends, the fixed
// closing times, index contracts' expiry-day close and the trading windows of
// entries and exits. The windows compare India wall-clock times of day
// without a time zone.
#pragma once
#include <chrono>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "executor/core/json.h"
#include "executor/core/models.h"
#include "executor/core/util.h"

namespace executor {

class Store;

// A wall-clock time of day, to the microsecond.
struct TimeOfDay {
  std::chrono::microseconds since_midnight{0};

  static constexpr TimeOfDay hms(int h, int m, int s = 0) {
    return TimeOfDay{std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(s)};
  }
  // "HH:MM:SS", with ".ffffff" when the fraction is not zero.
  std::string text() const;
  friend constexpr auto operator<=>(const TimeOfDay&, const TimeOfDay&) = default;
};

// "HH:MM" (blanks around each number allowed, "9:5" reads 09:05) to a time
// of day; std::invalid_argument for anything else or out of range.
TimeOfDay parse_hm(std::string_view s);
// A time of day minus whole minutes, wrapping around midnight.
TimeOfDay _minus(TimeOfDay t, long long minutes);

// A segment's timings for one day, as the signal service sent them.
struct MarketDay {
  bool is_open_today = true;
  TimeOfDay open;
  TimeOfDay close;
};

// What the calendar reads of an instrument: an Instrument, or a stored or
// sent instrument map; null (or nothing) stands for no instrument.
struct InstRef {
  bool present = false;
  std::string exch, symbol, expiry;

  InstRef() = default;
  InstRef(const Instrument& i);  // NOLINT: either form is accepted where an instrument is read
  InstRef(const Json& m);        // NOLINT
};

// Nothing is cached: the stored timings are read afresh on every call, and
// the caller hands in the window settings it read.
class MarketCalendar {
 public:
  MarketCalendar(Store& store, Clock& clock) : store_(store), clock_(clock) {}

  // Keeps the day's timings the signal service sent, per segment.
  void set_market(const Json& m);
  // The segment's timings stored for `day` (today by default); absent when
  // none were sent for that day.
  std::optional<MarketDay> market_today(const std::string& exch = "NFO",
                                        const std::optional<std::chrono::year_month_day>& day = std::nullopt);
  TimeOfDay market_close(const std::string& exch = "NFO",
                         const std::optional<std::chrono::year_month_day>& day = std::nullopt,
                         bool expiring = false);
  TimeOfDay contract_close(const InstRef& inst, std::chrono::year_month_day day);
  // The close of the contract's expiry day once `now` (India time) is past
  // it: the contract has stopped trading for good. Absent while it still
  // trades, and for a contract without a readable expiry day. The one rule
  // of the valuation, the closes, the orders and the kept alert prices.
  std::optional<TimeOfDay> trading_ended(const InstRef& inst, const DateTime& now);
  // Whether an order of `purpose` ("open" or another) may go out now on an
  // account of `acct_mode`; `window` is the "window" settings section.
  bool in_window(const Json& window, AccountMode acct_mode, std::string_view purpose, const DateTime& now,
                 const InstRef& inst = {});

 private:
  Store& store_;
  Clock& clock_;
};

}  // namespace executor
