/*
 * Reads and writes the strategies table and the sequence numbers in strategy_seq, and carries a
 * rename or removal through the other tables that name a strategy. Some reads give whole Strategy
 * records, checked and merged with defaults by Strategy::from_row; others fetch just a few columns
 * or the raw settings text. Writers take settings as ready text and store it without parsing, so
 * bad text shows up only at a later read. rename and remove run several statements and open no
 * transaction themselves, so a caller that needs all or nothing must hold one.
 */
#include "executor/ledger/strategies.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "executor/store/journals.h"
#include "executor/store/store.h"
#include "executor/store/sql/sql.h"

namespace executor {

namespace {

// The tables and columns a rename moves, in this order.
constexpr std::array<std::pair<const char*, const char*>, 6> MOVED = {{{"strategies", "id"},
                                                                       {"orders", "strategy"},
                                                                       {"book", "strategy"},
                                                                       {"fills", "strategy"},
                                                                       {"alerts", "strategy"},
                                                                       {"opened_trades", "strategy"}}};

// Keeps "no such strategy" (nullopt) apart from "row cannot be read", which from_row throws.
std::optional<Strategy> strategy_of(const std::optional<Row>& r) {
  return r ? std::optional(Strategy::from_row(*r)) : std::nullopt;
}

}  // namespace

std::optional<Strategy> Strategies::get(const std::string& sid) {
  return strategy_of(own_sql(store_).one("SELECT * FROM strategies WHERE id=?", {sid}));
}

// Selects a constant, so a strategy with unreadable settings still counts as existing, where get
// would throw.
bool Strategies::exists(const std::string& sid) {
  return own_sql(store_).one("SELECT 1 FROM strategies WHERE id=?", {sid}).has_value();
}

// "" stands for an unknown strategy as well as for a null or empty name; a caller that must tell
// them apart asks exists.
std::string Strategies::name_of(const std::string& sid) {
  auto r = own_sql(store_).one("SELECT name FROM strategies WHERE id=?", {sid});
  return r ? text_column(*r, "strategies", "name", "name") : "";
}

std::string Strategies::remote_id_of(const std::string& sid) {
  auto r = own_sql(store_).one("SELECT remote_id FROM strategies WHERE id=?", {sid});
  return r ? text_column(*r, "strategies", "remote_id", "remote_id") : "";
}

// Fields outside the three selected columns hold defaults, not stored values: enabled is 1 and
// kill 0 whatever the table says. Use the result to identify a strategy, not to write it back.
// Unreadable settings do not stop this read.
std::optional<Strategy> Strategies::identity(const std::string& sid) {
  return strategy_of(own_sql(store_).one("SELECT id, name, source FROM strategies WHERE id=?", {sid}));
}

bool Strategies::code_taken(const std::string& code) {
  return own_sql(store_).one("SELECT 1 FROM strategies WHERE code=?", {code}).has_value();
}

bool Strategies::from_signal_service(const std::string& sid) {
  return own_sql(store_).one("SELECT 1 FROM strategies WHERE id=? AND source='zentrovia'", {sid}).has_value();
}

std::vector<std::string> Strategies::ids_of(const std::string& source, const std::string& client) {
  std::string sql = "SELECT id FROM strategies WHERE source=?";
  Args args = {source};
  // An empty client means any client, not the rows whose client is empty, so the condition is left
  // out altogether.
  if (!client.empty()) {
    sql += " AND client=?";
    args.push_back(client);
  }
  std::vector<std::string> out;
  for (const Row& r : own_sql(store_).q(sql, args)) out.push_back(text_column(r, "strategies", "id", "id"));
  return out;
}

// Settings are parsed and merged with defaults here, so one strategy with unreadable settings
// throws and no list is returned. Only id and settings are real; other fields are defaults.
std::vector<Strategy> Strategies::settings_in_order() {
  std::vector<Strategy> out;
  for (const Row& r : own_sql(store_).q("SELECT id, settings FROM strategies ORDER BY rowid"))
    out.push_back(Strategy::from_row(r));
  return out;
}

// Hands the settings over as stored, without parsing, so one strategy's broken JSON does not stop
// the rest from being listed. Null settings come back as "".
std::vector<StrategyText> Strategies::settings_texts() {
  std::vector<StrategyText> out;
  for (const Row& r : own_sql(store_).q("SELECT id, name, settings FROM strategies"))
    out.push_back(StrategyText{text_column(r, "strategies", "id", "id"), text_column(r, "strategies", "name", "id"),
                               text_column(r, "strategies", "settings", "id")});
  return out;
}

std::vector<StrategyText> Strategies::settings_of_all() {
  std::vector<StrategyText> out;
  // Name is not selected and is left "" in the result, which does not mean that the strategy has
  // no name.
  for (const Row& r : own_sql(store_).q("SELECT id, settings FROM strategies"))
    out.push_back(StrategyText{text_column(r, "strategies", "id", "id"), "", text_column(r, "strategies", "settings", "id")});
  return out;
}

std::optional<Strategies::ServiceIdentity> Strategies::service_identity(const std::string& sid) {
  // The source condition makes a strategy of another source look the same as an unknown one: both
  // give nullopt. A null client or remote_id in a matching row becomes "".
  auto r = own_sql(store_).one("SELECT client, remote_id FROM strategies WHERE id=? AND source='zentrovia'", {sid});
  if (!r) return std::nullopt;
  return ServiceIdentity{text_column(*r, "strategies", "client", "remote_id"),
                         text_column(*r, "strategies", "remote_id", "remote_id")};
}

std::vector<std::string> Strategies::ids_in_order() {
  std::vector<std::string> out;
  for (const Row& r : own_sql(store_).q("SELECT id FROM strategies ORDER BY rowid"))
    out.push_back(text_column(r, "strategies", "id", "id"));
  return out;
}

// The left join keeps positions whose strategy has no strategies row, which an inner join would
// drop. "manual" sorts first, then the others from oldest to newest; one without a creation time
// comes before those that have one.
std::vector<std::string> Strategies::holding(const std::string& account_ref, const std::string& inst_key) {
  std::vector<std::string> out;
  for (const Row& r : own_sql(store_).q("SELECT b.strategy FROM book b LEFT JOIN strategies s ON s.id=b.strategy "
                                        "WHERE b.account_ref=? AND b.inst_key=? AND b.qty<>0 "
                                        "ORDER BY CASE WHEN b.strategy='manual' THEN 0 ELSE 1 END, s.created_at",
                                        {account_ref, inst_key}))
    out.push_back(text_column(r, "book", "strategy", "strategy"));
  return out;
}

// The settings argument is what gets stored; s.settings is not looked at, so a change made only
// there is lost.
void Strategies::add(const Strategy& s, const std::string& settings) {
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json row = Json{{"id", s.id}, {"name", opt(s.name)}, {"source", opt(s.source)}};
  // Both columns depend on remote_id: a client given without one is not written.
  if (s.remote_id) {
    row["client"] = opt(s.client);
    row["remote_id"] = *s.remote_id;
  }
  row["code"] = opt(s.code);
  row["kill"] = s.kill;
  row["created_at"] = opt(s.created_at);
  row["enabled"] = s.enabled;
  row["added"] = s.added ? Json(*s.added) : Json(nullptr);
  row["settings"] = settings;
  // Keyed by id, so adding a strategy under an id already in the table writes to that row rather
  // than making a second one.
  own_sql(store_).upsert("strategies", row, "id");
}

void Strategies::set_name(const std::string& sid, const std::string& name) {
  own_sql(store_).x("UPDATE strategies SET name=? WHERE id=?", {name, sid});
}

// name is Json so that a null can be stored, after which display_name falls back to the id. As
// with the other updates by id, an unknown sid changes nothing.
void Strategies::save(const std::string& sid, const std::string& settings, std::int64_t enabled, const Json& name,
                      std::int64_t added) {
  own_sql(store_).x("UPDATE strategies SET settings=?, enabled=?, name=?, added=? WHERE id=?",
                    {settings, enabled, name, added, sid});
}

void Strategies::set_kill(const std::string& sid, bool on) {
  // Stored as 1 or 0, the whole number that Strategy::from_row reads back.
  own_sql(store_).x("UPDATE strategies SET kill=? WHERE id=?", {on ? 1 : 0, sid});
}

void Strategies::set_settings(const std::string& sid, const std::string& settings) {
  own_sql(store_).x("UPDATE strategies SET settings=? WHERE id=?", {settings, sid});
}

// Also turns the strategy on, whatever enabled held before.
void Strategies::mark_added(const std::string& sid, const std::string& settings) {
  own_sql(store_).x("UPDATE strategies SET added=1, enabled=1, settings=? WHERE id=?", {settings, sid});
}

// The two ids must differ, since the first step deletes the row named now_id.
void Strategies::rename(const std::string& old, const std::string& now_id, const std::string& client,
                        const std::string& rid) {
  // Clears the new id before the loop moves the old row onto it; otherwise two strategies rows
  // would claim one id.
  own_sql(store_).x("DELETE FROM strategies WHERE id=?", {now_id});
  // strategies comes first, then the tables that refer to it. Table and column names cannot be
  // bound as values, so they are formatted in from the fixed MOVED list.
  for (auto [table, column] : MOVED)
    own_sql(store_).x(fmt::format("UPDATE {} SET {}=? WHERE {}=?", table, column, column), {now_id, old});
  move_traffic_strategy(store_, old, now_id);
  // Has to follow the loop: until then no row carries now_id, and the update would match nothing.
  own_sql(store_).x("UPDATE strategies SET client=?, remote_id=? WHERE id=?", {client, rid, now_id});
  // The old id's last sequence number is dropped, not moved, so the renamed strategy does not take
  // it over.
  own_sql(store_).x("DELETE FROM strategy_seq WHERE strategy=?", {old});
}

// names and values pair up by position, and at least one name is needed. {"name", "kill"} gives
// "UPDATE strategies SET name=?, kill=? WHERE id=?", with sid added last for the final mark. The
// names go into the statement as text, so they must be column names chosen by the caller's code,
// not values from outside.
void Strategies::set_columns(const std::string& sid, const std::vector<std::string>& names, const Args& values) {
  std::string sets;
  for (const std::string& n : names) sets += (sets.empty() ? "" : ", ") + n + "=?";
  Args args = values;
  args.push_back(sid);
  own_sql(store_).x("UPDATE strategies SET " + sets + " WHERE id=?", args);
}

// Takes names as set_columns does, but the id must be among them, as nothing adds it here. Unlike
// add, this is a plain INSERT that does not fall back to updating an existing row.
void Strategies::insert_columns(const std::vector<std::string>& names, const Args& values) {
  std::string cols, marks;
  for (const std::string& n : names) {
    cols += (cols.empty() ? "" : ", ") + n;
    marks += marks.empty() ? "?" : ", ?";
  }
  own_sql(store_).x("INSERT INTO strategies (" + cols + ") VALUES (" + marks + ")", values);
}

std::optional<std::int64_t> Strategies::last_seq(const std::string& sid) {
  auto row = own_sql(store_).one("SELECT last_seq FROM strategy_seq WHERE strategy=?", {sid});
  // No row and a null both mean that no number is recorded. int_column would turn the null into 0,
  // which could be taken for a real sequence number.
  if (!row || (*row)["last_seq"].is_null()) return std::nullopt;
  return (*row)["last_seq"].get<std::int64_t>();
}

// The stored number never goes down: with 12 stored, 9 leaves 12 and 15 makes it 15. Repeated or
// late calls are therefore harmless to the record.
void Strategies::set_last_seq(const std::string& sid, std::int64_t seq) {
  own_sql(store_).x(
      "INSERT INTO strategy_seq(strategy,last_seq) VALUES(?,?) "
      "ON CONFLICT(strategy) DO UPDATE SET last_seq=MAX(last_seq, excluded.last_seq)",
      {sid, seq});
}

// Deletes the strategy's book rows even when they still have a quantity, so a caller that cares
// about open positions checks before calling. Its orders, fills and alerts are left in place.
void Strategies::remove(const std::string& sid) {
  own_sql(store_).x("DELETE FROM strategies WHERE id=?", {sid});
  for (const char* table : {"strategy_seq", "book", "opened_trades"})
    own_sql(store_).x(fmt::format("DELETE FROM {} WHERE strategy=?", table), {sid});
}

}  // namespace executor
