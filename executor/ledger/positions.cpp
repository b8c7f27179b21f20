/*
 * Runs the SQL on the book table and turns its rows into positions. Reads take two routes:
 * position and rows go through PositionRow::from_row, which throws on a column of the wrong kind,
 * while stored_rows, holdings, net_by_key, realized and clashes hand on the store's rows
 * unchecked. The object keeps nothing but its store reference. Joining two accounts takes three
 * calls in order: clashes to read the doubled rows, drop_clashes to delete them, then move_account
 * for the rest.
 */
#include "executor/ledger/positions.h"
#include "executor/store/sql/sql.h"

namespace executor {

namespace {

// One unreadable row throws RowError out of the loop, so a caller gets the full list or none of
// it, never a shortened one.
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

std::optional<PositionRow> Positions::position(const std::string& strategy, const std::string& account_ref,
                                               const std::string& inst_key) {
  auto found = own_sql(store_).one("SELECT * FROM book WHERE strategy=? AND account_ref=? AND inst_key=?",
                                   {strategy, account_ref, inst_key});
  if (!found) return std::nullopt;
  return PositionRow::from_row(*found);
}

// A row whose quantity has gone back to 0 stays in the table and does not count as held, hence the
// qty test.
bool Positions::holds(const std::string& strategy, const std::string& account_ref) {
  return own_sql(store_)
      .one("SELECT 1 FROM book WHERE strategy=? AND account_ref=? AND qty != 0 LIMIT 1", {strategy, account_ref})
      .has_value();
}

// ---- the rows named by a filter

std::vector<Row> Positions::stored_rows(const PositionFilter& f) {
  // The always-true 1=1 lets each condition be appended with its own AND. With strategy, open and
  // Order::made given, the text becomes "... WHERE 1=1 AND strategy=? AND qty != 0 ORDER BY
  // rowid".
  std::string sql = "SELECT * FROM book WHERE 1=1";
  Args args;
  for (auto [col, value] : {std::pair{"strategy", &f.strategy}, {"account_ref", &f.account_ref},
                            {"inst_key", &f.inst_key}})
    if (*value) {
      ((sql += " AND ") += col) += "=?";
      // Pushed in the same pass that appends the mark, which keeps values and marks in step. What
      // counts is whether the field is set: an empty string that is set still narrows the read to
      // rows holding "".
      args.push_back(**value);
    }
  if (f.open) sql += " AND qty != 0";
  switch (f.order) {
    case PositionFilter::Order::stored: break;
    // The order of the book's indexes, which a read of an account's rows
    // alone or of every row would otherwise take only by chance.
    case PositionFilter::Order::key: sql += " ORDER BY strategy, account_ref, inst_key"; break;
    case PositionFilter::Order::made: sql += " ORDER BY rowid"; break;
    case PositionFilter::Order::strategy_account: sql += " ORDER BY strategy, account_ref"; break;
  }
  return own_sql(store_).q(sql, args);
}

std::vector<PositionRow> Positions::rows(const PositionFilter& f) { return book_rows(stored_rows(f)); }

// The column order is what PositionRow::holding reads by position: key 0, instrument 1, quantity
// 2. The overload below adds account_ref at the end, so those three positions hold there too.
void Positions::holdings(const std::string& strategy, const std::string& account_ref, const Store::Each& row) {
  own_sql(store_).each("SELECT inst_key, inst, qty FROM book WHERE strategy=? AND account_ref=?",
                       {strategy, account_ref}, row);
}

void Positions::holdings(const std::string& strategy, const Store::Each& row) {
  own_sql(store_).each("SELECT inst_key, inst, qty, account_ref FROM book WHERE strategy=?", {strategy}, row);
}

// ---- an account's rows

std::vector<Row> Positions::net_by_key(const std::string& account_ref) {
  // Sums across strategies: holdings of 50 and -20 give q 30, and 50 with -50 still gives a row,
  // with q 0.
  return own_sql(store_).q("SELECT inst_key, SUM(qty) AS q FROM book WHERE account_ref=? GROUP BY inst_key",
                           {account_ref});
}

std::int64_t Positions::open_count(const std::string& account_ref) {
  // The count row has no key column, so n also serves to name the row in an error.
  auto r = own_sql(store_).one("SELECT COUNT(*) AS n FROM book WHERE account_ref=? AND qty<>0", {account_ref});
  return r ? int_column(*r, "book", "n", "n") : 0;
}

std::vector<std::string> Positions::open_strategies(const std::string& account_ref) {
  std::vector<std::string> out;
  for (const Row& r :
       own_sql(store_).q("SELECT DISTINCT strategy FROM book WHERE account_ref=? AND qty<>0", {account_ref}))
    out.push_back(text_column(r, "book", "strategy", "strategy"));
  return out;
}

// ---- every row

std::vector<Row> Positions::realized() {
  // realized is kept as text, so it is cast before summing; the totals are floating-point numbers,
  // and an empty text adds 0.
  return own_sql(store_).q(
      "SELECT strategy, account_ref, SUM(CAST(realized AS REAL)) AS realized FROM book "
      "GROUP BY strategy, account_ref");
}

// ---- accounts joined into one

std::vector<Row> Positions::clashes(const std::string& src, const std::string& dst) {
  // CLASH takes the source first and the destination second. The two must differ, because within
  // one account every row matches itself.
  return own_sql(store_).q(std::string("SELECT strategy, inst_key, qty") + CLASH, {src, dst});
}

void Positions::drop_clashes(const std::string& src, const std::string& dst) {
  own_sql(store_).x(std::string("DELETE") + CLASH, {src, dst});
}

// Runs after drop_clashes: a source row left with the same strategy and instrument as a
// destination row would end up under the same key. With the clashes gone, the remaining rows
// change only their account.
void Positions::move_account(const std::string& src, const std::string& dst) {
  own_sql(store_).x("UPDATE book SET account_ref=? WHERE account_ref=?", {dst, src});
}

// ---- writing

void Positions::put(const PositionRow& row) {
  // The three key columns decide which row is replaced. qty, avg_price and realized are written as
  // the new totals, not added to what is stored, so the caller works them out first.
  own_sql(store_).upsert("book",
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
