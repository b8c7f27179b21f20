/*
 * Answers the local control routes and a few signed-in ones, turning the state of accounts,
 * strategies, recorder, updater and cloud into JSON. The handlers named `local_` call `_local`
 * before anything else, so a refused request reads no body and changes nothing; the others leave
 * access control to how their routes are registered. Request bodies go through `body_object` and
 * then small field parsers that throw `HttpError` on bad input, ahead of the change they guard.
 * `local_quit` is the exception and tolerates a body it can't parse. The handlers keep no state of
 * their own: they read and change what `Core` holds.
 */
#include "executor/accounts/account_sessions.h"
#include "executor/accounts/profiles.h"
#include "executor/api/local.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "executor/accounts/account_rows.h"
#include "executor/accounts/recorder.h"
#include "executor/api/auth.h"
#include "executor/api/routes.h"
#include "executor/api/dashboard.h"
#include "executor/core/signing.h"
#include "executor/cloud/cloud.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/core/util.h"
#include "executor/core/version.h"
#include "executor/engine/engine.h"
#include "executor/pair/pair.h"
#include "executor/autologin/autologin.h"
#include "executor/server/core.h"
#include "executor/server/instance.h"
#include "executor/updates/updater.h"
#include "executor/sources/signal_source.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/sync/sync.h"

namespace executor {

using net::HttpError;
using net::HttpRequest;
using net::HttpResponse;
using reader::member_or_null;
using reader::counts;

namespace {

// Caps only the list of names in `local_status`; the ready and total counts go on past it.
constexpr size_t NEED_LOGIN_MAX = 5;
constexpr size_t TEXT_MAX = 160;
constexpr size_t PROFILE_ERROR_MAX = 200;

// The text form cut to `max` characters; missing, null and empty give "".
std::string short_text(const Json* v, size_t max) { return cut_utf8(reader::text_or_empty(v), max); }

// True only for a text that both names a time zone and parses. `parse_ts` reports a bad time by
// throwing `std::invalid_argument`, which becomes false here; an exception of another type would
// reach the caller.
bool valid_until(const Json& until) {
  if (!until.is_string() || !has_time_zone(until.get<std::string>())) return false;
  try {
    parse_ts(until.get<std::string>());
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

}  // namespace

// Both tests must pass: a client address listed in `LOOPBACK` and the right token. Either failure
// gives the same 403, so the reply doesn't tell which one it was. It refuses by throwing, so a
// handler has to call it before any side effect.
void _local(const Core& core, const HttpRequest& req) {
  const bool loopback = std::find(LOOPBACK.begin(), LOOPBACK.end(), req.client) != LOOPBACK.end();
  const std::string sent = req.header("X-Local-Token").value_or("");
  // The empty-token test matters because a missing header reads as "": without it, an unset
  // `local_token` would match a request that sent no token.
  if (!loopback || core.local_token.empty() || !equal_ct(sent, core.local_token))
    throw HttpError(403, "not allowed");
}

// With `optional`, an empty body stands for {}. Otherwise a parse failure leaves `body` null,
// which then fails the same object test as a list or a number, so both cases end in one 400.
Json body_object(const HttpRequest& req, bool optional) {
  if (optional && req.body.empty()) return Json::object();
  Json body;
  try {
    body = loads(req.body);
  } catch (const JsonError&) {
  }
  if (!body.is_object()) throw HttpError(400, "The request body must be a JSON object");
  return body;
}

Route local_cloud_open(Core& core, HttpRequest& req) {
  _local(core, req);
  try {
    // Getting the address can fail with `CloudError`; its message is passed on to the caller as a
    // 409.
    co_return HttpResponse::json(Json{{"url", core.cloud().sign_in_url()}});
  } catch (const cloud::CloudError& e) {
    throw HttpError(409, e.what());
  }
}

Route local_status(Core& core, HttpRequest& req) {
  _local(core, req);
  int ready = 0, total = 0;
  Json need_login = Json::array();
  for (const Json& row : _accounts(core)) {
    // Disabled and draft accounts are in neither count, so `total` is the number of enabled,
    // finished accounts.
    if (!counts(reader::member(row, "enabled")) || counts(reader::member(row, "draft"))) continue;
    ++total;
    const bool logged_in = counts(reader::member(row, "logged_in"));
    if (logged_in) ++ready;
    // Paper accounts count in `total` but are never listed as needing a login. With seven counted
    // accounts, none logged in and one of them paper, the reply has ready 0, total 7 and five
    // names out of the six that qualify.
    if (!logged_in && !AccountRow::of(row).paper() &&
        need_login.size() < NEED_LOGIN_MAX) {
      const Json* label = reader::member(row, "label");
      need_login.push_back(reader::blank(label) ? row.at("account_ref") : *label);
    }
  }
  std::string last_alert;
  int strategies_on = 0;
  for (const Json& row : _strategies(core)) {
    const Json* alert = reader::member(row, "last_alert");
    // This compares text, so the greatest string wins. That is the latest alert only while the
    // stamps share one format and offset.
    last_alert = std::max(last_alert, alert ? reader::text_or_empty(reader::member(*alert, "received_at")) : "");
    const Json* added = reader::member(row, "added");
    // Absent, null and the number 1 count as added; 0 or a text does not.
    const bool added_on = !added || added->is_null() || (added->is_number() && added->get<double>() == 1);
    if (counts(reader::member(row, "enabled")) && added_on && reader::text_or_empty(reader::member(row, "id")) != "manual")
      ++strategies_on;
  }
  const Json signal = core.signal().status();
  // `pair` is const, so [] can't insert a missing key: `status()` has to supply `paired`, `active`
  // and `role`.
  const Json pair = core.pair().status();
  const bool cloud_ready = reader::text_at(core.cloud().state(), "status") == "ready";
  co_return HttpResponse::json(Json{{"app", APP_NAME},
                                    {"version", VERSION},
                                    {"signal",
                                     {{"enabled", counts(reader::member(signal, "enabled"))},
                                      {"state", member_or_null(signal, "state")},
                                      {"error", member_or_null(signal, "error")}}},
                                    {"pair",
                                     {{"paired", pair["paired"]}, {"active", pair["active"]}, {"role", pair["role"]}}},
                                    {"accounts", {{"ready", ready}, {"total", total}, {"need_login", need_login}}},
                                    {"strategies_on", strategies_on},
                                    {"last_alert", last_alert.empty() ? Json() : Json(last_alert)},
                                    {"kill_all", core.engine().decider().kill_all()},
                                    {"cloud", cloud_ready}});
}

Route local_accounts(Core& core, HttpRequest& req) {
  _local(core, req);
  Json out = Json::array();
  for (const Json& row : _accounts(core)) {
    // Only drafts are left out. Disabled accounts are listed with their `enabled` value, so this
    // list can be longer than the total in `local_status`.
    if (counts(reader::member(row, "draft"))) continue;
    const Json& health = reader::object_at(row, "health");
    const Json& funds = reader::object_at(health, "funds");
    const Json& sync = reader::object_at(row, "sync");
    out.push_back(Json{{"account_ref", row.at("account_ref")},
                       {"broker", member_or_null(row, "broker")},
                       {"label", member_or_null(row, "label")},
                       {"client_code", member_or_null(row, "client_code")},
                       {"enabled", member_or_null(row, "enabled")},
                       {"logged_in", member_or_null(row, "logged_in")},
                       {"available", member_or_null(funds, "available")},
                       {"used", member_or_null(funds, "used")},
                       {"funds_at", member_or_null(health, "funds_at")},
                       {"funds_error", short_text(reader::member(health, "error"), TEXT_MAX)},
                       {"feed", member_or_null(sync, "status")},
                       {"feed_reason", short_text(reader::member(sync, "reason"), TEXT_MAX)}});
  }
  co_return HttpResponse::json(out);
}

namespace {

// The body's `refs`: none when absent, null or empty; a list of texts
// otherwise, or the request is refused before anything is attempted.
std::vector<std::string> refs_of(const Json& body) {
  const Json* refs = reader::member(body, "refs");
  std::vector<std::string> out;
  if (!refs || refs->is_null()) return out;
  if (!refs->is_array()) throw HttpError(400, "refs must be a list of account references");
  // Order and duplicates are kept as sent. One item that isn't a text refuses the whole list.
  for (const Json& r : *refs) {
    if (!r.is_string()) throw HttpError(400, "refs must be a list of account references");
    out.push_back(r.get<std::string>());
  }
  return out;
}

}  // namespace

Route local_auto_login_now(Core& core, HttpRequest& req) {
  _local(core, req);
  const Json body = body_object(req, true);
  // `refs_of` may throw while the arguments are evaluated, in which case no run is started.
  auto run = core.autologin().run_now("local", refs_of(body), counts(reader::member(body, "force")));
  co_return HttpResponse::json(co_await std::move(run));
}

Route auto_login_now(Core& core, HttpRequest& req) {
  // Passes neither refs nor force, so the defaults of `run_now` apply.
  auto run = core.autologin().run_now("ui:" + request_user(req));
  co_return HttpResponse::json(co_await std::move(run));
}

Route local_profiles_refresh(Core& core, HttpRequest& req) {
  _local(core, req);
  const Json body = body_object(req, true);
  // Presence is what counts: a body without `send` leaves the setting alone, while an explicit
  // null still writes and audits one.
  if (body.contains("send")) {
    const bool send = counts(body["send"]);
    core.settings().update(Json{{"timing", {{"send_profiles", send}}}});
    core.store().audit("local", "send_profiles", Json{{"send", send}});
  }
  // Read back after the possible update, so the reply shows the stored setting. It shares one
  // object with the entries keyed by account reference.
  Json out{{"_send", counts(reader::member(core.settings().section("timing"), "send_profiles"))}};
  const auto rows = core.account_rows().rows(
      {.enabled_only = true, .brokers_only = true, .order = AccountFilter::Order::created, .with_roles = false});
  for (const AccountRow& row : rows) {
    // Accounts that may not trade are skipped and have no entry in the reply. The rest are
    // refreshed one at a time, each awaited before the next begins.
    if (!core.account_sessions().may_trade(row)) continue;
    const std::string ref = row.account_ref;
    const Json profile = co_await core.profiles().refresh(ref);
    // Read after the refresh has finished, so that its replies can be included. `bytes` below is
    // the size of those replies serialised again, not a count of what came over the network.
    const Json raw = core.profiles().raw(ref);
    const Json replies = reader::list_at(raw, "replies");
    const Json* error = reader::member(profile, "error");
    out[ref] = Json{{"broker", row.broker},
                    {"ok", reader::blank(error)},
                    {"error", short_text(error, PROFILE_ERROR_MAX)},
                    {"raw_at", member_or_null(raw, "at")},
                    {"calls", replies.size()},
                    {"bytes", dumps(replies).size()}};
  }
  co_return HttpResponse::json(out);
}

Route local_stream_test(Core& core, HttpRequest& req) {
  _local(core, req);
  const Json body = body_object(req, false);
  const Json until = member_or_null(body, "until");
  // A blank `until` skips the check and is stored as it came, or as null when absent.
  if (!reader::blank(until) && !valid_until(until))
    throw HttpError(400, "until needs an ISO time with a time zone");
  core.settings().update(Json{{"timing", {{"stream_test_until", until}}}});
  core.store().audit("local", "stream_test", Json{{"until", until}});
  co_return HttpResponse::json(Json{{"until", until}});
}

namespace {

// The body's "hours": absent, null and "" are 0; a number, or a text that is
// one whole, is taken; anything else is refused.
double hours_of(const Json& body) {
  const Json v = member_or_null(body, "hours");
  double hours = 0;
  if (v.is_number() && !v.is_boolean()) {
    hours = v.get<double>();
  } else if (v.is_string()) {
    const std::string text = trim(v.get<std::string>());
    if (!text.empty()) {
      std::size_t used = 0;
      try {
        // `std::stod` stops at the first character it can't use, so `used` shows whether the whole
        // text was a number: "1.5" uses 3 of 3 and passes, "2h" uses 1 of 2 and is refused.
        hours = std::stod(text, &used);
      } catch (const std::exception&) {
        // The text isn't empty here, so 0 can't equal its size and the test below refuses it.
        used = 0;
      }
      if (used != text.size()) throw HttpError(400, "hours must be a number");
    }
  } else if (!v.is_null()) {
    throw HttpError(400, "hours must be a number");
  }
  // `std::stod` accepts "nan" and "inf", so this test has to follow the parsing. Negative hours
  // pass; the range is left to the callers.
  if (!std::isfinite(hours)) throw HttpError(400, "hours must be a number");
  return hours;
}

// Checks the type only; whether the text is a usable time is not decided here.
std::string text_or_empty(const Json& body, const char* key) {
  const Json v = member_or_null(body, key);
  if (v.is_null()) return {};
  if (!v.is_string()) throw HttpError(400, std::string(key) + " must be an ISO time text");
  return v.get<std::string>();
}

}  // namespace

Route local_recording(Core& core, HttpRequest& req) {
  _local(core, req);
  co_return HttpResponse::json(core.recorder().status());
}

Route local_recording_set(Core& core, HttpRequest& req) {
  _local(core, req);
  const Json body = body_object(req, false);
  const double hours = hours_of(body);
  const std::string start = text_or_empty(body, "from"), until = text_or_empty(body, "until");
  try {
    // The recorder refuses a bad combination by throwing `std::invalid_argument`, answered as a
    // 400. No upper limit on hours is applied in this handler, unlike in `recording_set`.
    co_return HttpResponse::json(core.recorder().set(hours, start, until));
  } catch (const std::invalid_argument& e) {
    throw HttpError(400, e.what());
  }
}

Route recording_status(Core& core, HttpRequest&) { co_return HttpResponse::json(core.recorder().status()); }

Route recording_set(Core& core, HttpRequest& req) {
  const Json body = body_object(req, false);
  const double hours = hours_of(body);
  // Both ends are allowed, so 0 passes, and so does a body of {}, which `hours_of` reads as 0.
  if (!(hours >= 0 && hours <= MAX_SESSION_RECORDING_HOURS))
    throw HttpError(400, "Recording runs for at most 24 hours at a time");
  // Kept in a local so that it lives through the `set` call below.
  auto as = acting_user(req);
  // Only the hours are passed on; `from` and `until` in the body have no effect on this route.
  co_return HttpResponse::json(core.recorder().set(hours));
}

Route local_restart(Core& core, HttpRequest& req) {
  _local(core, req);
  // Audited before the stop is asked for, so the entry doesn't depend on how far the shutdown
  // gets.
  core.store().audit("tray", "restart");
  core.updater().stop_with(RESTART_CODE, "restart asked for through the local control API");
  co_return HttpResponse::json(Json{{"ok", true}});
}

Route local_quit(Core& core, HttpRequest& req) {
  _local(core, req);
  core.store().audit("tray", "quit");
  // A starting copy that found this one on its data folder says so; the
  // body is only read for that, so any other body still quits.
  Json body;
  try {
    body = loads(req.body.empty() ? "{}" : req.body);
  } catch (const JsonError&) {
  }
  // An unparsable body stays null and counts as no match. The match only selects the reason text
  // below; the quit is requested either way.
  const bool other_copy = reader::text_or_empty(reader::member(body, "reason")) == instance::QUIT_FOR_ANOTHER_COPY;
  core.updater().request_quit(other_copy ? "another copy started on this data folder and asked it to quit"
                                        : "quit from the local control API (tray)");
  co_return HttpResponse::json(Json{{"ok", true}});
}

}  // namespace executor
