// The store's list of which owner holds each table, and what a statement
// reaches as SQLite names it (Reach): the store compares the two at every
// run of a statement (Statements in store.cpp).
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "executor/store/store_parts.h"

namespace executor::store_parts {

namespace {

struct Holding {
  std::string_view table;
  TableOwner owner;
};

// Every table of the file and its owner; a new table gets its line before
// its first statement. The trading day's tables are the ledger's as one
// (its day-state import replaces all of them, and the triggers on the
// alerts keep the tally), the paper exchange's books its own.
constexpr Holding HOLDINGS[] = {
    {"kv", TableOwner::map},
    {"alerts", TableOwner::ledger},
    {"alert_tally", TableOwner::ledger},
    {"book", TableOwner::ledger},
    {"fills", TableOwner::ledger},
    {"opened_trades", TableOwner::ledger},
    {"orders", TableOwner::ledger},
    {"pending_confirm", TableOwner::ledger},
    {"strategies", TableOwner::ledger},
    {"strategy_seq", TableOwner::ledger},
    {"accounts", TableOwner::accounts},
    {"sessions", TableOwner::sessions},
    {"paper_orders", TableOwner::paper},
    {"paper_positions", TableOwner::paper},
    {"audit", TableOwner::store},
    {"traffic", TableOwner::store},
};

// SQLite's functions that read a value as rows: no table's rows, anyone's.
constexpr std::string_view VALUE_FUNCTIONS[] = {"json_each", "json_tree"};

// SQLite's schema table, by any of its names.
bool schema_table(std::string_view table) {
  for (std::string_view name : {"sqlite_master", "sqlite_schema", "sqlite_temp_master", "sqlite_temp_schema"})
    if (table == name) return true;
  return false;
}

std::string_view words(TableOwner who) {
  switch (who) {
    case TableOwner::map: return "the key-value map";
    case TableOwner::store: return "the store";
    case TableOwner::ledger: return "the ledger";
    case TableOwner::accounts: return "the account rows";
    case TableOwner::sessions: return "the session store";
    case TableOwner::paper: return "the paper exchange";
    case TableOwner::every: break;
  }
  return "an owner of every table";
}

}  // namespace

std::optional<TableOwner> holder_of(std::string_view table) {
  for (const Holding& h : HOLDINGS)
    if (h.table == table) return h.owner;
  if (table.starts_with("sqlite_") || table.starts_with("pragma_")) return TableOwner::store;
  return std::nullopt;
}

const char* Reach::note(int action, const char* first, const char* second) {
  const char* table = nullptr;
  bool written = true;
  switch (action) {
    case SQLITE_READ: table = first, written = false; break;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      table = first;
      if (table && std::find(writes.begin(), writes.end(), table) == writes.end()) writes.emplace_back(table);
      break;
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_DROP_VIEW:
    case SQLITE_DROP_TEMP_VIEW:
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_VTABLE: layout = true, table = first; break;
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TEMP_INDEX:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_TEMP_TRIGGER:
    case SQLITE_ALTER_TABLE: layout = true, table = second; break;
    default: break;
  }
  if (!table) return nullptr;
  const auto it = std::find_if(tables.begin(), tables.end(), [&](const Table& t) { return t.name == table; });
  if (it == tables.end())
    tables.push_back({table, written});
  else
    it->written = it->written || written;
  return table;
}

std::uint8_t Reach::holder(std::string_view table) const {
  if (std::find(std::begin(VALUE_FUNCTIONS), std::end(VALUE_FUNCTIONS), table) != std::end(VALUE_FUNCTIONS)) return 0;
  // SQLite lets no statement write its schema table but a change of the
  // layout, for which it reads and writes it itself.
  const auto written = [&](const Table& t) { return t.name == table && t.written; };
  if (schema_table(table) && (layout || std::any_of(tables.begin(), tables.end(), written))) return 0;
  const std::optional<TableOwner> owner = holder_of(table);
  return owner ? holder_bit(*owner) : UNLISTED;
}

void Reach::seal() {
  holders = 0;
  for (const Table& t : tables) holders |= holder(t.name);
}

std::string Reach::breach_words(TableOwner who) const {
  std::string caller(words(who));
  caller[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(caller[0])));
  for (const Table& t : tables) {
    if (!(holder(t.name) & ~reach_of(who))) continue;
    const std::string head = caller + " may not " + (t.written ? "write" : "read") + " the table " + t.name;
    const std::optional<TableOwner> owner = holder_of(t.name);
    if (!owner) return head + ", which has no owner in the store's list: a new table gets its owner first.";
    return head + ", which belongs to " + std::string(words(*owner)) + ": ask its owner through its typed functions.";
  }
  return caller + " may not run this statement.";
}

}  // namespace executor::store_parts
