// Per-account read intervals, the stream window and the small operations
// that the scheduler and the streams share.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "executor/accounts/account_rows.h"
#include "executor/brokers/base.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/sync/sync.h"

namespace executor {

namespace sync {

// Numbers pass through, booleans become 1 or 0, and text is read as a number once trimmed. Null,
// lists, objects and blank text give nullopt, which leaves the choice of a substitute to the
// caller.
std::optional<double> _number(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  const std::string s{trim(v.get_ref<const std::string&>())};
  if (s.empty()) return std::nullopt;
  // strtod, not stod: a huge value reads as infinity and is clamped.
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  // strtod stops at the first character it cannot use, so the whole text must have been consumed:
  // "2.5" is taken, "2.5s" is not. It also accepts "nan" and "inf", which is why _clamp has to
  // deal with both.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return d;
}

// Infinity ends at the nearer bound. The fallback is returned as it is, without clamping, so
// callers must pass one that already lies in the range.
double _clamp(const Json& v, std::pair<double, double> lo_hi, double fallback) {
  const auto d = _number(v);
  // NaN compares false with both bounds and would slip through as is.
  if (!d || std::isnan(*d)) return fallback;
  return std::min(std::max(*d, lo_hi.first), lo_hi.second);
}

bool supports_stream(const brokers::BrokerDriver* driver) { return driver && driver->has_stream; }

}  // namespace sync

Json SyncCfg::to_json() const { return Json{{"active_s", active_s}, {"idle_s", idle_s}, {"custom", custom}}; }

namespace {

// The "sync" object of a `risk` text; empty for text that is not JSON.
Json sync_of(const Json& risk) {
  // The risk value has to be JSON held as text; an object passed directly counts as having no
  // overrides.
  if (!risk.is_string() || risk.get_ref<const std::string&>().empty()) return Json::object();
  try {
    const Json obj = loads(risk.get_ref<const std::string&>());
    if (!obj.is_object()) return Json::object();
    const Json& s = reader::object_at(obj, "sync");
    return s.is_object() ? s : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

Json section_or_empty(const Settings& settings, const std::string& name) {
  const Json s = settings.section(name);
  return s.is_object() ? s : Json::object();
}

// A time text that names its zone ("Z" or an offset after the time).
bool has_zone(std::string_view s) {
  // The search starts after the date, whose own hyphens would otherwise pass for an offset:
  // "2030-01-02T10:00" has no zone, "2030-01-02T10:00+05:30" has one.
  const auto t = s.find_first_of("Tt ");
  if (t == std::string_view::npos) return false;
  const auto rest = s.substr(t + 1);
  return rest.find_first_of("+-Zz") != std::string_view::npos;
}

std::string text_setting(const Json& section, const char* key, const char* fallback) {
  const Json* v = reader::member(section, key);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

}  // namespace

SyncCfg BookSync::defaults() const {
  const Json timing = section_or_empty(settings_, "timing");
  SyncCfg c;
  c.active_s = sync::_clamp(timing.value("sync_active_s", Json(1)), sync::ACTIVE_RANGE, 1.0);
  c.idle_s = sync::_clamp(timing.value("sync_idle_s", Json(5)), sync::IDLE_RANGE, 5.0);
  return c;
}

SyncCfg BookSync::cfg(const Json& row) const { return cfg(row, defaults()); }

SyncCfg BookSync::cfg_of(const AccountRow& row) const { return risk_cfg(Json(row.risk), defaults()); }

SyncCfg BookSync::cfg(const Json& row, const SyncCfg& base) const { return risk_cfg(row.value("risk", Json()), base); }

// The base value serves twice: when a key is absent and when its value is not a number. `custom`
// is true as soon as the "sync" object holds any key, whether or not its value was usable.
SyncCfg BookSync::risk_cfg(const Json& risk, const SyncCfg& base) {
  const Json s = sync_of(risk);
  SyncCfg c;
  c.active_s = sync::_clamp(s.value("active_s", Json(base.active_s)), sync::ACTIVE_RANGE, base.active_s);
  c.idle_s = sync::_clamp(s.value("idle_s", Json(base.idle_s)), sync::IDLE_RANGE, base.idle_s);
  c.custom = !s.empty();
  return c;
}

SyncCfg BookSync::set_cfg(const std::string& ref, const Json& active_s, const Json& idle_s) {
  auto row = accounts_.rows.get(ref);
  if (!row) throw std::out_of_range(ref);
  // Unlike sync_of, this lets a parse error through, so unreadable risk text is never overwritten.
  // Null and false count as empty, while any other non-object is refused because storing "sync"
  // would lose it.
  Json risk = !row->risk.empty() ? loads(row->risk) : Json::object();
  if (risk.is_null() || (risk.is_boolean() && !risk.get<bool>())) risk = Json::object();
  if (!risk.is_object()) throw std::invalid_argument("the account's risk settings are not a JSON object");
  Json stored = nullptr;
  // Two nulls remove the override and the account follows the defaults again. A single null stores
  // the interval now in effect: with defaults 1 and 5, setting only active_s to 2 stores 2 and 5,
  // and later changes to the idle default no longer reach this account.
  if (active_s.is_null() && idle_s.is_null()) {
    risk.erase("sync");
  } else {
    const SyncCfg current = cfg_of(*row);
    stored = Json{{"active_s", sync::_clamp(active_s.is_null() ? Json(current.active_s) : active_s,
                                            sync::ACTIVE_RANGE, 1.0)},
                  {"idle_s", sync::_clamp(idle_s.is_null() ? Json(current.idle_s) : idle_s, sync::IDLE_RANGE, 5.0)}};
    risk["sync"] = stored;
  }
  const std::string text = dumps(risk);
  accounts_.rows.set_risk(ref, text);
  store_.audit("ui", "account_sync_saved", Json{{"account_ref", ref}, {"sync", stored}});
  // cfg_of reads the row, so it needs the new text before the result is worked out.
  row->risk = text;
  return cfg_of(*row);
}

// A test end still in the future opens the window before weekday, holidays and hours are looked
// at. The time is first moved to IST, because the weekday, date and clock checks all depend on the
// zone.
bool BookSync::in_window(const std::optional<DateTime>& at) const {
  const DateTime now = (at ? *at : clock_.local_now()).astimezone(IST);
  const Json timing = section_or_empty(settings_, "timing");
  if (const Json* until = reader::member(timing, "stream_test_until"); until && until->is_string()) {
    const std::string& s = until->get_ref<const std::string&>();
    if (!s.empty() && has_zone(s)) {
      try {
        if (now < parse_ts(s)) return true;
      } catch (const std::exception&) {
        // unreadable: ignored
      }
    }
  }
  if (now.weekday() >= 5) return false;
  const Json window = section_or_empty(settings_, "window");
  if (const Json* days = reader::member(window, "holidays"); days && days->is_array())
    for (const Json& d : *days)
      if (d.is_string() && d.get_ref<const std::string&>() == now.date_str()) return false;
  const auto tod = now.time_of_day();
  char hhmm[8];
  std::snprintf(hhmm, sizeof hhmm, "%02d:%02d", static_cast<int>(tod.hours().count()),
                static_cast<int>(tod.minutes().count()));
  // Times compare as text, which follows clock order only for zero-padded HH:MM settings. The
  // start is included and the end is not: with the defaults, 15:44:59 becomes "15:44" and is
  // inside, 15:45:00 is outside.
  return text_setting(timing, "stream_from", "09:00") <= hhmm && hhmm < text_setting(timing, "stream_to", "15:45");
}

// Only the end of a running test window is reported; the daily opening and closing times give
// nullopt. The comparison is as strict as in in_window, so at the returned moment the test window
// has already ended.
std::optional<DateTime> BookSync::window_turns_at(const DateTime& now) const {
  const Json timing = section_or_empty(settings_, "timing");
  const Json* until = reader::member(timing, "stream_test_until");
  if (!until || !until->is_string() || !has_zone(until->get_ref<const std::string&>())) return std::nullopt;
  try {
    const DateTime end = parse_ts(until->get_ref<const std::string&>());
    if (now < end) return end;
  } catch (const std::exception&) {
    // unreadable: in_window ignores it too
  }
  return std::nullopt;
}

bool BookSync::live(const std::string& ref) const {
  auto st = streams_.find(ref);
  return st != streams_.end() && st->second.value("status", "") == "connected" && !_doubt.contains(ref);
}

void BookSync::nudge(const std::string& ref) { _nudged.insert(ref); }

// Returns false, with nothing changed, for an unknown or paper account or a broker without
// streams. Otherwise it only clears the old stream's state and starts no new one itself.
bool BookSync::reopen(const std::string& ref) {
  auto row = accounts_.rows.get(ref);
  if (!row || row->paper()) return false;
  if (!sync::supports_stream(driver_of(row->broker))) return false;
  if (auto t = _tasks.find(ref); t != _tasks.end()) {
    // Cancelling comes before the erase, which drops the handle needed for it.
    if (!t->second.done()) t->second.cancel();
    _tasks.erase(t);
  }
  _parked.erase(ref);
  streams_.erase(ref);
  ++shown_;
  _log(ref, "reopen", Json{{"why", "hard resync"}});
  return true;
}

// The first obstacle found is the one reported, so a disabled account reads as switched off even
// outside market hours. Empty text means none of these checks holds the stream back.
std::string BookSync::_why_off(const AccountRow& row) const {
  if (!row.enabled) return "account switched off";
  if (!session_valid(row)) return "log in to connect";
  if (!in_window()) return "connects in market hours";
  return "";
}

}  // namespace executor
