// Loading the other executor's trading state into this executor's database
// on takeover: one transaction, references translated to the local accounts,
// rows of accounts this executor lacks left out.
#include <set>

#include "executor/core/json_reader.h"
#include "executor/ledger/fills.h"
#include "executor/pair/pair.h"
#include "executor/pair/rewrite.h"
#include "executor/store/store.h"

namespace executor {

namespace {

constexpr std::size_t FULL_REPLACE_COUNT = 5;  // the first tables of TABLES are replaced whole

// The local table's columns: the only names a received row may use.
std::set<std::string, std::less<>> columns_of(Store& store, const std::string& table) {
  std::set<std::string, std::less<>> out;
  for (const Row& c : store.q("SELECT name FROM pragma_table_info(?)", {table})) out.insert(reader::text_at(c, "name"));
  return out;
}

// Orders the other executor had made or sent but not seen answered belong
// to no task here; "unknown" lets the book reads settle them by their tag.
void settle_in_flight(const std::string& table, const std::string& column, Json& value) {
  if (table == "orders" && column == "status" && value.is_string() &&
      (value.get_ref<const std::string&>() == "new" || value.get_ref<const std::string&>() == "sent"))
    value = "unknown";
}

int64_t load_table(Store& store, const StateTable& t, const Json& rows, const pair_refs::Rewrite& rw,
                   const std::set<std::string>& skip) {
  const std::string table = t.name;
  const auto cols = columns_of(store, table);
  int64_t n = 0;
  std::string out;
  for (const Json& row : rows) {
    if (const Json* acct = reader::member(row, "account_ref"); acct && acct->is_string() && skip.contains(acct->get<std::string>()))
      continue;
    std::string names, marks;
    Args args;
    for (const auto& [k, v] : row.items()) {
      if (table == "fills" && k == "id") continue;  // new ids here
      if (!cols.contains(k))
        throw PairError("the other executor's state has a column " + k + " that table " + table + " here lacks");
      Json value = v;
      if (value.is_string() && rw.apply(value.get_ref<const std::string&>(), out)) value = out;
      settle_in_flight(table, k, value);
      names += (names.empty() ? "" : ", ") + pair_refs::sql_name(k);
      marks += marks.empty() ? "?" : ", ?";
      args.push_back(std::move(value));
    }
    if (names.empty())
      store.x("INSERT OR REPLACE INTO " + pair_refs::sql_name(table) + " DEFAULT VALUES");
    else
      store.x("INSERT OR REPLACE INTO " + pair_refs::sql_name(table) + " (" + names + ") VALUES (" + marks + ")", args);
    ++n;
  }
  return n;
}

}  // namespace

Json Pair::apply_state(const Json& st) {
  check_state(st);
  store.backup("before-takeover");
  return load_state(st);
}

Json Pair::load_state(const Json& st) {
  check_state(st);
  const AccountMap m = account_map(st);
  const pair_refs::Rewrite rw(m.refs);
  std::set<std::string> skip;
  Json missing = Json::array();
  for (const Json& e : m.unmatched) {
    const std::string ref = reader::text_at(e, "ref");
    skip.insert(ref);
    const std::string label = reader::text_at(e, "label");
    missing.push_back(label.empty() ? ref : label);
  }
  const Json& rows = st.at("rows");
  std::string day = reader::text_at(st, "day");
  if (day.empty()) day = _today();
  Json counts = Json::object();
  store.transaction([&] {
    std::size_t i = 0;
    for (const StateTable& t : TABLES) {
      const std::string table = t.name;
      if (i++ < FULL_REPLACE_COUNT)
        store.x("DELETE FROM " + pair_refs::sql_name(table));
      else if (table == "fills")
        Fills(store).remove_day(day);
      const Json& list = reader::member_or_null(rows, table);
      counts[table] = list.is_array() ? load_table(store, t, list, rw, skip) : 0;
    }
    const Json& kv = reader::member_or_null(st, "kv");
    if (kv.is_object())
      for (const auto& [k, v] : kv.items()) store.put(k, v);
  });
  return object_of("counts", counts, "missing", missing);
}

}  // namespace executor
