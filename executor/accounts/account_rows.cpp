// The accounts table's statements, and the typed row read from it.
#include "executor/accounts/account_rows.h"

#include "executor/accounts/account_roles.h"
#include "executor/core/json_reader.h"
#include "executor/store/sql/sql.h"
#include "executor/store/store.h"

namespace executor {

std::optional<std::string> sealed_text(const Json& row, const char* column) {
  if (!row.is_object() || !row.contains(column) || !row[column].is_string()) return std::nullopt;
  return row[column].get<std::string>();
}

namespace {

// Every column but the two large texts.
constexpr const char* LIGHT_COLUMNS =
    "account_ref, broker, label, client_code, multiplier, enabled, mode, creds, session, session_day, kill, draft, "
    "created_at";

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
  if (f.ref) {
    conds.emplace_back("account_ref=?");
    args.emplace_back(*f.ref);
  }
  if (f.drafts_before) {
    conds.emplace_back("draft=1 AND created_at<?");
    args.emplace_back(*f.drafts_before);
  }
  std::string out;
  for (const std::string& c : conds) out += (out.empty() ? " WHERE " : " AND ") + c;
  switch (f.order) {
    case AccountFilter::Order::stored:
      return out + " ORDER BY rowid";
    case AccountFilter::Order::created:
      return out + " ORDER BY created_at, rowid";
    case AccountFilter::Order::created_then_ref:
      return out + " ORDER BY created_at, account_ref";
    case AccountFilter::Order::ref:
      return out + " ORDER BY account_ref";
  }
  return out;
}

}  // namespace

AccountRow AccountRow::of(const Json& row) {
  AccountRow a;
  a.account_ref = reader::text_at(row, "account_ref");
  a.broker = reader::text_at(row, "broker");
  a.label = reader::text_at(row, "label");
  a.client_code = reader::text_at(row, "client_code");
  a.created_at = reader::text_at(row, "created_at");
  a.mode = mode_of(reader::text_at(row, "mode")).value_or(AccountMode::paper);
  a.enabled = reader::counts(reader::member(row, "enabled"));
  a.draft = reader::counts(reader::member(row, "draft"));
  a.kill = reader::counts(reader::member(row, "kill"));
  a.mode_word = reader::text_at(row, "mode");
  a.multiplier = reader::member_or_null(row, "multiplier");
  if (const Json* r = reader::member(row, "risk"); r && r->is_string()) a.risk = r->get<std::string>();
  if (const Json* p = reader::member(row, "profile"); p && p->is_string()) a.profile = p->get<std::string>();
  a.creds = sealed_text(row, "creds");
  a.session = sealed_text(row, "session");
  if (const Json* d = reader::member(row, "session_day"); d && d->is_string()) a.session_day = d->get<std::string>();
  return a;
}

AccountRows::AccountRows(Store& store, const AccountRoles& roles) : store_(store), roles_(roles) {}

// ---------------------------------------------------------------- reads

std::optional<AccountRow> AccountRows::get(const std::string& ref, bool without_texts) {
  const std::string columns = without_texts ? LIGHT_COLUMNS : "*";
  std::optional<Json> row = own_sql(store_).one("SELECT " + columns + " FROM accounts WHERE account_ref=?", {ref});
  if (!row) return std::nullopt;
  return AccountRow::of(*row);
}

std::optional<std::string> AccountRows::broker_of(const std::string& ref) {
  auto row = own_sql(store_).one("SELECT broker FROM accounts WHERE account_ref=?", {ref});
  if (!row) return std::nullopt;
  return reader::text_at(*row, "broker");
}

std::vector<Json> AccountRows::export_rows(const AccountFilter& filter) {
  Args args;
  const std::string tail = clauses(filter, args);
  const std::string columns = filter.without_texts ? LIGHT_COLUMNS : "*";
  return own_sql(store_).q("SELECT " + columns + " FROM accounts" + tail, args);
}

std::vector<AccountRow> AccountRows::rows(const AccountFilter& filter) {
  std::vector<AccountRow> out;
  const Json assigned = filter.with_roles ? roles_.roles() : Json::object();
  for (const Json& r : export_rows(filter)) {
    AccountRow& a = out.emplace_back(AccountRow::of(r));
    a.role = AccountRoles::role_in(assigned, a.account_ref) == "standby" ? AccountRole::standby : AccountRole::main;
  }
  return out;
}

std::vector<std::string> AccountRows::refs(const AccountFilter& filter) {
  Args args;
  const std::string tail = clauses(filter, args);
  std::vector<std::string> out;
  for (const Json& r : own_sql(store_).q("SELECT account_ref FROM accounts" + tail, args))
    out.push_back(reader::text_at(r, "account_ref"));
  return out;
}

bool AccountRows::any(const AccountFilter& filter) {
  Args args;
  const std::string tail = clauses(filter, args);
  return own_sql(store_).one("SELECT 1 AS x FROM accounts" + tail + " LIMIT 1", args).has_value();
}

bool AccountRows::exists(const std::string& ref) {
  return own_sql(store_).one("SELECT 1 AS x FROM accounts WHERE account_ref=?", {ref}).has_value();
}

std::optional<std::string> AccountRows::settled_match(const std::string& broker, const std::string& label,
                                                      const std::string& client_code) {
  std::optional<Row> hit;
  if (broker == PAPER) {
    hit = own_sql(store_).one(
        "SELECT account_ref FROM accounts WHERE broker='paper' AND label=? AND COALESCE(draft,0)=0", {label});
  } else {
    if (client_code.empty()) return std::nullopt;
    hit = own_sql(store_).one(
        "SELECT account_ref FROM accounts WHERE broker=? AND UPPER(client_code)=UPPER(?) AND COALESCE(draft,0)=0",
        {broker, client_code});
  }
  if (!hit) return std::nullopt;
  return reader::text_at(*hit, "account_ref");
}

// ---------------------------------------------------------------- writes

void AccountRows::set_kill(const std::string& ref, bool on) {
  own_sql(store_).x("UPDATE accounts SET kill=? WHERE account_ref=?", {on ? 1 : 0, ref});
}

void AccountRows::set_risk(const std::string& ref, const std::string& risk) {
  own_sql(store_).x("UPDATE accounts SET risk = ? WHERE account_ref = ?", {risk, ref});
}

void AccountRows::set_profile(const std::string& ref, const Json& profile) {
  own_sql(store_).x("UPDATE accounts SET profile=? WHERE account_ref=?", {dumps(profile), ref});
}

void AccountRows::store_session(const std::string& ref, const std::string& sealed, const Json& day) {
  own_sql(store_).x("UPDATE accounts SET session=?, session_day=? WHERE account_ref=?", {sealed, day, ref});
}

void AccountRows::store_creds(const std::string& ref, const std::string& sealed) {
  own_sql(store_).x("UPDATE accounts SET creds=?, draft=0 WHERE account_ref=?", {sealed, ref});
}

void AccountRows::write_columns(const std::string& ref, const Columns& columns, bool add) {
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
    own_sql(store_).x("INSERT INTO accounts (account_ref" + (names.empty() ? "" : ", " + names) + ") VALUES (?" +
                          (marks.empty() ? "" : ", " + marks) + ")",
                      args);
  } else if (!columns.empty()) {
    args.emplace_back(ref);
    own_sql(store_).x("UPDATE accounts SET " + sets + " WHERE account_ref=?", args);
  }
}

void AccountRows::rewrite_texts(const std::string& needle, const TextRewrite& rewrite) {
  store_.transaction([&] {
    for (const Json& row : own_sql(store_).q("SELECT rowid AS rowid_, * FROM accounts")) {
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
      own_sql(store_).x("UPDATE accounts SET " + sets + " WHERE rowid=?", args);
    }
  });
}

void AccountRows::erase(const std::string& ref) {
  own_sql(store_).x("DELETE FROM accounts WHERE account_ref=?", {ref});
}

}  // namespace executor
