// The account book's rows: the registry of rows and roles, the driver
// account a broker call gets, how a session stands and when it ends, storing
// a finished session and user logouts, and the funds health of each account.
#include "executor/accounts/account_book.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <set>

#include "executor/accounts/live_switch.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/brokers/registry.h"
#include "executor/core/signing.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"
#include "executor/store/sql/sql.h"

namespace executor {


std::optional<std::string> sealed_text(const Json& row, const char* column) {
  if (!row.is_object() || !row.contains(column) || !row[column].is_string()) return std::nullopt;
  return row[column].get<std::string>();
}

namespace {

std::string text_or_empty(const Json& row, const char* key) {
  return reader::text_or_empty(reader::member(row, key));
}

// The value under `key` of a map, or an empty map when missing, empty or no map.
Json map_at(const Json& obj, const char* key) {
  const Json* v = reader::member(obj, key);
  return v && v->is_object() ? *v : Json::object();
}
}  // namespace

AccountBook::AccountBook(Store& store, Vault& vault, const WallClock& wall)
    : store_(store), vault_(vault), wall_(wall) {}

void AccountBook::set_detected(Json identity) {
  detected_ = std::move(identity);
  ++detected_changes_;
}

void AccountBook::set_on_session_saved(SessionHook hook) { on_session_saved_ = std::move(hook); }

void AccountBook::mark_session_ended(const std::string& ref, std::string sealed) {
  ended_[ref] = std::move(sealed);
  ++shown_;
}

// ---------------------------------------------------------------- rows

std::optional<AccountRow> AccountBook::get(const std::string& ref) {
  std::optional<Json> row = get_row(ref);
  if (!row) return std::nullopt;
  return AccountRow::of(*row);
}

std::optional<Json> AccountBook::get_row(const std::string& ref) {
  return store_.sql().one("SELECT * FROM accounts WHERE account_ref=?", {ref});
}

namespace {

// The WHERE and ORDER BY clauses of a filter, its arguments appended to `args`.
std::string clauses(const AccountFilter& f, Args& args) {
  std::vector<std::string> conds;
  if (f.enabled_only) conds.emplace_back("enabled=1");
  if (f.brokers_only) conds.emplace_back("broker<>'paper'");
  if (f.settled_only) conds.emplace_back("COALESCE(draft,0)=0");
  if (f.live_only) conds.emplace_back("mode='live'");
  if (f.broker) {
    conds.emplace_back("broker=?");
    args.emplace_back(*f.broker);
  }
  std::string out;
  for (const std::string& c : conds) out += (out.empty() ? " WHERE " : " AND ") + c;
  switch (f.order) {
    case AccountFilter::Order::stored: return out + " ORDER BY rowid";
    case AccountFilter::Order::created: return out + " ORDER BY created_at, rowid";
    case AccountFilter::Order::created_then_ref: return out + " ORDER BY created_at, account_ref";
    case AccountFilter::Order::ref: return out + " ORDER BY account_ref";
  }
  return out;
}

}  // namespace

std::vector<Json> AccountBook::stored_rows(const AccountFilter& filter) {
  Args args;
  const std::string tail = clauses(filter, args);
  return store_.sql().q("SELECT * FROM accounts" + tail, args);
}

std::vector<AccountRow> AccountBook::rows(const AccountFilter& filter) {
  std::vector<AccountRow> out;
  const Json assigned = filter.with_roles ? roles() : Json::object();
  for (const Json& r : stored_rows(filter)) {
    AccountRow& a = out.emplace_back(AccountRow::of(r));
    a.role = role_in(assigned, a.account_ref) == "standby" ? AccountRole::standby : AccountRole::main;
  }
  return out;
}

std::vector<std::string> AccountBook::refs(const AccountFilter& filter) {
  Args args;
  const std::string tail = clauses(filter, args);
  std::vector<std::string> out;
  for (const Json& r : store_.sql().q("SELECT account_ref FROM accounts" + tail, args))
    out.push_back(text_or_empty(r, "account_ref"));
  return out;
}

bool AccountBook::any(const AccountFilter& filter) {
  Args args;
  const std::string tail = clauses(filter, args);
  return store_.sql().one("SELECT 1 AS x FROM accounts" + tail + " LIMIT 1", args).has_value();
}

bool AccountBook::exists(const std::string& ref) {
  return store_.sql().one("SELECT 1 AS x FROM accounts WHERE account_ref=?", {ref}).has_value();
}

std::optional<std::string> AccountBook::settled_match(const std::string& broker, const std::string& label,
                                                      const std::string& client_code) {
  std::optional<Row> hit;
  if (broker == PAPER) {
    hit = store_.sql().one("SELECT account_ref FROM accounts WHERE broker='paper' AND label=? AND COALESCE(draft,0)=0",
                           {label});
  } else {
    if (client_code.empty()) return std::nullopt;
    hit = store_.sql().one(
        "SELECT account_ref FROM accounts WHERE broker=? AND UPPER(client_code)=UPPER(?) AND COALESCE(draft,0)=0",
        {broker, client_code});
  }
  if (!hit) return std::nullopt;
  return text_or_empty(*hit, "account_ref");
}

void AccountBook::set_kill(const std::string& ref, bool on) {
  store_.sql().x("UPDATE accounts SET kill=? WHERE account_ref=?", {on ? 1 : 0, ref});
}

void AccountBook::set_risk(const std::string& ref, const std::string& risk) {
  store_.sql().x("UPDATE accounts SET risk = ? WHERE account_ref = ?", {risk, ref});
}

void AccountBook::set_profile(const std::string& ref, const Json& profile) {
  store_.sql().x("UPDATE accounts SET profile=? WHERE account_ref=?", {dumps(profile), ref});
}

void AccountBook::store_session(const std::string& ref, const std::string& sealed, const Json& day) {
  store_.sql().x("UPDATE accounts SET session=?, session_day=? WHERE account_ref=?", {sealed, day, ref});
}

void AccountBook::store_creds(const std::string& ref, const std::string& sealed) {
  store_.sql().x("UPDATE accounts SET creds=?, draft=0 WHERE account_ref=?", {sealed, ref});
}

void AccountBook::write_columns(const std::string& ref, const Columns& columns, bool add) {
  std::string names, marks, sets;
  Args args;
  for (const auto& [name, value] : columns) {
    names += (names.empty() ? "" : ", ") + name;
    marks += marks.empty() ? "?" : ", ?";
    sets += (sets.empty() ? "" : ", ") + name + "=?";
    args.push_back(value);
  }
  if (add) {
    args.insert(args.begin(), Json(ref));
    store_.sql().x("INSERT INTO accounts (account_ref" + (names.empty() ? "" : ", " + names) + ") VALUES (?" +
                       (marks.empty() ? "" : ", " + marks) + ")",
                   args);
  } else if (!columns.empty()) {
    args.emplace_back(ref);
    store_.sql().x("UPDATE accounts SET " + sets + " WHERE account_ref=?", args);
  }
}

void AccountBook::rewrite_texts(const std::string& needle, const TextRewrite& rewrite) {
  store_.transaction([&] {
    for (const Json& row : store_.sql().q("SELECT rowid AS rowid_, * FROM accounts")) {
      std::string sets;
      Args args;
      for (const auto& [column, value] : row.items()) {
        if (column == "rowid_" || !value.is_string()) continue;
        const std::string& text = value.get_ref<const std::string&>();
        std::string out;
        if (text.find(needle) == std::string::npos || !rewrite(text, out)) continue;
        sets += (sets.empty() ? "\"" : ", \"") + column + "\"=?";
        args.emplace_back(std::move(out));
      }
      if (sets.empty()) continue;
      args.push_back(row.at("rowid_"));
      store_.sql().x("UPDATE accounts SET " + sets + " WHERE rowid=?", args);
    }
  });
}

std::optional<std::string> AccountBook::broker_of(const std::string& ref) {
  auto row = store_.sql().one("SELECT broker FROM accounts WHERE account_ref=?", {ref});
  if (!row) return std::nullopt;
  return text_or_empty(*row, "broker");
}

Json AccountBook::creds_of(const Json& row) const {
  return vault_.open(sealed_text(row, "creds"), "broker credentials");
}

Json AccountBook::session_of(const Json& row) const {
  return vault_.open(sealed_text(row, "session"), "broker session");
}

Json AccountBook::creds_of(const AccountRow& row) const { return vault_.open(row.creds, "broker credentials"); }

Json AccountBook::session_of(const AccountRow& row) const { return vault_.open(row.session, "broker session"); }

std::vector<std::string> AccountBook::unopened() {
  std::vector<std::string> refs;
  // A paper account holds no keys.
  for (const Json& row :
       store_.sql().q("SELECT account_ref, creds, session FROM accounts WHERE broker<>? ORDER BY created_at",
                      {std::string(PAPER)}))
    if (!vault_.open_if(sealed_text(row, "creds"), "broker credentials") ||
        !vault_.open_if(sealed_text(row, "session"), "broker session"))
      refs.push_back(text_or_empty(row, "account_ref"));
  return refs;
}

// ---------------------------------------------------------------- registry and roles

Json AccountBook::roles() {
  Json r = store_.get("account_roles", Json::object());
  return r.is_object() ? r : Json::object();
}

std::string AccountBook::role(const std::string& ref) { return role_in(roles(), ref); }

std::string AccountBook::role_in(const Json& roles, const std::string& ref) {
  const Json* accounts = reader::member(roles, "accounts");
  const Json* v = accounts ? reader::member(*accounts, ref) : nullptr;
  return v && v->is_string() && v->get<std::string>() == "standby" ? "standby" : "main";
}

std::string AccountBook::main_label(const std::string& ref) { return main_label_in(map_at(roles(), "main"), ref); }

std::string AccountBook::main_label_in(const Json& main, const std::string& ref) {
  const Json* v = reader::member(main, ref);
  return v && reader::counts(v) ? reader::text(*v) : "";
}

namespace {
// Collapses runs of white space to one blank and trims the ends.
std::string squeeze(std::string_view s) {
  std::string out;
  bool gap = false;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

// The label of the executor that is main for an account, from the service's
// value: a map gives "tag · ip", anything else its text.
std::string main_label_of(const Json& v) {
  std::string text;
  if (v.is_object()) {
    std::string tag = trim(reader::text_or_empty(reader::member(v, "tag")));
    std::string ip = trim(reader::text_or_empty(reader::member(v, "ip")));
    text = tag.empty() ? ip : ip.empty() ? tag : tag + " \u00b7 " + ip;
  } else if (reader::counts(v)) {
    text = reader::text(v);
  }
  return cut_utf8(squeeze(text), 80);
}
}  // namespace

std::vector<std::string> AccountBook::set_roles(const Json& accounts, const Json& main, const std::string& at) {
  std::set<std::string> mine;
  for (const Json& r : store_.sql().q("SELECT account_ref FROM accounts")) mine.insert(reader::text(r["account_ref"]));

  Json fresh = Json::object();
  if (accounts.is_object())
    for (const auto& [k, v] : accounts.items())
      if (mine.contains(k)) fresh[k] = v.is_string() && v.get<std::string>() == "standby" ? "standby" : "main";

  Json before = map_at(roles(), "accounts");
  auto was_standby = [&](const std::string& ref) {
    const Json* v = reader::member(before, ref);
    return v && v->is_string() && v->get<std::string>() == "standby";
  };
  std::vector<std::string> changed;  // std::set order: ascending
  for (const std::string& ref : mine) {
    bool standby = fresh.contains(ref) && fresh[ref] == "standby";
    if (was_standby(ref) != standby) changed.push_back(ref);
  }

  Json labels = Json::object();
  if (main.is_object())
    for (const auto& [k, v] : main.items())
      if (mine.contains(k))
        if (std::string lab = main_label_of(v); !lab.empty()) labels[k] = lab;

  store_.put("account_roles", Json{{"accounts", fresh}, {"main", labels}, {"at", at}});
  return changed;
}

std::string AccountBook::callback_mode(const std::string& ref) {
  auto row = get_row(ref);
  if (!row) return "public";
  std::string mode = text_or_empty(creds_of(*row), "callback");
  return mode.empty() ? "public" : mode;
}

// ---------------------------------------------------------------- driver accounts

brokers::Account AccountBook::account(const std::string& ref) {
  // One read for the row's columns and the shared values, in one snapshot.
  auto row = store_.sql().one(
      "SELECT broker, client_code, creds, session, (SELECT v FROM kv WHERE k='settings') AS settings "
      "FROM accounts WHERE account_ref=?",
      {ref});
  if (!row) {
    accounts_made_.erase(ref);
    throw BrokerError("account " + ref + " not found");
  }
  AccountMade from{.broker = text_or_empty(*row, "broker"),
                   .client_code = text_or_empty(*row, "client_code"),
                   .creds = sealed_text(*row, "creds"),
                   .session = sealed_text(*row, "session"),
                   .settings = sealed_text(*row, "settings"),
                   .detected = detected_changes_,
                   .account = {}};
  if (auto known = accounts_made_.find(ref); known != accounts_made_.end()) {
    const AccountMade& k = known->second;
    if (k.broker == from.broker && k.client_code == from.client_code && k.creds == from.creds &&
        k.session == from.session && k.settings == from.settings && k.detected == from.detected)
      return k.account;
  }
  // What a login wrote comes from the session alone: a stored credential
  // the driver does not declare (saved before saves refused one) never
  // reaches a call.
  const brokers::BrokerDriver* d = brokers::DRIVERS.find(from.broker);
  Json creds = account_keys(d, creds_of(*row));
  Json session = session_of(*row);
  for (const auto& [k, v] : session.items()) creds[k] = v;
  // Values a broker gives every app alike (the settings document's
  // "brokers" section for this broker) fill what the account leaves unset;
  // the addresses calls go to are read from that section alone.
  const Json settings = from.settings ? loads(*from.settings) : Json::object();
  const Json shared = map_at(map_at(settings, "brokers"), from.broker.c_str());
  for (const auto& [k, v] : shared.items())
    if (!creds.contains(k)) creds[k] = v;
  Json identity = machine_of(settings);
  from.account = brokers::Account{ref,
                                  from.broker,
                                  from.client_code,
                                  brokers::TextMap::from_json(creds),
                                  identity["public_ip"].get<std::string>(),
                                  identity["mac"].get<std::string>(),
                                  brokers::TextMap::from_json(shared)};
  return (accounts_made_[ref] = std::move(from)).account;
}

Json AccountBook::machine() { return machine_of(store_.get("settings", Json::object())); }

Json AccountBook::machine_of(const Json& settings) const {
  Json overrides = map_at(settings, "machine");
  Json found = detected_.is_object() ? detected_ : Json::object();
  auto pick = [&](const char* key, const char* source_key) {
    std::string own = text_or_empty(overrides, key);
    if (!own.empty()) return std::pair<std::string, std::string>(own, "settings");
    return std::pair<std::string, std::string>(text_or_empty(found, key), text_or_empty(found, source_key));
  };
  auto [ip, ip_source] = pick("public_ip", "public_ip_source");
  auto [mac, mac_source] = pick("mac", "mac_source");
  return Json{{"public_ip", ip},
              {"mac", mac},
              {"public_ip_source", ip_source},
              {"mac_source", mac_source},
              {"local_ip", text_or_empty(found, "local_ip")}};
}

// These four ask every order call and book read for one column or two, so
// they read no more of the row than that.
const brokers::BrokerDriver& AccountBook::driver(const std::string& ref) {
  auto broker = broker_of(ref);
  if (!broker) throw BrokerError("account " + ref + " not found");
  return brokers::get(*broker);
}

const brokers::BrokerDriver& AccountBook::order_driver(const std::string& ref) {
  auto broker = broker_of(ref);
  return brokers::get(!broker || *broker == PAPER ? std::string(PAPER) : *broker);
}

std::string AccountBook::mode(const std::string& ref) {
  auto row = store_.sql().one("SELECT mode FROM accounts WHERE account_ref=?", {ref});
  return row ? text_or_empty(*row, "mode") : "paper";
}

const brokers::BrokerDriver& AccountBook::read_driver(const std::string& ref) {
  auto broker = broker_of(ref);
  if (!broker) throw BrokerError("account " + ref + " not found");
  return brokers::get(*broker == PAPER || !live_allowed() ? std::string(PAPER) : *broker);
}

// ---------------------------------------------------------------- sessions

AccountRow AccountRow::of(const Json& row) {
  AccountRow a;
  a.account_ref = text_or_empty(row, "account_ref");
  a.broker = text_or_empty(row, "broker");
  a.label = text_or_empty(row, "label");
  a.client_code = text_or_empty(row, "client_code");
  a.created_at = text_or_empty(row, "created_at");
  a.mode = mode_of(text_or_empty(row, "mode")).value_or(AccountMode::paper);
  a.enabled = reader::counts(reader::member(row, "enabled"));
  a.draft = reader::counts(reader::member(row, "draft"));
  a.kill = reader::counts(reader::member(row, "kill"));
  a.mode_word = text_or_empty(row, "mode");
  a.multiplier = reader::member_or_null(row, "multiplier");
  if (const Json* r = reader::member(row, "risk"); r && r->is_string()) a.risk = r->get<std::string>();
  if (const Json* p = reader::member(row, "profile"); p && p->is_string()) a.profile = p->get<std::string>();
  a.creds = sealed_text(row, "creds");
  a.session = sealed_text(row, "session");
  if (const Json* d = reader::member(row, "session_day"); d && d->is_string()) a.session_day = d->get<std::string>();
  return a;
}

namespace {
constexpr std::array<std::string_view, 4> SESSION_WORDS = {"valid", "expiring", "expired", "logged_out"};
}  // namespace

std::string_view text(SessionStatus s) { return SESSION_WORDS[static_cast<std::size_t>(s)]; }

SessionStatus status_of(const Json& session_info) {
  const std::string word = reader::text_or_empty(reader::member(session_info, "status"));
  for (std::size_t i = 0; i < SESSION_WORDS.size(); ++i)
    if (SESSION_WORDS[i] == word) return static_cast<SessionStatus>(i);
  return SessionStatus::logged_out;
}

bool may_trade(SessionStatus s) { return s == SessionStatus::valid || s == SessionStatus::expiring; }

SessionStatus AccountBook::session_status(const Json& row, const std::optional<DateTime>& now) {
  return status_of(session_info(row, now));
}

SessionStatus AccountBook::session_status(const AccountRow& row, const std::optional<DateTime>& now) {
  return status_of(session_info(row, now));
}

AccountBook::SessionColumns AccountBook::session_columns(const Json& row, const std::string& ref,
                                                         const std::string& broker) {
  SessionColumns c{ref, broker, sealed_text(row, "session"), std::nullopt};
  if (row.contains("session_day") && row["session_day"].is_string()) c.day = row["session_day"].get<std::string>();
  return c;
}

const AccountBook::SessionFacts& AccountBook::session_facts(const SessionColumns& row) {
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

Json AccountBook::session_info(const Json& row, const std::optional<DateTime>& at) {
  const std::string ref = text_or_empty(row, "account_ref");
  const std::string broker = text_or_empty(row, "broker");
  return session_info_of(session_columns(row, ref, broker), at);
}

Json AccountBook::session_info(const AccountRow& row, const std::optional<DateTime>& at) {
  return session_info_of(SessionColumns{row.account_ref, row.broker, row.session, row.session_day}, at);
}

Json AccountBook::session_info_of(const SessionColumns& row, const std::optional<DateTime>& at) {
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

std::optional<DateTime> AccountBook::session_turns_at(const Json& row, const DateTime& now) {
  const std::string broker = text_or_empty(row, "broker");
  if (broker == PAPER) return std::nullopt;
  const SessionFacts& facts = session_facts(session_columns(row, text_or_empty(row, "account_ref"), broker));
  if (facts.empty || !facts.until) return std::nullopt;
  // As session_info tells them: "valid" while at least EXPIRING_S is left,
  // "expired" from the end on.
  const DateTime until = parse_ts(*facts.until);
  const DateTime expiring = until - std::chrono::duration_cast<Micros>(std::chrono::duration<double>(EXPIRING_S));
  if (now <= expiring) return expiring;
  if (now < until) return until;
  return std::nullopt;
}

std::vector<std::string> AccountBook::price_accounts(const std::vector<std::string>& preferred) {
  if (!live_allowed()) return {};
  // The columns the choice and the session's state are told from: a whole
  // row carries the profile's stored replies too.
  std::vector<Json> rows =
      store_.sql().q("SELECT account_ref, broker, session, session_day FROM accounts WHERE enabled=1");
  std::map<std::string, const Json*> by_ref;
  for (const Json& r : rows) by_ref.emplace(text_or_empty(r, "account_ref"), &r);

  std::vector<std::string> order;
  for (const std::string& ref : preferred)
    if (by_ref.contains(ref)) order.push_back(ref);
  for (const Json& r : rows) {
    std::string ref = text_or_empty(r, "account_ref");
    if (std::find(preferred.begin(), preferred.end(), ref) == preferred.end()) order.push_back(ref);
  }

  std::vector<std::string> out;
  for (const std::string& ref : order) {
    const Json& r = *by_ref[ref];
    if (AccountRow::of(r).paper()) continue;
    if (may_trade(session_status(r))) out.push_back(ref);
  }
  return out;
}

void AccountBook::session_saved(const std::string& ref) {
  if (!on_session_saved_) return;
  try {
    on_session_saved_(ref);
  } catch (const std::exception&) {
    // The hook's followers (peer sync, engine) report their own failures.
  }
}

void AccountBook::save_session(const std::string& ref, Json session, const std::string& who) {
  session["_at"] = iso(wall_.now());
  store_.sql().x("UPDATE accounts SET session=?, session_day=? WHERE account_ref=?",
                 {vault_.seal(session), wall_.today(), ref});
  session_saved(ref);
  store_.sql().x("DELETE FROM kv WHERE k=?", {std::string(LOGOUT_KEY) + ref});
  auto row = get_row(ref);
  store_.audit(who, "broker_login", Json{{"account_ref", ref}, {"broker", row ? (*row)["broker"] : Json()}});
}

std::optional<std::string> AccountBook::logged_out_at(const std::string& ref) {
  const std::uint64_t kv = store_.version("kv");
  if (logged_out_.kv != kv) logged_out_ = LoggedOut{kv, {}};
  if (const auto kept = logged_out_.at.find(ref); kept != logged_out_.at.end()) return kept->second;
  Json at = store_.get(std::string(LOGOUT_KEY) + ref);
  std::optional<std::string> out;
  if (!at.is_null()) out = reader::text(at);
  logged_out_.at.emplace(ref, out);
  return out;
}

void AccountBook::logout(const std::string& ref, const std::string& who) {
  auto row = get_row(ref);
  if (!row) throw std::out_of_range("account " + ref + " not found");
  Json broker = (*row)["broker"];
  if (AccountRow::of(*row).paper()) throw std::invalid_argument("A practice account has no broker login.");
  store_.put(std::string(LOGOUT_KEY) + ref, iso(wall_.now()));
  store_.sql().x("UPDATE accounts SET session=NULL WHERE account_ref=?", {ref});
  ended_.erase(ref);
  ++shown_;
  store_.audit(who, "broker_logout", Json{{"account_ref", ref}, {"broker", broker}});
}

// ---------------------------------------------------------------- funds health

Json AccountBook::health_of(const std::string& ref) const {
  auto it = health_.find(ref);
  return it != health_.end() ? it->second : Json::object();
}

void AccountBook::set_health(const std::string& ref, Json record) {
  health_[ref] = std::move(record);
  health_text_.erase(ref);
  ++shown_;
}

// ---------------------------------------------------------------- session expiry

std::optional<std::int64_t> _jwt_exp(std::string_view tok) {
  try {
    auto first = tok.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    auto second = tok.find('.', first + 1);
    std::string_view part = tok.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                                    : second - first - 1);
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
    if (std::string v = text_or_empty(sess, k); !v.empty()) return v;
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
