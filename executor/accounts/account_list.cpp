// The account list of the user interface.
#include "executor/accounts/account_list.h"

#include <algorithm>
#include <set>

#include "executor/accounts/account_health.h"
#include "executor/accounts/account_roles.h"
#include "executor/accounts/account_sessions.h"
#include "executor/accounts/driver_accounts.h"
#include "executor/brokers/registry.h"
#include "executor/core/json_reader.h"
#include "executor/store/store.h"

namespace executor {

namespace {

using reader::text_at;

bool has_text(const Json& obj, std::string_view key) { return !reader::blank(reader::member(obj, key)); }

Json keys_in_order(const Json& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// A JSON column read as a map: empty or unreadable text gives an empty map.
Json json_column(const Json& row, std::string_view column) {
  if (!has_text(row, column)) return Json::object();
  try {
    return loads(text_at(row, column));
  } catch (const std::exception&) {
    return Json::object();
  }
}

Json filled_names(const Json& creds) {
  Json names = Json::array();
  for (const Json& k : keys_in_order(creds))
    if (!reader::blank(creds[k.get<std::string>()])) names.push_back(k);
  return names;
}

}  // namespace

AccountList::AccountList(Store& store, AccountRows& rows, AccountRoles& roles, AccountSessions& sessions,
                         AccountHealth& health, DriverAccounts& drivers)
    : store_(store), rows_(rows), roles_(roles), sessions_(sessions), health_(health), drivers_(drivers) {}

const AccountList::ListReads& AccountList::list_reads() {
  const std::uint64_t accounts = store_.version("accounts"), kv = store_.version("kv");
  if (list_reads_ && list_reads_->accounts == accounts && list_reads_->kv == kv) return *list_reads_;
  list_reads_.reset();
  ListReads fresh{accounts, kv, rows_.export_rows({.order = AccountFilter::Order::created}), roles_.roles()};
  return list_reads_.emplace(std::move(fresh));
}

const AccountList::CredsFacts& AccountList::creds_facts(const Json& row, const brokers::BrokerDriver* d) {
  std::optional<std::string> sealed = sealed_text(row, "creds");
  const std::string broker = d ? d->name : "";
  CredsFacts& f = creds_facts_[text_at(row, "account_ref")];
  if (f.read && f.sealed == sealed && f.broker == broker) return f;
  const Json creds = drivers_.creds_of(row);
  CredsFacts fresh;
  fresh.read = true;
  fresh.sealed = std::move(sealed);
  fresh.broker = broker;
  fresh.filled = filled_names(creds);
  if (d)
    if (auto method = d->method_of(brokers::TextMap::from_json(creds))) fresh.method = method->id;
  fresh.callback = text_at(creds, "callback");
  f = std::move(fresh);
  return f;
}

const AccountList::Listed& AccountList::listed(const std::string& ref, const Json& row) {
  Listed& l = listed_[ref];
  if (!l.row.is_null() && l.row == row) return l;
  const std::string broker = text_at(row, "broker");
  const brokers::BrokerDriver* d = brokers::DRIVERS.find(broker);
  const CredsFacts& creds = creds_facts(row, d);
  auto at = [&](const char* key) -> const Json& { return reader::member_or_null(row, key); };
  Listed fresh{row, AccountRow::of(row), "", "", "", ""};
  add_member_text(fresh.head, "account_ref", at("account_ref"));
  add_member_text(fresh.head, "broker", at("broker"));
  add_member_text(fresh.head, "broker_label", d ? d->label : broker);
  for (const char* key : {"label", "client_code", "multiplier"}) add_member_text(fresh.head, key, at(key));
  add_member_text(fresh.head, "enabled", reader::counts(at("enabled")));
  add_member_text(fresh.head, "mode", at("mode"));
  add_member_text(fresh.head, "kill", reader::counts(at("kill")));
  add_member_text(fresh.creds, "creds_set", creds.filled);
  add_member_text(fresh.kind, "login_kind", d ? d->login_kind : "");
  add_member_text(fresh.tail, "login_method", creds.method);
  add_member_text(fresh.tail, "callback_mode", creds.callback.empty() ? "public" : creds.callback);
  add_member_text(fresh.tail, "risk", json_column(row, "risk"));
  add_member_text(fresh.tail, "draft", reader::counts(at("draft")));
  add_member_text(fresh.tail, "profile", json_column(row, "profile"));
  add_member_text(fresh.tail, "orders_supported", d && d->orders_supported);
  l = std::move(fresh);
  return l;
}

Json AccountList::list() { return loads(list_text()); }

std::string AccountList::list_text(const RowMembers& more) {
  std::string out = "[";
  // Read once for all the rows rather than twice per row.
  const ListReads& reads = list_reads();
  const Json& all_roles = reads.roles;
  const Json& main = reader::object_at(all_roles, "main");
  std::map<std::string, Listed> seen;
  std::set<std::string> refs;
  for (const Json& row : reads.rows) {
    const std::string ref = text_at(row, "account_ref");
    const Listed& fixed = listed(ref, row);
    const Json session = sessions_.session_info(fixed.typed);
    const auto logged_out = sessions_.logged_out_at(ref);
    std::string item = "{" + fixed.head;
    add_member_text(item, "role", AccountRoles::role_in(all_roles, ref));
    add_member_text(item, "main_label", AccountRoles::main_label_in(main, ref));
    item += ',' + fixed.creds;
    add_member_text(item, "logged_in", may_trade(status_of(session)));
    add_member_text(item, "session", session);
    item += ',' + fixed.kind;
    item += ',';
    item += health_.health_text(ref);
    item += ',' + fixed.tail;
    add_member_text(item, "logged_out_at", logged_out ? Json(*logged_out) : Json());
    if (more) more(fixed.typed, item);
    out += out.size() > 1 ? "," : "";
    out += item;
    out += '}';
    seen.insert(listed_.extract(ref));
    refs.insert(ref);
  }
  // Accounts gone since are forgotten.
  health_.keep_texts(refs);
  listed_.swap(seen);
  return out + ']';
}

std::uint64_t AccountList::shown_version() const { return sessions_.shown() + health_.shown(); }

}  // namespace executor
