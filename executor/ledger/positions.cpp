#include "executor/ledger/positions.h"

namespace executor {

namespace {

std::vector<PositionRow> book_rows(const std::vector<Row>& rows) {
  std::vector<PositionRow> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(PositionRow::from_row(r));
  return out;
}

// The source's rows the destination holds for the same strategy and instrument.
constexpr const char* CLASH =
    " FROM book WHERE account_ref=? AND EXISTS (SELECT 1 FROM book d WHERE d.account_ref=? "
    "AND d.strategy=book.strategy AND d.inst_key=book.inst_key)";

}  // namespace

// ---- one position

std::optional<Row> Positions::position(const std::string& strategy, const std::string& account_ref,
                                  const std::string& inst_key) {
  return store_.one("SELECT * FROM book WHERE strategy=? AND account_ref=? AND inst_key=?",
                    {strategy, account_ref, inst_key});
}

std::optional<PositionRow> Positions::position_row(const std::string& strategy, const std::string& account_ref,
                                          const std::string& inst_key) {
  auto found = position(strategy, account_ref, inst_key);
  if (!found) return std::nullopt;
  return PositionRow::from_row(*found);
}

std::optional<Row> Positions::manual_position(const std::string& account_ref, const std::string& inst_key) {
  return store_.one("SELECT * FROM book WHERE strategy='manual' AND account_ref=? AND inst_key=?",
                    {account_ref, inst_key});
}

std::optional<Row> Positions::position_inst(const std::string& strategy, const std::string& account_ref,
                                       const std::string& inst_key) {
  return store_.one("SELECT inst FROM book WHERE strategy=? AND account_ref=? AND inst_key=?",
                    {strategy, account_ref, inst_key});
}

bool Positions::holds(const std::string& strategy, const std::string& account_ref) {
  return store_
      .one("SELECT 1 FROM book WHERE strategy=? AND account_ref=? AND qty != 0 LIMIT 1", {strategy, account_ref})
      .has_value();
}

// ---- a strategy's rows

std::vector<Row> Positions::of_strategy(const std::string& strategy) {
  return store_.q("SELECT * FROM book WHERE strategy=?", {strategy});
}

std::vector<PositionRow> Positions::legs_of(const std::string& strategy) {
  return book_rows(store_.q("SELECT account_ref, inst_key, qty, inst FROM book WHERE strategy=?", {strategy}));
}

std::vector<Row> Positions::sizes(const std::string& strategy, const std::string& account_ref) {
  return store_.q("SELECT qty, inst FROM book WHERE strategy=? AND account_ref=?", {strategy, account_ref});
}

std::vector<Row> Positions::open_keys(const std::string& strategy, const std::string& account_ref) {
  return store_.q("SELECT inst_key FROM book WHERE strategy=? AND account_ref=? AND qty<>0", {strategy, account_ref});
}

std::vector<Row> Positions::open_keys_of(const std::string& strategy) {
  return store_.q("SELECT inst_key FROM book WHERE strategy=? AND qty != 0", {strategy});
}

std::vector<Row> Positions::accounts_in(const std::string& strategy, const std::string& inst_key) {
  return store_.q("SELECT account_ref FROM book WHERE strategy=? AND inst_key=?", {strategy, inst_key});
}

std::vector<Row> Positions::open_accounts(const std::string& strategy) {
  return store_.q("SELECT DISTINCT account_ref FROM book WHERE strategy=? AND qty != 0", {strategy});
}

std::vector<Row> Positions::open_account_rows(const std::string& strategy) {
  return store_.q("SELECT account_ref FROM book WHERE strategy=? AND qty != 0", {strategy});
}

std::vector<Row> Positions::open_in_order(const std::string& strategy, const std::string& account_ref) {
  return store_.q("SELECT * FROM book WHERE strategy=? AND account_ref=? AND qty != 0 ORDER BY rowid",
                  {strategy, account_ref});
}

void Positions::holdings(const std::string& strategy, const std::string& account_ref, const Store::Each& row) {
  store_.each("SELECT inst_key, inst, qty FROM book WHERE strategy=? AND account_ref=?", {strategy, account_ref}, row);
}

// ---- an account's rows

std::vector<Row> Positions::net_by_key(const std::string& account_ref) {
  return store_.q("SELECT inst_key, SUM(qty) AS q FROM book WHERE account_ref=? GROUP BY inst_key", {account_ref});
}

std::vector<Row> Positions::quantities(const std::string& account_ref, const std::string& inst_key) {
  return store_.q("SELECT qty FROM book WHERE account_ref=? AND inst_key=?", {account_ref, inst_key});
}

std::vector<Row> Positions::holdings_on(const std::string& account_ref) {
  return store_.q("SELECT inst_key, inst, qty FROM book WHERE account_ref=?", {account_ref});
}

std::optional<Row> Positions::open_count(const std::string& account_ref) {
  return store_.one("SELECT COUNT(*) AS n FROM book WHERE account_ref=? AND qty<>0", {account_ref});
}

std::vector<Row> Positions::open_strategies(const std::string& account_ref) {
  return store_.q("SELECT DISTINCT strategy FROM book WHERE account_ref=? AND qty<>0", {account_ref});
}

std::vector<Row> Positions::holding_strategies(const std::string& account_ref) {
  return store_.q("SELECT DISTINCT strategy FROM book WHERE account_ref=? AND qty != 0", {account_ref});
}

// ---- every row

std::vector<Row> Positions::all_by_strategy() { return store_.q("SELECT * FROM book ORDER BY strategy, account_ref"); }

std::vector<Row> Positions::open_legs() {
  return store_.q("SELECT strategy, account_ref, inst_key, inst FROM book WHERE qty != 0");
}

std::vector<Row> Positions::realized() {
  return store_.q(
      "SELECT strategy, account_ref, SUM(CAST(realized AS REAL)) AS realized FROM book "
      "GROUP BY strategy, account_ref");
}

std::vector<Row> Positions::open_per_strategy() {
  return store_.q("SELECT strategy, COUNT(*) AS n FROM book WHERE qty<>0 GROUP BY strategy");
}

std::vector<Row> Positions::matching(const std::optional<std::string>& strategy,
                                const std::optional<std::string>& account_ref) {
  std::string sql = "SELECT * FROM book WHERE 1=1";
  Args args;
  if (strategy && !strategy->empty()) {
    sql += " AND strategy=?";
    args.push_back(*strategy);
  }
  if (account_ref && !account_ref->empty()) {
    sql += " AND account_ref=?";
    args.push_back(*account_ref);
  }
  return store_.q(sql, args);
}

// ---- accounts joined into one

std::vector<Row> Positions::clashes(const std::string& src, const std::string& dst) {
  return store_.q(std::string("SELECT strategy, inst_key, qty") + CLASH, {src, dst});
}

void Positions::drop_clashes(const std::string& src, const std::string& dst) {
  store_.x(std::string("DELETE") + CLASH, {src, dst});
}

void Positions::move_account(const std::string& src, const std::string& dst) {
  store_.x("UPDATE book SET account_ref=? WHERE account_ref=?", {dst, src});
}

// ---- writing

void Positions::put(const PositionRow& row) {
  store_.upsert("book",
                Json{{"strategy", row.strategy},
                     {"account_ref", row.account_ref},
                     {"inst_key", row.inst_key},
                     {"inst", row.inst},
                     {"qty", row.qty},
                     {"avg_price", row.avg_price},
                     {"realized", row.realized},
                     {"updated_at", row.updated_at}},
                "strategy, account_ref, inst_key");
}

}  // namespace executor
