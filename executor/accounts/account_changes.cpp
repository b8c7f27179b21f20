// Creating, changing, combining and removing account rows, and the paper
// account every executor starts with.
#include <algorithm>
#include <chrono>
#include <functional>
#include <set>

#include "executor/accounts/account_changes.h"
#include "executor/accounts/account_changes_kept.h"
#include "executor/accounts/account_form.h"
#include "executor/accounts/account_health.h"
#include "executor/accounts/account_rows.h"
#include "executor/accounts/account_sessions.h"
#include "executor/brokers/registry.h"
#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/core/multiplier.h"
#include "executor/core/text.h"
#include "executor/ledger/fills.h"
#include "executor/ledger/orders.h"
#include "executor/ledger/positions.h"
#include "executor/ledger/strategies.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"

namespace executor {

namespace {

using reader::text_at;

bool filled(const Json& obj, std::string_view key) { return !reader::blank(reader::member(obj, key)); }

// ---------------------------------------------------------------- form input

// A 0/1 switch: the input's value when given, else the stored one, else
// its fallback.
int switch_of(const Json& data, const std::optional<Json>& row, const FormSwitch& sw) {
  for (const Json* v : {reader::member(data, sw.column), row ? reader::member(*row, sw.column) : nullptr})
    if (v)
      if (std::optional<int> on = form_switch(v, sw.what)) return *on;
  return sw.fallback;
}

struct RowSettings {
  double multiplier;
  int enabled;
  int kill;
  int draft;
  std::string risk;  // JSON text
};

// The numbers and the risk map of the row to write. Every check fails before
// anything is written.
RowSettings settings_of(const Json& data, const std::optional<Json>& row) {
  RowSettings s{};
  const Json* mult = reader::member(data, "multiplier");
  if (!mult && row) mult = reader::member(*row, "multiplier");
  std::string label = text_at(data, "label");
  if (label.empty() && row) label = text_at(*row, "label");
  s.multiplier = multiplier_or_one(mult, account_multiplier_subject(label));
  s.enabled = switch_of(data, row, ENABLED_SWITCH);
  s.kill = switch_of(data, row, KILL_SWITCH);
  s.draft = switch_of(data, row, DRAFT_FLAG);

  const Json* risk = reader::member(data, "risk");
  if (risk && !risk->is_null()) {
    if (!risk->is_object()) throw std::invalid_argument("The risk settings must be a map.");
    if (std::string why = risk_limits_problem(*risk); !why.empty()) throw std::invalid_argument("risk." + why);
    s.risk = dumps(*risk);
  } else {
    // The stored text stays exactly as it is.
    s.risk = row && filled(*row, "risk") ? text_at(*row, "risk") : "{}";
  }
  return s;
}

// The input's credentials map; absent and null read as an empty map.
const Json& creds_input(const Json& data) {
  const Json* c = reader::member(data, "creds");
  if (!c || c->is_null()) return reader::empty_map();
  if (!c->is_object()) throw std::invalid_argument("The credentials must be a map.");
  return *c;
}

// Whether the input sets any stored value.
bool brings_values(const Json& given) {
  return std::any_of(given.begin(), given.end(), [](const Json& v) { return !reader::blank(v); });
}

// Blank values keep what is stored; no stored key is ever removed. `_at`
// records the last save that sent a credential (the callback mode alone is
// no credential).
void merge_creds(Json& stored, const Json& given, const std::string& stamp) {
  bool changed = false;
  for (const auto& [k, v] : given.items()) {
    if (reader::blank(v)) continue;
    stored[k] = reader::text(v);
    changed = changed || k != "callback";
  }
  if (changed) stored["_at"] = stamp;
}

Json sorted_keys(const Json& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// ---------------------------------------------------------------- strategy mappings

bool maps_account(const Json& entry, const std::string& ref) {
  const Json* v = reader::member(entry, "account_ref");
  return v && v->is_string() && v->get<std::string>() == ref;
}

// Gives every strategy's account mappings to `edit`, which returns the new
// list or nothing when it leaves the list alone; only changed strategies are
// written. Settings that cannot be read are left for the user to mend.
template <typename Edit>
void edit_strategy_accounts(Store& store, Edit&& edit) {
  Strategies strategies(store);
  for (const StrategyText& s : strategies.settings_of_all()) {
    Json settings = Json::object();
    if (!s.settings.empty()) {
      try {
        settings = loads(s.settings);
      } catch (const std::exception&) {
        continue;
      }
    }
    if (!settings.is_object()) continue;
    Json accounts = reader::counts(reader::member(settings, "accounts")) ? settings["accounts"] : Json::array();
    if (!accounts.is_array()) continue;
    std::optional<Json> kept = edit(accounts);
    if (!kept) continue;
    settings["accounts"] = std::move(*kept);
    strategies.set_settings(s.id, dumps(settings));
  }
}

std::optional<Json> without(const Json& accounts, const std::string& ref) {
  Json kept = Json::array();
  for (const Json& e : accounts)
    if (!maps_account(e, ref)) kept.push_back(e);
  if (kept.size() == accounts.size()) return std::nullopt;
  return kept;
}

// The source's mappings become the destination's; where the strategy maps
// the destination already, its own mapping stays and the source's goes.
std::optional<Json> renamed(const Json& accounts, const std::string& src, const std::string& dst) {
  bool has_dst = std::any_of(accounts.begin(), accounts.end(), [&](const Json& e) { return maps_account(e, dst); });
  bool changed = false;
  Json out = Json::array();
  for (Json e : accounts) {
    if (maps_account(e, src)) {
      changed = true;
      if (has_dst) continue;
      e["account_ref"] = dst;
      has_dst = true;
    }
    out.push_back(std::move(e));
  }
  if (!changed) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------- merge steps

// The source's book rows join the destination's. A position both hold for
// the same strategy and instrument keeps the destination's row; the
// source's is dropped, with a warning naming it.
void move_book(Store& store, const std::string& src, const std::string& dst) {
  Positions book(store);
  for (const Json& r : book.clashes(src, dst))
    LOG_WARN(log::get("executor.accounts"),
             "merging {} into {}: kept the destination's position of {} in strategy {}, dropped qty {}", src, dst,
             text_at(r, "inst_key"), text_at(r, "strategy"), text_at(r, "qty"));
  book.drop_clashes(src, dst);
  book.move_account(src, dst);
}

// Nothing that stays may name the account that goes.
void move_references(Store& store, const std::string& src, const std::string& dst) {
  move_book(store, src, dst);
  Orders(store).move_account(src, dst);
  Fills(store).move_account(src, dst);
  edit_strategy_accounts(store, [&](const Json& accounts) { return renamed(accounts, src, dst); });
}

}  // namespace

AccountChanges::AccountChanges(Store& store, Vault& vault, const WallClock& wall, AccountRows& rows,
                               AccountSessions& sessions, AccountHealth& health)
    : store_(store), vault_(vault), wall_(wall), rows_(rows), sessions_(sessions), health_(health) {}

void AccountChanges::set_on_merged(MergeHook hook) { on_merged_ = std::move(hook); }

std::optional<Json> AccountChanges::stored_row(const std::string& ref) {
  std::vector<Json> found = rows_.export_rows({.ref = ref});
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::vector<std::string> AccountChanges::unopened() {
  std::vector<std::string> refs;
  // A paper account holds no keys.
  for (const AccountRow& row : rows_.rows(
           {.brokers_only = true, .order = AccountFilter::Order::created, .with_roles = false, .without_texts = true}))
    if (!vault_.open_if(row.creds, "broker credentials") || !vault_.open_if(row.session, "broker session"))
      refs.push_back(row.account_ref);
  return refs;
}

// ---------------------------------------------------------------- save

std::string AccountChanges::save(const Json& data, bool by_admin) {
  std::string ref = text_at(data, "account_ref");
  if (ref.empty()) ref = fresh_ref();
  std::optional<Json> row = stored_row(ref);

  std::string broker = text_at(data, "broker");
  const std::string stored_broker = row ? text_at(*row, "broker") : "";
  if (broker.empty()) broker = stored_broker;
  const brokers::BrokerDriver* d = broker.empty() ? nullptr : brokers::DRIVERS.find(broker);
  if (!d) throw BrokerError("Unknown broker " + (broker.empty() ? std::string("None") : "'" + broker + "'"));
  // The account's orders, fills and positions are that broker's (paper's
  // are no broker's at all): another broker under the same ref would send
  // its closes to an account that holds none of them.
  if (row && broker != stored_broker)
    throw BrokerError("An account keeps its broker: add a new account for " + d->label);

  const Json& given = creds_input(data);
  // A stored token this key does not open is never sealed again as an
  // empty map: kept as it is when nothing new comes, else set aside.
  const std::optional<std::string> stored = row ? sealed_text(*row, "creds") : std::nullopt;
  const std::optional<Json> opened = vault_.open_if(stored, "broker credentials");
  const std::vector<std::string> addresses = check_given_keys(*d, given, opened.value_or(Json::object()), by_admin);
  RowSettings s = settings_of(data, row);
  const bool keep_token = !opened && !brings_values(given);
  const bool set_token_aside = !opened && !keep_token;
  Json creds = opened.value_or(Json::object());
  merge_creds(creds, given, iso(wall_.now()));
  const std::string mode(text(mode_for_broker(broker)));
  std::string label = text_at(data, "label");
  if (label.empty() && row) label = text_at(*row, "label");
  if (label.empty()) label = broker;
  std::string client_code = data.contains("client_code") ? text_at(data, "client_code")
                            : row                        ? text_at(*row, "client_code")
                                                         : "";
  auto kept = [&](const char* column) { return row ? (*row)[column] : Json(); };
  std::string created_at = row ? text_at(*row, "created_at") : "";

  store_.transaction([&] {
    if (set_token_aside) set_aside(ref, ref, *stored);
    const bool add = !row;
    rows_.write_columns(ref,
                        {{"broker", broker},
                         {"label", label},
                         {"client_code", client_code},
                         {"multiplier", s.multiplier},
                         {"enabled", s.enabled},
                         {"mode", mode},
                         {"creds", keep_token ? Json(*stored) : Json(vault_.seal(creds))},
                         {"session", kept("session")},
                         {"session_day", kept("session_day")},
                         {"kill", s.kill},
                         {"risk", s.risk},
                         {"draft", s.draft},
                         {"profile", kept("profile")},
                         {"created_at", created_at.empty() ? iso(wall_.now()) : created_at}},
                        add);
    // In the save's own commit: a saved account always has its audit row,
    // and a save costs one sync.
    Json detail{{"account_ref", ref}, {"broker", broker}, {"mode", mode}, {"creds_changed", sorted_keys(given)}};
    if (!addresses.empty()) detail["addresses_set_by_admin"] = addresses;
    if (set_token_aside) detail["unopened_creds_set_aside"] = true;
    store_.audit("ui", "account_saved", detail);
  });
  return ref;
}

void AccountChanges::set_aside(const std::string& ref, const std::string& from, const std::string& sealed) {
  std::vector<AsideEntry> kept = AsideKept(store_).entries(ref);
  kept.push_back({sealed, from, iso(wall_.now())});
  AsideKept(store_).keep(ref, kept);
}

std::vector<std::string> AccountChanges::restore_set_aside() {
  std::vector<std::string> restored;
  for (const std::string& ref : AsideKept(store_).refs()) {
    if (restore_aside(ref)) restored.push_back(ref);
  }
  return restored;
}

bool AccountChanges::restore_aside(const std::string& ref) {
  const std::optional<Json> row = stored_row(ref);
  const std::optional<std::string> current = row ? sealed_text(*row, "creds") : std::nullopt;
  // Only an account whose own token this key cannot open: keys it opens are
  // the ones in use, and an entry never replaces them unasked.
  if (!current || vault_.open_if(current, "broker credentials")) return false;
  const std::vector<AsideEntry> kept = AsideKept(store_).entries(ref);
  // The account's own tokens first, then those of accounts merged into it
  // over them, as the merge lets the source's keys win; each in the order
  // it was set aside.
  Json creds = Json::object();
  std::vector<AsideEntry> still;
  bool any = false;
  for (const bool own : {true, false})
    for (const AsideEntry& e : kept) {
      if ((e.account_ref == ref) != own) continue;
      const std::optional<Json> opened = vault_.open_if(e.creds, "broker credentials");
      if (!opened || !opened->is_object()) {
        still.push_back(e);
        continue;
      }
      any = true;
      for (const auto& [k, v] : opened->items()) creds[k] = v;
    }
  if (!any) return false;
  // The token this key does not open stays aside in its turn.
  still.push_back({*current, ref, iso(wall_.now())});
  store_.transaction([&] {
    rows_.write_columns(ref, {{"creds", vault_.seal(creds)}}, false);
    AsideKept(store_).keep(ref, still);
  });
  store_.audit("system", "account_creds_restored", Json{{"account_ref", ref}});
  return true;
}

std::string AccountChanges::fresh_ref() {
  for (;;) {
    std::string id = new_id();
    std::string ref = "acc_" + to_lower(id.substr(id.size() - 6));
    if (!rows_.exists(ref)) return ref;
  }
}

// ---------------------------------------------------------------- same client, merge, delete

std::optional<std::string> AccountChanges::same_client(const std::string& ref) {
  auto row = stored_row(ref);
  if (!row) return std::nullopt;
  const AccountRow a = AccountRow::of(*row);
  std::string code = to_upper(trim(a.client_code));
  const std::string& broker = a.broker;
  if (code.empty() || a.paper()) return std::nullopt;
  // A draft flag that is null is neither a draft nor settled here.
  for (const Json& r :
       rows_.export_rows({.broker = broker, .order = AccountFilter::Order::created, .without_texts = true}))
    if (const Json* draft = reader::member(r, "draft"); draft && draft->is_number() && *draft == 0 &&
                                                        text_at(r, "account_ref") != ref &&
                                                        to_upper(trim(text_at(r, "client_code"))) == code)
      return text_at(r, "account_ref");
  return std::nullopt;
}

void AccountChanges::fold_into(const Json& from, const Json& into) {
  // A side whose token this key does not open keeps it: the destination's
  // stays in place unless the source brings keys, and what cannot stay is
  // set aside under the destination.
  const std::string dst = text_at(into, "account_ref");
  const std::optional<std::string> mine_sealed = sealed_text(into, "creds");
  const std::optional<std::string> theirs_sealed = sealed_text(from, "creds");
  const std::optional<Json> mine = vault_.open_if(mine_sealed, "broker credentials");
  const std::optional<Json> theirs = vault_.open_if(theirs_sealed, "broker credentials");
  if (!theirs) set_aside(dst, text_at(from, "account_ref"), *theirs_sealed);
  const bool replace = theirs && !theirs->empty();
  if (!mine && replace) set_aside(dst, dst, *mine_sealed);
  Json sealed = into["creds"];
  if (mine || replace) {
    Json creds = mine.value_or(Json::object());
    if (theirs)
      for (const auto& [k, v] : theirs->items()) creds[k] = v;
    sealed = vault_.seal(creds);
  }
  AccountRows::Columns changes = {{"creds", std::move(sealed)}, {"enabled", 1}};
  if (filled(from, "session")) {
    changes.emplace_back("session", from["session"]);
    changes.emplace_back("session_day", from["session_day"]);
  }
  if (filled(from, "profile")) changes.emplace_back("profile", from["profile"]);
  rows_.write_columns(dst, changes, false);
}

void AccountChanges::merge_into(const std::string& src, const std::string& dst) {
  Json from, into;
  store_.transaction([&] {
    auto a = stored_row(src);
    auto b = stored_row(dst);
    if (!a || !b || src == dst || text_at(*a, "broker") != text_at(*b, "broker"))
      throw BrokerError("These accounts can't be combined");
    from = std::move(*a);
    into = std::move(*b);
    fold_into(from, into);
    move_references(store_, src, dst);
    rows_.erase(src);
  });
  health_.move(src, dst);
  if (on_merged_) on_merged_(src, dst);
  store_.audit("ui", "account_merged", Json{{"from", src}, {"into", dst}, {"broker", into["broker"]}});
  if (filled(from, "session")) sessions_.session_saved(dst);
}

void AccountChanges::remove(const std::string& ref) {
  store_.transaction([&] {
    rows_.erase(ref);
    edit_strategy_accounts(store_, [&](const Json& accounts) { return without(accounts, ref); });
  });
  store_.audit("ui", "account_deleted", Json{{"account_ref", ref}});
}

void AccountChanges::drop_stale_drafts(int hours) {
  std::string cutoff = iso(wall_.now() - std::chrono::hours(hours));
  for (const std::string& ref : rows_.refs({.drafts_before = cutoff})) remove(ref);
}

void AccountChanges::ensure_paper() {
  if (rows_.any({.broker = std::string(PAPER)})) return;
  save(Json{{"broker", "paper"}, {"label", "Paper 1"}, {"mode", "paper"}});
}

}  // namespace executor
