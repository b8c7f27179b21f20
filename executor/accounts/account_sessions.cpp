// How each account's broker login stands and when it ends, storing a
// finished login, and the user's logouts.
#include "executor/accounts/account_sessions.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <stdexcept>

#include "executor/accounts/live_switch.h"
#include "executor/brokers/registry.h"
#include "executor/core/json_reader.h"
#include "executor/core/signing.h"
#include "executor/core/text.h"
#include "executor/store/kv/kv.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"

namespace executor {

AccountSessions::AccountSessions(Store& store, Vault& vault, const WallClock& wall, AccountRows& rows)
    : store_(store), vault_(vault), wall_(wall), rows_(rows) {}

void AccountSessions::set_on_session_saved(SessionHook hook) { on_session_saved_ = std::move(hook); }

void AccountSessions::mark_session_ended(const std::string& ref, std::string sealed) {
  ended_[ref] = std::move(sealed);
  ++shown_;
}

namespace {
constexpr std::array<std::string_view, 4> SESSION_WORDS = {"valid", "expiring", "expired", "logged_out"};
}  // namespace

std::string_view text(SessionStatus s) { return SESSION_WORDS[static_cast<std::size_t>(s)]; }

SessionStatus status_of(const Json& session_info) {
  const std::string word = reader::text_at(session_info, "status");
  for (std::size_t i = 0; i < SESSION_WORDS.size(); ++i)
    if (SESSION_WORDS[i] == word) return static_cast<SessionStatus>(i);
  return SessionStatus::logged_out;
}

bool may_trade(SessionStatus s) { return s == SessionStatus::valid || s == SessionStatus::expiring; }

SessionStatus AccountSessions::session_status(const AccountRow& row, const std::optional<DateTime>& now) {
  return status_of(session_info(row, now));
}

AccountSessions::SessionColumns AccountSessions::columns_of(const AccountRow& row) {
  return SessionColumns{row.account_ref, row.broker, row.session, row.session_day};
}

const AccountSessions::SessionFacts& AccountSessions::session_facts(const SessionColumns& row) {
  const std::string& broker = row.broker;
  SessionFacts& f = session_facts_[row.ref];
  if (f.read && f.sealed == row.sealed && f.day == row.day && f.broker == broker) return f;
  const Json sess = vault_.open(row.sealed, "broker session");
  SessionFacts fresh;
  fresh.read = true;
  fresh.sealed = row.sealed;
  fresh.day = row.day;
  fresh.broker = broker;
  fresh.empty = sess.empty();
  if (!fresh.empty) {
    fresh.logged_in_at = sess.contains("_at") ? sess["_at"] : Json();
    std::optional<std::string> login_text;
    if (fresh.logged_in_at.is_string()) login_text = fresh.logged_in_at.get<std::string>();
    fresh.until = token_expiry(broker, sess, login_text, fresh.day);
  }
  f = std::move(fresh);
  return f;
}

Json AccountSessions::session_info(const Json& row, const std::optional<DateTime>& at) {
  const std::string ref = reader::text_at(row, "account_ref");
  const std::string broker = reader::text_at(row, "broker");
  std::optional<std::string> day;
  if (const Json* d = reader::member(row, "session_day"); d && d->is_string()) day = d->get<std::string>();
  return session_info_of(SessionColumns{ref, broker, sealed_text(row, "session"), day}, at);
}

Json AccountSessions::session_info(const AccountRow& row, const std::optional<DateTime>& at) {
  return session_info_of(columns_of(row), at);
}

Json AccountSessions::session_info_of(const SessionColumns& row, const std::optional<DateTime>& at) {
  auto status = [](const char* s, const Json& logged_in_at, const Json& valid_until, const char* note) {
    return Json{{"status", s}, {"logged_in_at", logged_in_at}, {"valid_until", valid_until}, {"note", note}};
  };
  const std::string& broker = row.broker;
  if (broker == PAPER) return status("valid", nullptr, nullptr, "paper account");
  const SessionFacts& facts = session_facts(row);
  if (facts.empty) return status("logged_out", nullptr, nullptr, "");
  const Json logged_in_at = facts.logged_in_at;
  const std::optional<std::string>& day = facts.day;
  const std::optional<std::string> until = facts.until;
  DateTime moment = at.value_or(wall_.now()).astimezone(IST);

  Json out;
  if (!until) {
    bool today = day && *day == moment.date_str();
    out = status(today ? "valid" : "expired", logged_in_at, nullptr, "validity unknown; treated as today only");
  } else {
    double left = std::chrono::duration<double>(parse_ts(*until) - moment).count();
    out = status(left <= 0 ? "expired" : left < EXPIRING_S ? "expiring" : "valid", logged_in_at, *until, "");
  }
  auto gone = ended_.find(row.ref);
  const std::optional<std::string>& session_text = row.sealed;
  if (gone != ended_.end() && session_text && !session_text->empty() && gone->second == *session_text &&
      out["status"] != "expired") {
    out["status"] = "expired";
    out["note"] = "the broker says this login has ended; log in again";
  }
  return out;
}

std::optional<DateTime> AccountSessions::session_turns_at(const AccountRow& row, const DateTime& now) {
  if (row.paper()) return std::nullopt;
  const SessionFacts& facts = session_facts(columns_of(row));
  if (facts.empty || !facts.until) return std::nullopt;
  // As session_info tells them: "valid" while at least EXPIRING_S is left,
  // "expired" from the end on.
  const DateTime until = parse_ts(*facts.until);
  const DateTime expiring = until - std::chrono::duration_cast<Micros>(std::chrono::duration<double>(EXPIRING_S));
  if (now <= expiring) return expiring;
  if (now < until) return until;
  return std::nullopt;
}

std::vector<std::string> AccountSessions::price_accounts(const std::vector<std::string>& preferred) {
  if (!live_allowed()) return {};
  // The choice and the session's state need neither large text: a whole
  // row carries the profile's stored replies too.
  const std::vector<AccountRow> rows = rows_.rows({.enabled_only = true, .with_roles = false, .without_texts = true});
  std::map<std::string, const AccountRow*> by_ref;
  for (const AccountRow& r : rows) by_ref.emplace(r.account_ref, &r);

  std::vector<std::string> order;
  for (const std::string& ref : preferred)
    if (by_ref.contains(ref)) order.push_back(ref);
  for (const AccountRow& r : rows)
    if (std::find(preferred.begin(), preferred.end(), r.account_ref) == preferred.end()) order.push_back(r.account_ref);

  std::vector<std::string> out;
  for (const std::string& ref : order) {
    const AccountRow& r = *by_ref[ref];
    if (r.paper()) continue;
    if (may_trade(r)) out.push_back(ref);
  }
  return out;
}

void AccountSessions::session_saved(const std::string& ref) {
  if (!on_session_saved_) return;
  try {
    on_session_saved_(ref);
  } catch (const std::exception&) {
    // The hook's followers (peer sync, engine) report their own failures.
  }
}

void AccountSessions::save_session(const std::string& ref, Json session, const std::string& who) {
  session["_at"] = iso(wall_.now());
  rows_.store_session(ref, vault_.seal(session), wall_.today());
  session_saved(ref);
  forget_logout(ref);
  const std::optional<std::string> broker = rows_.broker_of(ref);
  store_.audit(who, "broker_login", Json{{"account_ref", ref}, {"broker", broker ? Json(*broker) : Json()}});
}

std::optional<std::string> AccountSessions::logged_out_at(const std::string& ref) {
  const std::uint64_t kv = store_.version("kv");
  if (logged_out_.kv != kv) logged_out_ = LoggedOut{kv, {}};
  if (const auto kept = logged_out_.at.find(ref); kept != logged_out_.at.end()) return kept->second;
  Json at = store_.kv().get(std::string(LOGOUT_KEY) + ref);
  std::optional<std::string> out;
  if (!at.is_null()) out = reader::text(at);
  logged_out_.at.emplace(ref, out);
  return out;
}

void AccountSessions::forget_logout(const std::string& ref) { store_.kv().erase(std::string(LOGOUT_KEY) + ref); }

void AccountSessions::logout(const std::string& ref, const std::string& who) {
  const std::optional<std::string> broker = rows_.broker_of(ref);
  if (!broker) throw std::out_of_range("account " + ref + " not found");
  if (*broker == PAPER) throw std::invalid_argument("A practice account has no broker login.");
  store_.kv().put(std::string(LOGOUT_KEY) + ref, iso(wall_.now()));
  rows_.write_columns(ref, {{"session", nullptr}}, false);
  ended_.erase(ref);
  ++shown_;
  store_.audit(who, "broker_logout", Json{{"account_ref", ref}, {"broker", *broker}});
}

// ---------------------------------------------------------------- session expiry

std::optional<std::int64_t> _jwt_exp(std::string_view tok) {
  try {
    auto first = tok.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    auto second = tok.find('.', first + 1);
    std::string_view part =
        tok.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
    Json claims = loads(b64u_dec(part));
    if (!claims.is_object() || !claims.contains("exp")) return std::nullopt;
    const Json& exp = claims["exp"];
    if (exp.is_number_integer()) return exp.get<std::int64_t>();
    if (exp.is_number_float()) {
      double d = exp.get<double>();
      if (!std::isfinite(d)) return std::nullopt;
      return static_cast<std::int64_t>(std::trunc(d));
    }
    if (exp.is_string()) {
      std::string t = trim(exp.get<std::string>());
      std::size_t start = !t.empty() && (t[0] == '-' || t[0] == '+') ? 1 : 0;
      if (t.size() <= start || !std::all_of(t.begin() + static_cast<long>(start), t.end(), ::isdigit))
        return std::nullopt;
      return std::stoll(t);
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

namespace {
// "YYYY-MM-DDTHH:MM:SS+05:30": India time to the whole second.
std::string ist_seconds(const DateTime& t) { return iso(t).substr(0, 19) + "+05:30"; }

std::string first_text(const Json& sess, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (std::string v = reader::text_at(sess, k); !v.empty()) return v;
  return "";
}
}  // namespace

std::optional<std::string> token_expiry(std::string_view broker, const Json& sess,
                                        const std::optional<std::string>& logged_in_at,
                                        const std::optional<std::string>& session_day) {
  std::string tok = first_text(sess, {"access_token", "jwt"});
  if (std::count(tok.begin(), tok.end(), '.') == 2)
    if (auto exp = _jwt_exp(tok); exp && *exp != 0) return ist_seconds(DateTime::from_timestamp(double(*exp)));

  // A stated end without an offset is India time, like every time text here.
  if (std::string v = first_text(sess, {"token_validity", "expires_at"}); !v.empty()) {
    try {
      return ist_seconds(parse_ts(v).astimezone(IST));
    } catch (const std::invalid_argument&) {
    }
  }

  const brokers::BrokerDriver* d = brokers::DRIVERS.find(broker);
  const std::optional<brokers::DailyReset> reset = d ? d->daily_reset : std::nullopt;
  bool has_login = logged_in_at && !logged_in_at->empty();
  bool has_day = session_day && !session_day->empty();
  if (!reset || (!has_login && !has_day)) return std::nullopt;
  DateTime base = parse_ts(has_login ? *logged_in_at : *session_day + "T00:00:00+05:30").astimezone(IST);
  auto ymd = base.date();
  DateTime next = DateTime::from_local(int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())),
                                       reset->hour, reset->minute);
  if (next <= base) next = next + std::chrono::hours(24);
  return ist_seconds(next);
}

}  // namespace executor
