/*
 * Books fills and reads them back, and notes which trades opened, with one SQL statement per call
 * through own_sql and nothing kept in memory between calls. Realized profit is stored per fill and
 * cast to a number inside the database, so a day's totals come back as one row per strategy and
 * account, along with a count of the texts that are no number.
 */
#include "executor/ledger/fills.h"

#include "executor/store/store.h"
#include "executor/store/sql/sql.h"

namespace executor {

void Fills::add(const FillRow& f) {
  own_sql(store_).x(
      "INSERT INTO fills(ts,day,order_ref,strategy,account_ref,inst_key,side,qty,price,realized) "
      "VALUES(?,?,?,?,?,?,?,?,?,?)",
      {f.ts, f.day, f.order_ref, f.strategy, f.account_ref, f.inst_key, std::string(text(f.side)), f.qty, f.price,
       f.realized});
}

void Fills::move_account(const std::string& from, const std::string& to) {
  own_sql(store_).x("UPDATE fills SET account_ref=? WHERE account_ref=?", {to, from});
}

void Fills::remove_day(const std::string& day) { own_sql(store_).x("DELETE FROM fills WHERE day=?", {day}); }

std::optional<FillRow> Fills::last_of(const std::string& strategy, const std::string& account_ref,
                                      const std::string& inst_key) {
  // The highest id wins, not the latest ts: a fill booked late with an earlier ts still counts as
  // the last one.
  auto r = own_sql(store_).one(
      "SELECT * FROM fills WHERE strategy=? AND account_ref=? AND inst_key=? ORDER BY id DESC LIMIT 1",
      {strategy, account_ref, inst_key});
  if (!r) return std::nullopt;
  return FillRow::from_row(*r);
}

std::vector<std::string> Fills::accounts_on(const std::string& strategy, const std::string& day) {
  std::vector<std::string> out;
  for (const Row& r :
       own_sql(store_).q("SELECT DISTINCT account_ref FROM fills WHERE strategy=? AND day=?", {strategy, day}))
    out.push_back(text_column(r, "fills", "account_ref", "account_ref"));
  return out;
}

Fills::Realized Fills::realized_on(const std::string& day, const std::set<std::string>& strategies,
                                   std::string_view unpriced_tag, const std::vector<std::string>& old_mark_refs) {
  Realized out;
  // The tag compared byte for byte: LIKE would read `_` as any character.
  // The old marks' orders come as one JSON list, however many they are.
  std::string sql =
      "SELECT strategy, account_ref, SUM(CAST(realized AS REAL)) AS rz, "
      "TOTAL(CASE WHEN substr(order_ref, 1, length(?1))=?1 THEN 0 ELSE CAST(realized AS REAL) END) AS known, "
      "TOTAL(CASE WHEN order_ref IN (SELECT value FROM json_each(?3)) THEN CAST(realized AS REAL) ELSE 0 END) "
      "AS old_mark, "
      "SUM(realized IS NOT NULL AND realized<>'' AND (realized GLOB '*[^0-9.eE+ -]*' "
      "OR NOT realized GLOB '*[0-9]*')) AS bad "
      "FROM fills WHERE day=?2";
  // Bound by number: ?1 the tag, ?2 the day, ?3 the list. The plain ? marks appended below number
  // on from the highest used, so the first strategy is ?4 and must come after these three.
  Args args{std::string(unpriced_tag), day, dumps(Json(old_mark_refs))};
  // An empty set or more than 100 names adds no filter: the result then covers every strategy of
  // the day, and the caller must pick out its own.
  if (!strategies.empty() && strategies.size() <= 100) {
    sql += " AND strategy IN (";
    for (const std::string& s : strategies) {
      sql += args.size() > 3 ? ",?" : "?";
      args.emplace_back(s);
    }
    sql += ")";
  }
  for (const Row& r : own_sql(store_).q(sql + " GROUP BY strategy, account_ref", args)) {
    Pair p{text_column(r, "fills", "strategy", "strategy"), text_column(r, "fills", "account_ref", "strategy")};
    // An unreadable pair still gets its sums below, since a text like 12x casts to 12; a reader
    // must check this set before using them.
    if (int_column(r, "fills", "bad", "strategy") > 0) out.unreadable.insert(p);
    // SUM is null when all the pair's realized values are null, and the pair then has no entry in
    // sum; TOTAL gives 0.0 instead, so known and old_marks still get one.
    const Json* rz = r.contains("rz") ? &r["rz"] : nullptr;
    // The exact value of the database's floating-point sum.
    if (rz && rz->is_number()) out.sum[p] = Decimal::from_double(rz->get<double>());
    for (auto [col, sums] : {std::pair{"known", &out.known}, {"old_mark", &out.old_marks}}) {
      const Json* v = r.contains(col) ? &r[col] : nullptr;
      if (v && v->is_number()) (*sums)[p] = Decimal::from_double(v->get<double>());
    }
  }
  return out;
}

bool OpenedTrades::has(const std::string& strategy, const std::string& trade_id) {
  return own_sql(store_)
      .one("SELECT 1 FROM opened_trades WHERE strategy=? AND trade_id=?", {strategy, trade_id})
      .has_value();
}

void OpenedTrades::add(const std::string& strategy, const std::string& trade_id, const std::string& at) {
  own_sql(store_).x("INSERT OR IGNORE INTO opened_trades (strategy, trade_id, at) VALUES (?,?,?)",
                    {strategy, trade_id, at});
}

}  // namespace executor
