#include "executor/api/settings.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "executor/brokers/kit/address.h"
#include "executor/api/routes.h"
#include "executor/api/auth.h"
#include "executor/api/local.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/core/util.h"
#include "executor/server/core.h"
#include "executor/sources/report_port.h"
#include "executor/sources/signal_source.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"

namespace executor {

using net::HttpError;
using net::HttpRequest;
using net::HttpResponse;

namespace {

constexpr const char* NOT_TEXT = "The executor tag must be text";
// Sections that only admin routes change otherwise: the pair, the server's
// address, its certificate, where updates come from, where the AWS
// requests (signed with the user's keys) go, and the brokers' addresses
// (which every account's secrets are sent to).
constexpr std::array<const char*, 6> ADMIN_SECTIONS = {"pair", "ui", "updates", "https", "cloud", "brokers"};

// White space as the tag rule counts it: Unicode's, and the four
// separator controls (file, group, record, unit) that split words too.
bool white(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) || (c >= 0x1C && c <= 0x1F); }

bool other_category(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return true;
    default:
      return false;
  }
}

std::string current_tag(Settings& settings) {
  const Json all = settings.all();
  return reader::text_or_empty(reader::member(reader::object_at(all, "executor"), "tag"));
}

// The patch with its tag cleaned; refuses what cannot be a tag.
void clean_executor(Json& patch) {
  Json* ex = patch.contains("executor") ? &patch["executor"] : nullptr;
  if (!ex || ex->is_null()) return;
  if (!ex->is_object()) throw HttpError(400, NOT_TEXT);
  const Json* tag = reader::member(*ex, "tag");
  if (tag && !tag->is_string()) throw HttpError(400, NOT_TEXT);
  std::string clean = clean_tag(tag ? tag->get_ref<const std::string&>() : "");
  if (utf8_length(clean) > EXECUTOR_TAG_MAX)
    throw HttpError(400, "Keep the executor tag to 40 characters or fewer");
  (*ex)["tag"] = std::move(clean);
}

// A null section would replace a whole section of the defaults with null;
// it means no change.
void drop_null_sections(Json& patch) {
  for (auto it = patch.begin(); it != patch.end();) {
    const Json* dflt = reader::member(GLOBAL_DEFAULTS, it.key());
    if (it->is_null() && dflt && dflt->is_object())
      it = patch.erase(it);
    else
      ++it;
  }
}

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

// Every problem of the form settings in a patch, each as {"loc": [section,
// key], "msg": sentence}, so the interface shows each beside its field.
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

// A trading window whose stop is not after its start: the entries' stop, or
// the exits' stop, at or before the entries' start. The calendar would pass
// over such a stop silently and trade until the close, so it is refused
// beside both of its fields. `patch` holds only readable values here; the
// window as it would be saved is the stored one with the patch over it, and
// it is looked at only when the patch names one of its times.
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

Route settings_get(Core& core, HttpRequest&) { co_return HttpResponse::json(core.settings->all()); }

Route settings_post(Core& core, HttpRequest& req) {
  Json patch = body_object(req, false);
  patch.erase("sources");
  if (!is_admin(core, req))
    for (const char* section : ADMIN_SECTIONS)
      if (patch.contains(section))
        throw HttpError(403, "Only an admin can change the pair, server, HTTPS, update or broker settings");
  drop_null_sections(patch);
  clean_executor(patch);
  try {
    if (const Json* section = reader::member(patch, "brokers")) brokers::kit::check_brokers_section(*section);
  } catch (const std::invalid_argument& e) {
    throw HttpError(400, e.what());
  }
  if (Json problems = form_value_problems(patch); !problems.empty()) throw HttpError(400, std::move(problems));
  if (Json problems = window_problems(patch, core.settings->all()); !problems.empty())
    throw HttpError(400, std::move(problems));
  const std::string before = current_tag(*core.settings);
  Json saved;
  // The audit row goes only with a saved change.
  core.store->transaction([&] {
    auto as = acting_user(req);
    core.store->audit("ui", "settings_saved", patch);
    saved = core.settings->update(patch);
  });
  const std::string after = reader::text_or_empty(reader::member(reader::object_at(saved, "executor"), "tag"));
  if (after != before && core.reporter && core.reporter->connected()) {
    Json frame{{"t", "report"}, {"type", "executor"}, {"at", iso(core.clock.now())}};
    const Json identity = core.signal->identity();
    for (const auto& [k, v] : identity.items()) frame[k] = v;
    auto sending = core.reporter->send(std::move(frame), "executor");
    co_await std::move(sending);
  }
  co_return HttpResponse::json(saved);
}

}  // namespace

std::string clean_tag(std::string_view tag) {
  std::string out;
  bool gap = false;
  while (!tag.empty()) {
    const Utf8Step step = decode_utf8(tag);
    tag.remove_prefix(step.size);
    const char32_t c = step.code_point;
    if (white(c)) {
      gap = !out.empty();
      continue;
    }
    if (other_category(c)) continue;
    if (gap) out += ' ';
    gap = false;
    append_utf8(out, c);
  }
  return out;
}

void add_settings_routes(Core& core, net::HttpServer& app) {
  app.route({"GET"}, "/api/settings", bound(core, settings_get));
  app.route({"POST"}, "/api/settings", bound(core, settings_post));
}

}  // namespace executor
