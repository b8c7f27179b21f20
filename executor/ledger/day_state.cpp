#include "executor/ledger/day_state.h"

#include <mutex>

#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/ledger/fills.h"
#include "executor/ledger/plans.h"
#include "executor/ledger/rows.h"
#include "executor/store/store.h"
#include "executor/store/sql/sql.h"

namespace executor {

namespace {

// A table or column name as SQL text: in double quotes, inner ones doubled,
// so a received name can never be read as SQL.
std::string sql_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The local table's columns: the only names a received row may use.
std::set<std::string, std::less<>> columns_of(Store& store, const std::string& table) {
  const std::vector<std::string> names = store.columns(table);
  return {names.begin(), names.end()};
}

// Orders the other executor had made or sent but not seen answered belong
// to no task here; "unknown" lets the book reads settle them by their tag.
void settle_in_flight(std::string_view table, std::string_view column, Json& value) {
  if (table != "orders" || column != "status" || !value.is_string()) return;
  const auto s = order_status(value.get_ref<const std::string&>());
  if (s == OrderStatus::new_ || s == OrderStatus::sent) value = std::string(text(OrderStatus::unknown));
}

bool text_type(std::string type) {
  type = to_upper(trim(type));
  return type.empty() || type == "TEXT";
}

constexpr const char* REWRITE_FN = "day_state_rewrite";

// One table's text columns, rewritten in the rows whose value holds
// `needle`. One pass finds the columns that hold it anywhere; only those are
// updated, each by one statement that touches no index of another column.
void rewrite_in_table(Sql& every_table, const std::string& table, const std::string& needle) {
  std::vector<std::string> cols;
  std::string probe;
  Args args;
  for (const Row& c : every_table.q("SELECT name, type FROM pragma_table_info(?)", {table})) {
    if (!text_type(reader::text_at(c, "type"))) continue;
    cols.push_back(sql_name(reader::text_at(c, "name")));
    probe += (probe.empty() ? "" : ", ") + std::string("max(instr(") + cols.back() + ", ?)) AS \"" +
             std::to_string(cols.size() - 1) + "\"";
    args.emplace_back(needle);
  }
  if (cols.empty()) return;
  const std::optional<Row> found = every_table.one("SELECT " + probe + " FROM " + sql_name(table), args);
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (!found || reader::to_int(reader::member(*found, std::to_string(i))) <= 0) continue;
    every_table.x("UPDATE " + sql_name(table) + " SET " + cols[i] + "=" + REWRITE_FN + "(" + cols[i] +
                      ") WHERE instr(" + cols[i] + ", ?) > 0",
                  {needle});
  }
}

}  // namespace

Json DayState::rows(const DayTable& t, const std::string& day) {
  const std::string name = t.name;
  // The rows of the day are those whose day column starts with its text:
  // asked as a range, so the day's index answers instead of a scan of every
  // older row.
  std::string day_end = day;
  ++day_end.back();
  std::vector<Row> got;
  if (name == "orders") {
    Args args{day, day_end};
    for (std::string_view st : WORKING) args.emplace_back(std::string(st));
    got = own_sql(store_).q("SELECT * FROM orders WHERE (created_at>=? AND created_at<?) OR status IN (" +
                                value_marks(WORKING.size()) + ")",
                            args);
  } else if (*t.day) {
    got = own_sql(store_).q(
        "SELECT * FROM " + sql_name(name) + " WHERE " + sql_name(t.day) + ">=? AND " + sql_name(t.day) + "<?",
        {day, day_end});
  } else {
    got = own_sql(store_).q("SELECT * FROM " + sql_name(name));
  }
  std::set<std::string> awaiting;
  if (name == "alerts")
    for (const PlanRow& p : Plans(store_).all()) awaiting.insert(p.alert_id);
  Json list = Json::array();
  list.get_ref<Json::array_t&>().reserve(got.size());
  for (auto& r : got) {
    if (name == "alerts" && r.contains("msg") && !awaiting.contains(reader::text_at(r, "id"))) r["msg"] = nullptr;
    list.push_back(std::move(r));
  }
  return list;
}

std::int64_t DayState::load(const DayTable& t, const Json& rows, const Rewrite& rewrite,
                            const std::set<std::string>& skip) {
  const std::string table = t.name;
  const auto cols = columns_of(store_, table);
  std::int64_t n = 0;
  std::string out;
  for (const Json& row : rows) {
    if (const Json* acct = reader::member(row, "account_ref");
        acct && acct->is_string() && skip.contains(acct->get<std::string>()))
      continue;
    std::string names, marks;
    Args args;
    for (const auto& [k, v] : row.items()) {
      if (t.replace == DayReplace::day && k == "id") continue;  // new ids here
      if (!cols.contains(k))
        throw DayStateError("the other executor's state has a column " + k + " that table " + table + " here lacks");
      Json value = v;
      if (value.is_string() && rewrite && rewrite(value.get_ref<const std::string&>(), out)) value = out;
      settle_in_flight(table, k, value);
      names += (names.empty() ? "" : ", ") + sql_name(k);
      marks += marks.empty() ? "?" : ", ?";
      args.push_back(std::move(value));
    }
    if (names.empty())
      own_sql(store_).x("INSERT OR REPLACE INTO " + sql_name(table) + " DEFAULT VALUES");
    else
      own_sql(store_).x("INSERT OR REPLACE INTO " + sql_name(table) + " (" + names + ") VALUES (" + marks + ")", args);
    ++n;
  }
  return n;
}

DayState::Counts DayState::replace(const Json& rows, const std::string& day, const Rewrite& rewrite,
                                   const std::set<std::string>& skip) {
  Counts counts;
  store_.transaction([&] {
    for (const DayTable& t : DAY_TABLES) {
      if (t.replace == DayReplace::whole)
        own_sql(store_).x("DELETE FROM " + sql_name(t.name));
      else if (t.replace == DayReplace::day)
        Fills(store_).remove_day(day);
      const Json& list = reader::member_or_null(rows, t.name);
      counts.emplace_back(t.name, list.is_array() ? load(t, list, rewrite, skip) : 0);
    }
  });
  return counts;
}

void DayState::rewrite_everywhere(const std::string& needle, const Rewrite& rewrite,
                                  const std::set<std::string>& others) {
  own_sql(store_).rewrite_everywhere(REWRITE_FN, rewrite, [&](Sql& every_table) {
    store_.transaction([&] {
      for (const Row& t :
           every_table.q("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'")) {
        const std::string name = reader::text_at(t, "name");
        if (!others.contains(name)) rewrite_in_table(every_table, name, needle);
      }
    });
  });
}

}  // namespace executor
