// The market's state for the header: open or closed at a moment and why,
// and when it next opens, from the calendar the trading windows use (the
// signal service's timings of the day, the weekend, the listed holidays and
// the fixed closing times).
#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "executor/api/dashboard_routes.h"
#include "executor/core/json_reader.h"
#include "executor/engine/engine.h"
#include "executor/server/core.h"
#include "executor/store/settings.h"

namespace executor {

using net::HttpError;
using net::HttpRequest;
using net::HttpResponse;

namespace {

constexpr int LOOK_AHEAD_DAYS = 21;
constexpr const char* WEEKDAYS[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// One day of the NFO segment: whether it trades, else why not.
struct Day {
  DateTime midnight;
  std::string closed_why;  // "" when it trades
  TimeOfDay open, close;
};

std::string hh_mm(TimeOfDay t) { return t.text().substr(0, 5); }

DateTime at(const DateTime& midnight, TimeOfDay t) {
  return midnight + std::chrono::duration_cast<Micros>(t.since_midnight);
}

Day day_of(Core& core, const Json& window, const DateTime& midnight) {
  Day d{midnight, "", {}, {}};
  const auto ymd = midnight.date();
  const std::string text = midnight.date_str();
  if (midnight.weekday() >= 5) {
    d.closed_why = WEEKDAYS[midnight.weekday()];
    return d;
  }
  for (const Json& h : reader::list_at(window, "holidays"))
    if (h.is_string() && h.get<std::string>() == text) {
      d.closed_why = "holiday";
      return d;
    }
  const auto m = core.engine().calendar().market_today("NFO", ymd);
  if (m && !m->is_open_today) {
    d.closed_why = "no trading today";
    return d;
  }
  std::string from = reader::text_or_empty(reader::member(window, "entry_from"));
  try {
    d.open = m ? m->open : parse_hm(from.empty() ? "09:15" : from);
  } catch (const std::invalid_argument&) {
    d.open = TimeOfDay::hms(9, 15);
  }
  d.close = core.engine().calendar().market_close("NFO", ymd);
  return d;
}

std::string when_text(const DateTime& t, const DateTime& now) {
  const std::string clock = hh_mm(TimeOfDay{t.time_of_day().to_duration()});
  if (t.date_str() == now.date_str()) return "today " + clock;
  const auto ymd = t.date();
  return fmt::format("{} {} {} {}", std::string(WEEKDAYS[t.weekday()]).substr(0, 3), unsigned(ymd.day()),
                     MONTHS[unsigned(ymd.month()) - 1], clock);
}

Json market_at(Core& core, const DateTime& now) {
  const Json window = core.settings().section("window");
  const auto ymd = now.date();
  const DateTime midnight = DateTime::from_local(int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())));
  const Day today = day_of(core, window, midnight);
  Json out{{"at", iso(now)}, {"segment", "NFO"}};
  const bool trades = today.closed_why.empty();
  const bool open = trades && at(midnight, today.open) <= now && now < at(midnight, today.close);
  out["open"] = open;
  if (open) {
    out["text"] = "Open until " + hh_mm(today.close);
    out["closes_at"] = iso(at(midnight, today.close));
    return out;
  }
  if (!trades)
    out["text"] = today.closed_why == "holiday" ? "Closed: holiday" : "Closed: " + today.closed_why;
  else if (now < at(midnight, today.open))
    out["text"] = "Closed: opens at " + hh_mm(today.open);
  else
    out["text"] = "Closed for the day";
  out["why"] = trades ? (now < at(midnight, today.open) ? "before the open" : "after the close") : today.closed_why;
  for (int i = now < at(midnight, today.open) && trades ? 0 : 1; i <= LOOK_AHEAD_DAYS; ++i) {
    const Day d = i == 0 ? today : day_of(core, window, midnight + std::chrono::hours(24 * i));
    if (!d.closed_why.empty()) continue;
    const DateTime opens = at(d.midnight, d.open);
    out["next_open"] = iso(opens);
    out["next_open_text"] = when_text(opens, now);
    break;
  }
  return out;
}

}  // namespace

Route market(Core& core, HttpRequest& req) {
  DateTime now = core.clock().local_now();
  if (auto given = req.query_param("at")) {
    try {
      now = parse_ts(*given).astimezone(IST);
    } catch (const std::invalid_argument&) {
      throw HttpError(400, "Give the moment as an ISO date and time.");
    }
  }
  co_return HttpResponse::json(market_at(core, now));
}

}  // namespace executor
