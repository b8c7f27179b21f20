#include "executor/store/settings.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <set>

#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/store/settings_kept.h"
#include "executor/store/store.h"

namespace executor {

const Json GLOBAL_DEFAULTS = Json::parse(R"({
  "executor": {"tag": ""},
  "pricing": {
    "buffer_pct_options": 2.0, "buffer_pct_futures": 0.2, "ref_band_pct": 10.0,
    "quote_max_age_s": 5, "fallback_to_alert_ref": true
  },
  "orders": {"slice_above_freeze": true, "product": "NRML"},
  "https": {"mode": "builtin", "address_type": "ip", "domain": "", "email": "", "agreed": false},
  "timing": {
    "entry_timeout_s": 10, "exit_step_s": 5, "exit_steps_pct": [2.0, 5.0], "buys_first_wait_s": 5,
    "poll_s": 1.0, "reconcile_min": 5, "sync_active_s": 1.0, "sync_idle_s": 5.0,
    "stream_from": "09:00", "stream_to": "15:45"
  },
  "window": {
    "entry_from": "09:15", "entry_stop_min": 15, "entry_to": "", "exit_to": "",
    "paper_any_time": true, "holidays": []
  },
  "freeze_qty": {
    "NIFTY": 1800, "BANKNIFTY": 900, "FINNIFTY": 1800, "MIDCPNIFTY": 2800, "NIFTYNXT50": 600,
    "SENSEX": 1000, "BANKEX": 900, "default": 0
  },
  "risk": {
    "max_lots_per_order": 0, "max_open_lots": 0, "max_entries_per_min": 20,
    "max_orders_per_day": 0, "max_errors": 5
  },
  "new_strategy": {"enabled": true, "paper_only": true, "auto_paper": true},
  "sources": {
    "zentrovia": {
      "enabled": false, "address": "", "keys": [], "operator": "", "delivery": "websocket",
      "reports": true, "problems": true, "diagnostics": true, "accept_manual": true,
      "pinned_keys": {}, "dev_keys": {}
    },
    "tradingview": {"enabled": false}
  },
  "auto_login": {
    "enabled": true, "at": "08:00", "until": "23:30", "max_tries": 6,
    "retry_min": [1, 2, 5, 10, 15, 30], "confirm_min": [15, 60], "off": [], "approve_wait_min": 20
  },
  "callback": {"default": "local"},
  "prices": {"preferred_accounts": []},
  "money_limits": {"check_s": 10},
  "machine": {"public_ip": "", "mac": ""},
  "ui": {"bind": "127.0.0.1", "port": 8770},
  "pair": {
    "role": "single", "id": "", "fence_s": 10, "release_wait_s": 120, "share_logins": true,
    "share_details": true, "my_address": "", "peer_address": ""
  },
  "updates": {
    "enabled": true, "check_every_h": 6, "apply_from": "16:00", "apply_to": "07:30", "url": ""
  },
  "cloud": {"aws_domain": "amazonaws.com", "pricing_host": "api.pricing.us-east-1.amazonaws.com"}
})");

const Json STRATEGY_DEFAULTS = Json::parse(R"({
  "mode": "auto",
  "accounts": [],
  "multiplier": 1,
  "partial": "alert",
  "product": "",
  "restart": {"missed_exit": "place", "missed_entry": "show", "late_pct": 1.0, "late_cutoff": "10:00"},
  "square_off_at": "",
  "money": {"max_loss": 0, "target": 0, "lock_trigger": 0, "lock_floor": 0, "trail_step": 0, "trail_by": 0},
  "risk": {}
})");

namespace {

// Keys that components store without a default.
const std::set<std::string, std::less<>> EXTRA_KEYS = {"timing.send_profiles",
                                                       "timing.stream_test_until", "recording", "brokers"};

std::string kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "text";
    case Json::value_t::boolean: return "yes or no";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    case Json::value_t::array: return "a list";
    case Json::value_t::object: return "a map";
    default: return "empty";
  }
}

// Whole and fractional numbers are not told apart: several money and
// percent defaults are written as whole numbers but take fractions.
bool same_kind(const Json& dflt, const Json& v) {
  if (dflt.is_number()) return v.is_number();
  return dflt.type() == v.type();
}

void check_node(const Json& defaults, const Json& patch, const std::string& prefix) {
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    const std::string path = prefix.empty() ? it.key() : prefix + "." + it.key();
    const auto d = defaults.find(it.key());
    if (d == defaults.end()) {
      if (defaults.empty() || EXTRA_KEYS.count(path)) continue;
      throw SettingsError("There is no setting \"" + path + "\".");
    }
    if (!same_kind(*d, it.value()))
      throw SettingsError("The setting \"" + path + "\" must be " + kind_name(*d) + ".");
    if (d->is_object()) check_node(*d, it.value(), path);
  }
}

}  // namespace

Json merged(const Json& defaults, const Json& override) {
  Json out = defaults;
  if (override.is_null() || (override.is_object() && override.empty())) return out;
  if (!override.is_object()) throw SettingsError("Settings overrides must be a JSON object.");
  for (auto it = override.begin(); it != override.end(); ++it) {
    auto mine = out.find(it.key());
    if (mine != out.end() && mine->is_object() && it.value().is_object())
      *mine = merged(*mine, it.value());
    else
      out[it.key()] = it.value();
  }
  return out;
}

Json parse_patch(std::string_view text) {
  Json patch;
  try {
    patch = loads(text);
  } catch (const JsonError&) {
    throw SettingsError("The settings change is not valid JSON.");
  }
  if (!patch.is_object()) throw SettingsError("The settings change must be a JSON object.");
  return patch;
}

void check_patch(const Json& patch, const Json& defaults) {
  if (!patch.is_object()) throw SettingsError("The settings change must be a JSON object.");
  check_node(defaults, patch, "");
}

Settings::Settings(Store& s) : store(s) {
  Json stored = overrides();
  if (!stored.is_object()) return;
  auto window = stored.find("window");
  if (window == stored.end() || !window->is_object()) return;
  const Json before = *window;
  auto clear_if = [&](const char* key, std::initializer_list<const char*> old_defaults) {
    auto v = window->find(key);
    if (v == window->end() || !v->is_string()) return;
    for (const char* old : old_defaults)
      if (*v == old) *v = "";
  };
  clear_if("entry_to", {"15:20"});
  clear_if("exit_to", {"15:29", "15:44"});
  if (*window != before) SettingsKept(store).keep(stored);
}

void Settings::refresh() const {
  // The version is read before the text: a write that lands between the two
  // leaves a text newer than its version, which the next read takes again,
  // never an older one kept as current.
  const std::uint64_t version = SettingsKept(store).version();
  {
    std::lock_guard guard(parsed_lock_);
    if (has_parsed_ && version == parsed_version_) return;
  }
  std::optional<std::string> row;
  try {
    row = SettingsKept(store).text();
  } catch (const DbError& e) {
    // While the disk fails its reads, the settings last read stand.
    std::lock_guard guard(parsed_lock_);
    if (!has_parsed_ || !disk_fault(e.code())) throw;
    return;
  }
  const std::string text = row ? *row : std::string();
  std::lock_guard guard(parsed_lock_);
  parsed_version_ = version;
  if (!has_parsed_ || parsed_missing_ != !row || text != parsed_text_) {
    parsed_ = row ? loads(text) : Json::object();
    parsed_text_ = text;
    parsed_missing_ = !row;
    has_parsed_ = true;
    sections_.clear();
  }
}

Json Settings::overrides() const {
  refresh();
  std::lock_guard guard(parsed_lock_);
  return parsed_;
}

Json Settings::all() const { return merged(GLOBAL_DEFAULTS, overrides()); }

Json Settings::section(const std::string& name) const { return *shared_section(name); }

std::shared_ptr<const Json> Settings::shared_section(const std::string& name) const { return section_of(name, true); }

std::shared_ptr<const Json> Settings::shared_section_or_empty(const std::string& name) const {
  return section_of(name, false);
}

std::shared_ptr<const Json> Settings::section_of(const std::string& name, bool must) const {
  // The same as all()[name], without copying the other sections: the engine
  // reads a section on every trading-window check.
  refresh();
  std::lock_guard guard(parsed_lock_);
  if (auto known = sections_.find(name); known != sections_.end()) return known->second;
  const Json& stored = parsed_;
  if (!stored.is_null() && !stored.is_object()) merged(GLOBAL_DEFAULTS, stored);  // refuses it as all() does
  const auto mine = stored.is_object() ? stored.find(name) : stored.end();
  const auto base = GLOBAL_DEFAULTS.find(name);
  const bool has_mine = stored.is_object() && mine != stored.end();
  if (base == GLOBAL_DEFAULTS.end() && !has_mine) {
    if (must) throw SettingsKeyError("There is no settings section \"" + name + "\".");
    // Not kept among the sections: shared_section still refuses the name.
    static const std::shared_ptr<const Json> none = std::make_shared<const Json>(Json::object());
    return none;
  }
  Json out;
  if (!has_mine)
    out = *base;
  else if (base == GLOBAL_DEFAULTS.end() || !base->is_object() || !mine->is_object())
    out = *mine;
  else
    out = merged(*base, *mine);
  return sections_.emplace(name, std::make_shared<const Json>(std::move(out))).first->second;
}

Json Settings::stored(Store& store) {
  Json doc = SettingsKept(store).overrides();
  return doc.is_object() ? doc : Json::object();
}

void Settings::replace(Store& store, const Json& overrides) { SettingsKept(store).keep(overrides); }

Json Settings::update(const Json& patch) {
  if (!patch.is_object()) throw SettingsError("The settings change must be a JSON object.");
  const Json stored = overrides();
  if (!stored.is_null() && !stored.is_object())
    throw SettingsError("The stored settings are not a JSON object; they were left as they are.");
  SettingsKept(store).keep(merged(stored, patch));
  return all();
}

std::optional<std::int64_t> whole_in(const Json& v, WholeRange r) {
  if (v.is_number_unsigned()) {
    const std::uint64_t n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(r.most) || static_cast<std::int64_t>(n) < r.least) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) {
    const std::int64_t n = v.get<std::int64_t>();
    if (n < r.least || n > r.most) return std::nullopt;
    return n;
  }
  if (!v.is_number_float()) return std::nullopt;
  // Compared as doubles first: only a value inside the range is converted.
  const double d = v.get<double>();
  if (!std::isfinite(d) || d != std::floor(d) || d < static_cast<double>(r.least) || d > static_cast<double>(r.most))
    return std::nullopt;
  return static_cast<std::int64_t>(d);
}

std::string whole_rule(WholeRange r) {
  return "Give a whole number from " + std::to_string(r.least) + " to " + std::to_string(r.most) + ".";
}

std::string risk_limits_problem(const Json& risk) {
  if (!risk.is_object()) return "";
  for (std::string_view key : RISK_LIMITS) {
    const auto it = risk.find(std::string(key));
    if (it == risk.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty())) continue;
    if (!whole_in(*it, RISK_LIMIT)) return std::string(key) + ": " + whole_rule(RISK_LIMIT);
  }
  return "";
}

namespace {

// The settings the interface's forms edit, each with what it must hold. A
// time of day that cannot be read, say, would be stored and then fail every
// trading-window or login check that reads it; such a value is refused here
// with a sentence for its own field.
enum class Shape { time, time_or_empty, whole, yes_no, dates, minutes, minutes_or_none, product };

struct FormSetting {
  const char* section;
  const char* key;
  Shape shape;
  // A whole number's bounds, which its readers hold.
  WholeRange range = {};
};

// Tries of a day, and hours between release checks (a year at most).
constexpr WholeRange TRIES{1, 100};
constexpr WholeRange CHECK_HOURS{1, 8760};

constexpr FormSetting FORM_SETTINGS[] = {
    {"window", "entry_from", Shape::time},
    {"window", "entry_stop_min", Shape::whole, MINUTES_OF_DAY},
    {"window", "entry_to", Shape::time_or_empty},
    {"window", "exit_to", Shape::time_or_empty},
    {"window", "paper_any_time", Shape::yes_no},
    {"window", "holidays", Shape::dates},
    {"orders", "product", Shape::product},
    {"risk", "max_lots_per_order", Shape::whole, RISK_LIMIT},
    {"risk", "max_open_lots", Shape::whole, RISK_LIMIT},
    {"risk", "max_entries_per_min", Shape::whole, RISK_LIMIT},
    {"risk", "max_orders_per_day", Shape::whole, RISK_LIMIT},
    {"risk", "max_errors", Shape::whole, RISK_LIMIT},
    {"auto_login", "enabled", Shape::yes_no},
    {"auto_login", "at", Shape::time},
    {"auto_login", "until", Shape::time},
    {"auto_login", "max_tries", Shape::whole, TRIES},
    {"auto_login", "retry_min", Shape::minutes, MINUTES_OF_DAY},
    {"auto_login", "approve_wait_min", Shape::whole, MINUTES_OF_DAY},
    {"auto_login", "confirm_min", Shape::minutes_or_none, MINUTES_OF_DAY},
    {"updates", "enabled", Shape::yes_no},
    {"updates", "check_every_h", Shape::whole, CHECK_HOURS},
    {"updates", "apply_from", Shape::time},
    {"updates", "apply_to", Shape::time},
};

bool two_digits(std::string_view s, int max) {
  if (s.size() != 2 || s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9') return false;
  return (s[0] - '0') * 10 + (s[1] - '0') <= max;
}

// "HH:MM" exactly: the update window compares its times as text.
bool time_of_day(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  return s.size() == 5 && s[2] == ':' && two_digits(s.substr(0, 2), 23) && two_digits(s.substr(3), 59);
}


bool calendar_date(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (const char c : s.substr(0, 4) + s.substr(5, 2) + s.substr(8, 2))
    if (c < '0' || c > '9') return false;
  const std::chrono::year_month_day d{std::chrono::year(std::stoi(s.substr(0, 4))),
                                      std::chrono::month(static_cast<unsigned>(std::stoi(s.substr(5, 2)))),
                                      std::chrono::day(static_cast<unsigned>(std::stoi(s.substr(8, 2))))};
  return d.ok();
}

// The sentence for a value its setting cannot take; empty when it can.
std::string value_problem(Shape shape, WholeRange range, const Json& v) {
  switch (shape) {
    case Shape::time:
      return time_of_day(v) ? "" : "Give a time of day as HH:MM, such as 09:15.";
    case Shape::time_or_empty:
      return time_of_day(v) || (v.is_string() && v.get_ref<const std::string&>().empty())
                 ? ""
                 : "Give a time of day as HH:MM, such as 15:20, or leave it empty.";
    case Shape::whole:
      return whole_in(v, range) ? "" : whole_rule(range);
    case Shape::yes_no:
      return v.is_boolean() ? "" : "Give yes or no.";
    case Shape::product:
      return v == "NRML" || v == "MIS" ? "" : "The product is NRML (carried overnight) or MIS (closed the same day).";
    case Shape::minutes:
    case Shape::minutes_or_none:
      if (v.is_array() && (!v.empty() || shape == Shape::minutes_or_none) &&
          std::all_of(v.begin(), v.end(), [&](const Json& m) { return whole_in(m, range).has_value(); }))
        return "";
      return "Give the waits as whole minutes from 0 to " + std::to_string(range.most) +
             ", separated by commas, such as 1, 2, 5.";
    case Shape::dates:
      if (!v.is_array()) return "Give the holidays as a list of dates, each as YYYY-MM-DD.";
      for (const Json& d : v)
        if (!calendar_date(d))
          return (d.is_string() ? "\"" + cut_utf8(d.get<std::string>(), 20) + "\" is not a date: give" : "Give") +
                 std::string(" each holiday as YYYY-MM-DD, such as 2027-01-26.");
      return "";
  }
  return "";
}

}  // namespace

Json form_value_problems(const Json& patch) {
  Json problems = Json::array();
  auto add = [&](Json loc, std::string msg) {
    for (const Json& p : problems)
      if (p["loc"] == loc) return;
    problems.push_back(Json{{"loc", std::move(loc)}, {"msg", std::move(msg)}});
  };
  for (const FormSetting& f : FORM_SETTINGS) {
    const Json* section = reader::member(patch, f.section);
    if (!section) continue;
    if (!section->is_object()) {
      add(Json::array({f.section}), std::string("The \"") + f.section + "\" settings must be a map of settings.");
      continue;
    }
    const Json* v = reader::member(*section, f.key);
    if (!v) continue;
    if (std::string msg = value_problem(f.shape, f.range, *v); !msg.empty())
      add(Json::array({f.section, f.key}), std::move(msg));
  }
  return problems;
}

Json window_problems(const Json& patch, const Json& saved) {
  Json problems = Json::array();
  const Json& changed = reader::object_at(patch, "window");
  if (!changed.contains("entry_from") && !changed.contains("entry_to") && !changed.contains("exit_to")) return problems;
  const Json& before = reader::object_at(saved, "window");
  auto time_at = [&](const char* key) {
    const Json* v = reader::member(changed, key);
    if (!v) v = reader::member(before, key);
    return v && v->is_string() ? trim(v->get_ref<const std::string&>()) : std::string();
  };
  std::string from = time_at("entry_from");
  if (from.empty()) from = "09:15";
  auto add = [&](const char* key, std::string msg) {
    for (const Json& p : problems)
      if (p["loc"][1] == key) return;
    problems.push_back(Json{{"loc", Json::array({"window", key})}, {"msg", std::move(msg)}});
  };
  const std::string entry_to = time_at("entry_to");
  // Both texts are HH:MM, so they compare as times.
  if (!entry_to.empty() && entry_to <= from) {
    add("entry_to", "Entries stop at " + entry_to + ", not after they start at " + from + ": give a time after " +
                        from + ", or leave it empty.");
    add("entry_from", "Entries start at " + from + ", not before they stop at " + entry_to + " (Entries until).");
  }
  const std::string exit_to = time_at("exit_to");
  if (!exit_to.empty() && exit_to <= from) {
    add("exit_to", "Exits stop at " + exit_to + ", not after entries start at " + from + ": give a time after " + from +
                       ", or leave it empty.");
    add("entry_from", "Entries start at " + from + ", not before exits stop at " + exit_to + " (Exits until).");
  }
  return problems;
}

std::optional<double> poll_seconds(const Json& value) {
  double s = 0;
  if (value.is_number()) {
    s = value.get<double>();
  } else if (value.is_string()) {
    std::string text = trim(value.get<std::string>());
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), s);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(s) || s < 0) return std::nullopt;
  return s;
}

}  // namespace executor
