// The accounts frame: every reported account with its session, funds, role
// and order feed, the accounts removed lately, and the funds refresh.
#include "executor/accounts/account_sessions.h"
#include "executor/accounts/account_health.h"
#include "executor/accounts/account_roles.h"
#include "executor/accounts/account_rows.h"
#include "executor/accounts/profiles.h"
#include "executor/accounts/reads.h"
#include "executor/accounts/live_switch.h"
#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/core/text.h"
#include "executor/engine/engine.h"
#include "executor/reports/reporter.h"
#include "executor/store/journals.h"
#include "executor/store/store.h"
#include "executor/sync/sync.h"

namespace executor::reports {

namespace {

// Builds the reports about accounts from the rows, session, health record, profile and roles of
// each. account_entry makes the basic entry and add_funds fills in funds from the health record,
// so accounts_frame lets a funds read finish before calling it. One account's failure is logged
// and leaves the others in the frame, but cancellation is always rethrown. accounts_shape reduces
// a frame to what is worth comparing, and funds_refresh stores that shape once its frame has been
// sent.
std::string session_word(const Json& session) {
  if (may_trade(status_of(session))) return "valid";
  // Only a session that may not trade gets this far. A status other than the two below, a missing
  // one included, is reported as "error".
  const std::string status = reader::text_at(session, "status");
  if (status == "expired") return "expired";
  if (status == "logged_out") return "login_needed";
  return "error";
}

// Every entry carries the time it was built, so without these removals no two frames would compare
// equal. The loop works on copies and leaves the frame whole; the frame's own time and its removed
// list take no part.
Json shape_of(const Json& frame) {
  Json entries = Json::array();
  for (Json e : reader::list_at(frame, "accounts")) {
    e.erase("updated_at");
    e.erase("funds_at");
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace

// The one selection of accounts that the frames and deltas share, oldest first. Roles are not
// loaded here because account_entry asks for the role itself.
std::vector<AccountRow> Reporter::account_rows() {
  return accounts.rows.rows(
      {.enabled_only = true, .settled_only = true, .order = AccountFilter::Order::created, .with_roles = false});
}

std::string Reporter::effective_mode(const AccountRow& r) { return r.paper() ? "paper" : "live"; }

// An account whose session cannot be told (its adapter is not loaded, its
// stored session does not open) is reported with the status "error" rather
// than costing the other accounts their reports.
Json Reporter::session_of(const AccountRow& r) {
  try {
    return accounts.sessions.session_info(r);
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    LOG_WARN(log::get("executor.reports"), "reports: {}: {}", r.account_ref, e.what());
    return object_of("status", "error");
  }
}

bool Reporter::_session_ok(const AccountRow& r) { return may_trade(status_of(session_of(r))); }

// False for a paper account, so accounts_frame tests for paper separately before it reads funds.
// The session is looked up last, only when mode and permission already allow the read.
bool Reporter::_reads_broker(const AccountRow& r) {
  return effective_mode(r) == "live" && live_allowed() && _session_ok(r);
}

// Tells the receiver which accounts are gone for good, from the audit rows of the last days. A
// days value of 7 reaches back 168 hours.
Json Reporter::removed_accounts(const std::set<std::string>& listed, int days) {
  const DateTime since = parse_ts(_now()) - std::chrono::hours(24 * days);
  // Holds the refs still in the store besides the listed ones, so an account left out of the
  // frame, or added again after its deletion, is not called removed.
  std::set<std::string> known = listed;
  for (std::string& ref : accounts.rows.refs()) known.insert(std::move(ref));
  std::set<std::string> given;
  Json out = Json::array();
  for (const AuditRow& row : audit_since(store, {"account_merged", "account_deleted"}, iso(since))) {
    const bool merged = row.what == "account_merged";
    const Json detail = stored_map(row.detail ? Json(*row.detail) : Json(nullptr), "audit detail");
    // The two audit kinds name the vanished account differently: a merge under "from", a deletion
    // under "account_ref".
    const std::string ref = reader::text_at(detail, merged ? "from" : "account_ref");
    // An account with several rows is reported once, from the first row that audit_since yields.
    if (ref.empty() || known.contains(ref) || !given.insert(ref).second) continue;
    Json entry = object_of("account_ref", ref, "why", merged ? "merged" : "deleted", "at", row.ts);
    const std::string into = merged ? reader::text_at(detail, "into") : "";
    if (!into.empty()) entry["into"] = into;
    out.push_back(std::move(entry));
  }
  return out;
}

// Members without a value are left out rather than sent empty, so a reader has to expect
// client_code, client_name and the session times to be absent.
Json Reporter::account_entry(const AccountRow& row, bool manual) {
  const std::string& ref = row.account_ref;
  const std::string& broker = row.broker;
  const Json s = session_of(row);
  const Json profile = stored_map(Json(row.profile), "broker profile");
  Json session = object_of("status", session_word(s));
  for (const char* key : {"valid_until", "logged_in_at"})
    if (!reader::blank(reader::member(s, key))) session[key] = s[key];
  const std::string note = reader::text_at(s, "note");
  // The note is passed on for real brokers only.
  if (!note.empty() && broker != "paper") session["text"] = note;
  Json entry =
      object_of("account_ref", ref, "broker", broker, "label", row.label, "mode", effective_mode(row), "session",
                std::move(session), "zentrovia_manual", manual, "role", accounts.roles.role(ref), "updated_at", _now());
  if (broker != "paper") {
    std::string code = row.client_code;
    // The code on the row wins; the one in the stored broker profile only fills a gap.
    if (code.empty()) code = reader::text_at(profile, "client_code");
    if (!code.empty()) entry["client_code"] = code;
    const std::string name = reader::text_at(profile, "name");
    if (!name.empty()) entry["client_name"] = nice_name(name);
  }
  return entry;
}

// Reads no broker: it copies what the last funds read left in the health record, so it serves a
// frame built without fresh reads too.
void Reporter::add_funds(Json& entry, const std::string& ref) {
  const Json health = accounts.health.health_of(ref);
  const Json& cached = reader::object_at(health, "funds");
  Json funds = Json::object();
  for (const char* key : {"available", "used", "total"}) {
    Json m = _money(reader::member_or_null(cached, key));
    // A missing amount is dropped and not sent as zero, and with no amount left the whole funds
    // member is omitted.
    if (!m.is_null()) funds[key] = std::move(m);
  }
  if (!funds.empty()) entry["funds"] = std::move(funds);
  // The time kept with the funds, not the time of this frame, so old figures can be recognised as
  // old.
  const std::string funds_at = reader::text_at(health, "funds_at");
  if (!funds_at.empty()) entry["funds_at"] = funds_at;
  const Json& std_list = reader::member_or_null(reader::object_at(health, "funds_detail"), "std");
  if (std_list.is_array() && !std_list.empty()) entry["funds_std"] = std_list;
  const std::string error = reader::text_at(health, "error");
  // Added independently of the amounts, so an entry may carry earlier funds together with the
  // error of a later read.
  if (!error.empty()) entry["funds_error"] = cut_utf8(error, ERROR_TEXT_MAX);
}

// One frame for each reported account that has a kept profile; paper accounts and those with
// nothing kept are passed over.
Json Reporter::profile_frames() {
  Json out = Json::array();
  for (const AccountRow& row : account_rows()) {
    const std::string& ref = row.account_ref;
    const std::string& broker = row.broker;
    if (broker == "paper") continue;
    const Json kept = accounts.profiles.raw(ref);
    if (!kept.is_object()) continue;
    const std::string source = reader::text_at(kept, "source");
    Json frame = object_of("t", "report", "type", "profile", "at", _now(), "account_ref", ref, "broker", broker,
                           "profile_at", reader::member_or_null(kept, "at"), "source",
                           source.empty() ? "profile" : source);
    // The holder's code and name as the accounts frame tells them.
    Json entry = account_entry(row, true);
    for (const char* key : {"client_code", "client_name"})
      if (entry.contains(key)) frame[key] = entry[key];
    const Json& replies = reader::member_or_null(kept, "replies");
    // Always a list, empty when the kept record has no list of replies.
    frame["raw"] = replies.is_array() ? replies : Json::array();
    out.push_back(std::move(frame));
  }
  return out;
}

boost::asio::awaitable<Json> Reporter::accounts_frame(bool with_funds) {
  const Json c = cfg();
  const Json* accept = reader::member(c, "accept_manual");
  // A missing or null setting means manual orders are accepted; only a value that is present can
  // turn them off.
  const bool manual = !accept || accept->is_null() || reader::counts(accept);
  Json entries = Json::array();
  std::set<std::string> listed;
  for (const AccountRow& row : account_rows()) {
    const std::string ref = row.account_ref;
    listed.insert(ref);
    Json entry = account_entry(row, manual);
    // Paper accounts are read at any time, others only when _reads_broker allows it. Skipped
    // accounts still get the figures from their health record below.
    if (with_funds && (row.paper() || _reads_broker(row))) {
      // The read leaves its outcome, good or failed, in the health record;
      // what it raises besides (no adapter for the broker) is this
      // account's alone.
      try {
        auto reading = accounts.reads.funds(ref);
        co_await std::move(reading);
      } catch (const std::exception& e) {
        if (net::is_cancellation(e)) throw;
        LOG_WARN(log::get("executor.reports"), "reports: {}: {}", ref, e.what());
      }
    }
    add_funds(entry, ref);
    if (sync_) {
      try {
        std::optional<Json> feed = sync_->feed(ref);
        // Without a known feed the entry simply has no feed member, and a failure here costs no
        // more than that.
        if (feed && !feed->is_null() && !feed->empty()) entry["feed"] = std::move(*feed);
      } catch (const std::exception& e) {
        if (net::is_cancellation(e)) throw;
        log::get("executor.reports")->info("feed {}: {}", ref, e.what());
      }
    }
    entries.push_back(std::move(entry));
  }
  // Has to follow the loop, which fills listed.
  Json removed = removed_accounts(listed);
  co_return object_of("t", "report", "type", "accounts", "at", _now(), "snapshot", true, "accounts",
                      std::move(entries), "removed", std::move(removed));
}

// Sends two frames: first the accounts with the funds already on record, then the outcome under
// its refresh id. The second goes out even if the first was not sent.
boost::asio::awaitable<void> Reporter::funds_refresh(std::string refresh_id, Json result) {
  if (!enabled() || !connected()) co_return;
  auto building = accounts_frame(false);
  Json frame = co_await std::move(building);
  // The shape and the row count are taken now because the frame is moved into send below.
  std::string shape = accounts_shape(frame);
  const auto rows = static_cast<std::int64_t>(frame["accounts"].size());
  auto sending = send(std::move(frame), "", rows);
  // Kept only after a successful send; otherwise the periodic cycle would take a frame that never
  // left for the last one reported.
  if (co_await std::move(sending)) keep("accounts_shape", std::move(shape));
  const auto items = static_cast<std::int64_t>(result.is_object() ? result.size() : 0);
  Json refresh = object_of("t", "report", "type", "funds_refresh", "refresh_id", refresh_id, "at", _now(), "accounts",
                           std::move(result));
  auto telling = send(std::move(refresh), "funds_refresh:" + refresh_id, items);
  co_await std::move(telling);
}

// The shape the periodic cycle compares: the entries without their times.
std::string accounts_shape(const Json& frame) { return _sig(shape_of(frame)); }

}  // namespace executor::reports
