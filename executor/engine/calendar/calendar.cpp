// The market calendar (see calendar.h).
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/core/util.h"
#include "executor/engine/calendar/calendar.h"
#include "executor/store/kv/kv.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"

namespace executor {

namespace {

using std::chrono::year_month_day;
// Index contracts close earlier on their expiry day.
constexpr std::array<std::string_view, 8> INDEX_SYMBOLS = {
    "NIFTY", "BANKNIFTY", "FINNIFTY", "MIDCPNIFTY", "NIFTYNXT50", "SENSEX", "SENSEX50", "BANKEX"};
// The derivatives segment of a cash exchange.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> SEGMENT_OF = {
    {{"NSE", "NFO"}, {"BSE", "BFO"}}};
constexpr auto DAY = std::chrono::hours(24);
// From this day on the fallback close is 15:45.
constexpr year_month_day LATE_CLOSE_FROM{std::chrono::year(2026), std::chrono::month(12), std::chrono::day(7)};
constexpr TimeOfDay INDEX_EXPIRY_CLOSE = TimeOfDay::hms(15, 30);
// The service's market timings by exchange, as set_market last stored them.
constexpr const char* TIMINGS_KEY = "market_timings";

std::string day_text(const year_month_day& d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

TimeOfDay time_of(const DateTime& d) {
  return TimeOfDay{d.astimezone(IST).time_of_day().to_duration()};
}

// "HH:MM" of a window setting; a clear error naming the setting otherwise.
TimeOfDay setting_time(const std::string& key, const std::string& text) {
  try {
    return parse_hm(text);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(
        fmt::format("The setting window.{} holds \"{}\", which is not a time of day HH:MM.", key, text));
  }
}

std::string segment_of(std::string_view exch) {
  std::string seg = exch.empty() ? "NFO" : to_upper(exch);
  for (auto [cash, deriv] : SEGMENT_OF)
    if (seg == cash) return std::string(deriv);
  return seg;
}

// The closing time of a day: the day's timings, else the fixed close;
// no later than 15:30 for an index contract on its expiry day.
TimeOfDay close_on(const std::optional<MarketDay>& m, const year_month_day& d, bool expiring) {
  TimeOfDay close = m ? m->close : d >= LATE_CLOSE_FROM ? TimeOfDay::hms(15, 45) : TimeOfDay::hms(15, 30);
  return expiring ? std::min(close, INDEX_EXPIRY_CLOSE) : close;
}

bool index_expiry(const InstRef& inst, const year_month_day& d) {
  const std::string symbol = to_upper(inst.symbol);
  return std::find(INDEX_SYMBOLS.begin(), INDEX_SYMBOLS.end(), symbol) != INDEX_SYMBOLS.end() &&
         inst.expiry == day_text(d);
}

std::optional<unsigned> whole(std::string_view piece) {
  std::string_view t = trim_view(piece);
  if (t.empty() || t.size() > 4 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return static_cast<unsigned>(std::stoul(std::string(t)));
}

}  // namespace

std::string TimeOfDay::text() const {
  auto us = since_midnight.count();
  std::string s = fmt::format("{:02}:{:02}:{:02}", us / 3600000000LL, us / 60000000LL % 60, us / 1000000LL % 60);
  if (us % 1000000LL) s += fmt::format(".{:06}", us % 1000000LL);
  return s;
}

TimeOfDay parse_hm(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos)
    throw std::invalid_argument(fmt::format("\"{}\" is not a time of day HH:MM.", s));
  auto h = whole(s.substr(0, colon));
  auto m = whole(s.substr(colon + 1));
  if (!h || !m || *h > 23 || *m > 59) throw std::invalid_argument(fmt::format("\"{}\" is not a time of day HH:MM.", s));
  return TimeOfDay::hms(static_cast<int>(*h), static_cast<int>(*m));
}

TimeOfDay _minus(TimeOfDay t, long long minutes) {
  std::chrono::microseconds day = DAY;
  auto v = (t.since_midnight - std::chrono::minutes(minutes)) % day;
  if (v.count() < 0) v += day;
  return TimeOfDay{v};
}

InstRef::InstRef(const Instrument& i)
    : present(true), exch(i.exch()), symbol(i.symbol()), expiry(i.expiry().value_or("")) {}

InstRef::InstRef(const Json& m) : present(m.is_object()) {
  if (!present) return;
  exch = reader::text_or_empty(reader::member(m, "exch"));
  symbol = reader::text_or_empty(reader::member(m, "symbol"));
  expiry = reader::text_or_empty(reader::member(m, "expiry"));
}

void MarketCalendar::set_market(const Json& m) {
  Json cleaned = Json::object();
  if (m.is_object()) {
    for (const auto& [key, v] : m.items()) {
      if (!v.is_object()) continue;
      auto when = [&](const char* k) {
        const Json* x = reader::member(v, k);
        return reader::counts(x) ? reader::text(*x) : std::string();
      };
      const Json* open_today = reader::member(v, "is_open_today");
      cleaned[to_upper(key)] = Json{
          {"is_open_today", open_today ? reader::counts(open_today) : true}, {"open", when("open")}, {"close", when("close")}};
    }
  }
  if (!cleaned.empty()) store_.kv().put(TIMINGS_KEY, cleaned);
}

std::optional<MarketDay> MarketCalendar::market_today(const std::string& exch,
                                                     const std::optional<year_month_day>& day) {
  Json timings = store_.kv().get(TIMINGS_KEY, Json::object());
  if (!timings.is_object()) timings = Json::object();
  const Json& rec = reader::object_at(timings, to_upper(exch));
  year_month_day d = day ? *day : clock_.local_now().date();
  const Json* open = reader::member(rec, "open");
  const Json* close = reader::member(rec, "close");
  if (!open || !close || !open->is_string() || !close->is_string()) return std::nullopt;
  DateTime o, c;
  try {
    o = parse_ts(open->get_ref<const std::string&>()).astimezone(IST);
    c = parse_ts(close->get_ref<const std::string&>()).astimezone(IST);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (c.date() != d) return std::nullopt;
  const Json* open_today = reader::member(rec, "is_open_today");
  return MarketDay{open_today ? reader::counts(open_today) : true, time_of(o), time_of(c)};
}

TimeOfDay MarketCalendar::market_close(const std::string& exch, const std::optional<year_month_day>& day,
                                       bool expiring) {
  year_month_day d = day ? *day : clock_.local_now().date();
  return close_on(market_today(exch, d), d, expiring);
}

TimeOfDay MarketCalendar::contract_close(const InstRef& inst, year_month_day day) {
  if (!inst.present) return market_close("NFO", day);
  return market_close(segment_of(inst.exch), day, index_expiry(inst, day));
}

std::optional<TimeOfDay> MarketCalendar::trading_ended(const InstRef& inst, const DateTime& now) {
  const DateTime local = now.astimezone(IST);
  const std::string today = local.date_str();
  int y = 0, m = 0, d = 0;
  if (!inst.present || inst.expiry.size() != 10 || inst.expiry > today ||
      std::sscanf(inst.expiry.c_str(), "%4d-%2d-%2d", &y, &m, &d) != 3)
    return std::nullopt;
  const year_month_day day{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                           std::chrono::day{static_cast<unsigned>(d)}};
  if (!day.ok()) return std::nullopt;
  const TimeOfDay close = contract_close(inst, day);
  if (inst.expiry == today && time_of(local) < close) return std::nullopt;
  return close;
}

bool MarketCalendar::in_window(const Json& w, AccountMode acct_mode, std::string_view purpose, const DateTime& now,
                               const InstRef& inst) {
  if (acct_mode == AccountMode::paper) {
    const Json* any = reader::member(w, "paper_any_time");
    if (!any || reader::counts(any)) return true;
  }
  DateTime local = now.astimezone(IST);
  if (local.weekday() >= 5) return false;
  std::string today = local.date_str();
  for (const Json& h : reader::list_at(w, "holidays"))
    if (h.is_string() && h.get_ref<const std::string&>() == today) return false;
  TimeOfDay t = time_of(local);
  year_month_day day = local.date();
  auto m = market_today(inst.present ? segment_of(inst.exch) : "NFO", day);
  if (m && !m->is_open_today) return false;
  std::string from = reader::text_or_empty(reader::member(w, "entry_from"));
  if (from.empty()) from = "09:15";
  TimeOfDay start = m ? m->open : setting_time("entry_from", from);
  // The contract's close from the timings already read (contract_close's rule).
  TimeOfDay close = close_on(m, day, inst.present && index_expiry(inst, day));

  auto cap = [&](const char* key, TimeOfDay limit) {
    const Json* v = reader::member(w, key);
    if (reader::blank(v)) return limit;
    if (!v->is_string())
      throw std::invalid_argument(fmt::format("The setting window.{} holds {}, which is not a text.", key, dumps(*v)));
    std::string text = trim(v->get_ref<const std::string&>());
    if (text.empty()) return limit;
    try {
      TimeOfDay x = parse_hm(text);
      return start <= x && x < limit ? x : limit;
    } catch (const std::invalid_argument&) {
      return limit;
    }
  };

  if (purpose == "open") {
    TimeOfDay e = setting_time("entry_from", from);
    if (!m || (m->open <= e && e <= close)) start = std::max(start, e);
    const Json* stop_v = reader::member(w, "entry_stop_min");
    std::int64_t stop_min = 15;
    if (stop_v) {
      try {
        stop_min = reader::to_int_strict(stop_v).value_or(0);
      } catch (const std::invalid_argument&) {
        throw std::invalid_argument(fmt::format("The setting window.entry_stop_min holds {}, which is not a number.",
                                                dumps(*stop_v)));
      }
      // Minutes past a day would only wrap round it (and overflow the clock's
      // count far beyond).
      if (stop_min < MINUTES_OF_DAY.least || stop_min > MINUTES_OF_DAY.most)
        throw std::invalid_argument(fmt::format(
            "The setting window.entry_stop_min holds {}, which is not a number of minutes from 0 to 1440.",
            dumps(*stop_v)));
    }
    return start <= t && t <= cap("entry_to", _minus(close, stop_min));
  }
  TimeOfDay end = cap("exit_to", close);
  return end != close ? (start <= t && t <= end) : (start <= t && t < close);
}

}  // namespace executor
