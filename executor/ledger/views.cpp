/*
 * Reads the alerts, orders, fills and strategies tables through SQL, and keeps alert counts so
 * that a repeated dashboard read need not walk the whole history. Constructing AlertCounts makes a
 * tally table and its triggers where they are missing; from then on writes to alerts move the
 * per-strategy numbers. Its read() joins result counts kept up to a settled rowid, a fresh count
 * of the rows past it, and the tally fetched through Views. The accessors give what the last
 * read() left, so read() has to come first. Views holds just the store reference, and its optional
 * filters append SQL text and bound values in the same order.
 */
#include "executor/ledger/views.h"

#include <algorithm>

#include "executor/ledger/orders.h"
#include "executor/ledger/rows.h"
#include "executor/store/sql/sql.h"

namespace executor {

namespace {

std::int64_t count_in(const std::optional<Row>& r, std::string_view table) {
  return r ? int_column(*r, table, "n", "n") : 0;
}

// Each strategy's alerts over the whole history, kept as rows are written,
// so the dashboard's first read after a start counts nothing. Made once,
// counted from the rows then held; the triggers are in the file, so every
// connection's writes (an older build's too) keep it exact.
void keep_alert_tally(Store& store) {
  // This trigger is the last thing made below, in the same transaction, so finding it means the
  // table and the other two triggers were committed too.
  if (store.has_trigger("alert_tally_moved")) return;
  store.transaction([&] {
    own_sql(store).x("DROP TABLE IF EXISTS alert_tally");
    own_sql(store).x("CREATE TABLE alert_tally(strategy TEXT PRIMARY KEY, n INTEGER NOT NULL)");
    own_sql(store).x(
        "INSERT INTO alert_tally(strategy, n) SELECT strategy, COUNT(*) FROM alerts WHERE strategy IS NOT NULL "
        "GROUP BY strategy");
    own_sql(store).x(
        "CREATE TRIGGER alert_tally_added AFTER INSERT ON alerts WHEN NEW.strategy IS NOT NULL BEGIN "
        "INSERT INTO alert_tally(strategy, n) VALUES(NEW.strategy, 1) "
        "ON CONFLICT(strategy) DO UPDATE SET n = n + 1; END");
    // A strategy whose last alert goes keeps its row at n = 0, which is why alerts_per_strategy
    // filters on n > 0.
    own_sql(store).x(
        "CREATE TRIGGER alert_tally_removed AFTER DELETE ON alerts WHEN OLD.strategy IS NOT NULL BEGIN "
        "UPDATE alert_tally SET n = n - 1 WHERE strategy = OLD.strategy; END");
    // IS NOT compares nulls as values, so a move to or from a null strategy fires as well. Moving
    // an alert from "a" to "b" takes a from 3 to 2 and puts b at 1, or one higher if it had a row.
    // With a null old strategy the UPDATE matches nothing; with a null new one the SELECT yields
    // no row to insert.
    own_sql(store).x(
        "CREATE TRIGGER alert_tally_moved AFTER UPDATE OF strategy ON alerts "
        "WHEN OLD.strategy IS NOT NEW.strategy BEGIN "
        "UPDATE alert_tally SET n = n - 1 WHERE strategy = OLD.strategy; "
        "INSERT INTO alert_tally(strategy, n) SELECT NEW.strategy, 1 WHERE NEW.strategy IS NOT NULL "
        "ON CONFLICT(strategy) DO UPDATE SET n = n + 1; END");
  });
}

}  // namespace

// ---- the dashboard

// Read from the index of result and receipt time alone: each distinct result
// is found by one seek past the one before, and the day's rows of each are
// counted in place. Grouping in SQL sorted the day's rows through a temporary
// B-tree first, seven times the cost. An empty or null result is tallied
// under "".
std::map<std::string, std::int64_t, std::less<>> Views::alert_results_since(const std::string& since,
                                                                            std::optional<std::int64_t> upto) {
  std::map<std::string, std::int64_t, std::less<>> tally;
  // Goes at the end of each counting statement, so its value has to be the last argument; add()
  // appends it there. The seeks for distinct results below do not carry this bound.
  const std::string below = upto ? " AND rowid<=?" : "";
  auto add = [&](const std::string& result, const std::string& sql, Args args) {
    if (upto) args.emplace_back(*upto);
    // COUNT without GROUP BY gives one row even when nothing matches, so the result can be
    // dereferenced.
    const std::int64_t n = int_column(*own_sql(store_).one(sql + below, args), "alerts", "n", "result");
    // A result found only on older rows, or only past `upto`, counts 0 and gets no entry. The sum
    // is needed because several stored values can share the key "".
    if (n > 0) tally[result] += n;
  };
  // Nulls need their own count: MIN skips them and result=? never matches one.
  add("", "SELECT COUNT(*) AS n FROM alerts WHERE result IS NULL AND received_at>=?", {since});
  Json result = own_sql(store_).one("SELECT MIN(result) AS r FROM alerts WHERE result IS NOT NULL")->at("r");
  // With stored results "done" and "skip", the first seek gives "done", the next "skip", and the
  // third a null that ends the loop. The strict > in the seek is what moves it on.
  while (!result.is_null()) {
    const std::string text = result.is_string() ? result.get<std::string>() : std::string();
    // The value is bound as it was read, not as `text`, so that a stored value that is no string
    // is still matched by its own type while being tallied under "".
    add(text, "SELECT COUNT(*) AS n FROM alerts WHERE result=? AND received_at>=?", {result, since});
    result = own_sql(store_).one("SELECT MIN(result) AS r FROM alerts WHERE result>?", {result})->at("r");
  }
  return tally;
}

// One pass over the index of strategy and receipt time, which holds the rowids.
std::map<std::string, std::int64_t, std::less<>> Views::alerts_per_strategy() {
  std::map<std::string, std::int64_t, std::less<>> out;
  // Reads the tally table without checking for it, so an AlertCounts must have been made on this
  // database before; alert_count has a fallback instead.
  own_sql(store_).each("SELECT strategy, n FROM alert_tally WHERE n > 0", {},
                       [&](const Cells& c) { out[std::string(c.text(0))] = c.integer(1); });
  return out;
}

std::int64_t Views::newest_alert_rowid() {
  std::int64_t n = 0;
  // MAX over an empty table still yields one row, holding null, so the callback runs in that case
  // too.
  own_sql(store_).each("SELECT MAX(rowid) FROM alerts", {}, [&](const Cells& c) { n = c.integer(0); });
  return n;
}

// ---- the dashboard's kept alert counts

AlertCounts::AlertCounts(Store& store, std::int64_t fresh_rows)
    : store_(store), fresh_rows_(fresh_rows), held_(store.hold_rows("alerts")) {
  keep_alert_tally(store_);
}

// Sums key by key; a key not yet present starts from 0.
void AlertCounts::Counts::add(const Counts& more) {
  for (const auto& [k, n] : more.per_strategy) per_strategy[k] += n;
  for (const auto& [k, n] : more.results) results[k] += n;
}

// Fills in the results alone and leaves per_strategy empty. It compares against since_, so read()
// must set that before calling here.
AlertCounts::Counts AlertCounts::range(std::int64_t after, std::optional<std::int64_t> upto) const {
  Counts out;
  // NOT INDEXED keeps SQLite off the secondary indexes but still lets it seek by rowid, so the
  // work follows the number of rows past `after`, not the size of the day.
  std::string sql = "SELECT result, received_at>=? AS recent, COUNT(*) FROM alerts NOT INDEXED WHERE rowid>?";
  Args args{since_, after};
  if (upto) {
    sql += " AND rowid<=?";
    args.emplace_back(*upto);
  }
  own_sql(store_).each(sql + " GROUP BY result, recent", args, [&](const Cells& c) {
    // `recent` is null for a row with no receipt time and 0 for one before since_; both groups are
    // dropped. A null and an empty result form separate SQL groups, hence += and not assignment.
    if (c.type(1) != Cells::Type::null && c.integer(1) != 0) out.results[std::string(c.text(0))] += c.integer(2);
  });
  return out;
}

// With 2000 alerts in unbroken rowids and 512 fresh rows, settled is 1488: rows 1 to 1488 are kept
// and 1489 to 2000 counted anew. At 2100 alerts settled is 1588, so the kept part gains 1489 to
// 1588. With fewer rows than fresh_rows_ settled stays 0 and nothing is kept.
void AlertCounts::read(const std::string& since) {
  const std::int64_t settled = std::max<std::int64_t>(Views(store_).newest_alert_rowid() - fresh_rows_, 0);
  if (since != since_ || !store_.intact(*held_)) {
    since_ = since;
    Views views(store_);
    // Replaces the kept counts outright, since the old ones belong to another `since` or to rows
    // that have changed.
    kept_ = Counts{{}, views.alert_results_since(since, settled)};
    store_.hold_upto(*held_, settled);
  } else if (settled > held_->upto) {
    // Must run before hold_upto moves the mark, as the old mark is where the added range begins;
    // the other way round these rows would be missed.
    kept_.add(range(held_->upto, settled));
    store_.hold_upto(*held_, settled);
  }
  // The fresh rows go into a copy. Added to kept_ they would be counted again at the next read.
  shown_ = kept_;
  shown_.add(range(held_->upto, std::nullopt));
  // Each strategy's count over the whole history is the store's, kept as
  // the rows are written.
  shown_.per_strategy = Views(store_).alerts_per_strategy();
}

// A strategy with no entry has 0 signals, and so has any strategy before the first read().
std::int64_t AlertCounts::signals(const std::string& strategy) const {
  const auto it = shown_.per_strategy.find(strategy);
  return it == shown_.per_strategy.end() ? 0 : it->second;
}

// Shares its condition with working_per_strategy, so the total and the split agree on what counts
// as working.
std::int64_t Views::working_orders() {
  return count_in(own_sql(store_).one("SELECT COUNT(*) AS n FROM orders WHERE " + Orders::working_condition()),
                  "orders");
}

// A strategy with no working order is absent from the map, not present with 0.
std::map<std::string, std::int64_t> Views::working_per_strategy() {
  std::map<std::string, std::int64_t> out;
  for (const Row& r : own_sql(store_).q("SELECT strategy, COUNT(*) AS n FROM orders WHERE " +
                                        Orders::working_condition() + " GROUP BY strategy"))
    out[text_column(r, "orders", "strategy", "strategy")] = int_column(r, "orders", "n", "strategy");
  return out;
}

std::vector<Row> Views::newest_alerts(const std::string& strategy, std::int64_t limit) {
  // The always-true condition lets each filter below start with AND, whichever of them apply.
  std::string sql = "SELECT * FROM alerts WHERE 1=1";
  Args args;
  if (!strategy.empty()) {
    sql += " AND strategy=?";
    args.push_back(strategy);
  }
  sql += " ORDER BY received_at DESC LIMIT ?";
  // SQLite takes a negative LIMIT as no limit, so a caller wanting a bound must pass zero or more.
  args.push_back(limit);
  return own_sql(store_).q(sql, args);
}

std::vector<Row> Views::newest_orders(const std::string& strategy, const std::string& account_ref,
                                      std::int64_t limit) {
  std::string sql = "SELECT * FROM orders WHERE 1=1";
  Args args;
  if (!strategy.empty()) {
    sql += " AND strategy=?";
    args.push_back(strategy);
  }
  if (!account_ref.empty()) {
    sql += " AND account_ref=?";
    args.push_back(account_ref);
  }
  sql += " ORDER BY created_at DESC LIMIT ?";
  args.push_back(limit);
  return own_sql(store_).q(sql, args);
}

// A ref that finds no order falls through to the broker id. That lookup is not tied to an account,
// so where several orders carry the id the latest created wins.
std::optional<Row> Views::order_terms(const std::string& order_ref, const std::string& broker_order_id) {
  std::optional<Row> r;
  if (!order_ref.empty())
    r = own_sql(store_).one("SELECT side, qty, price, inst FROM orders WHERE order_ref=?", {order_ref});
  if (!r && !broker_order_id.empty())
    r = own_sql(store_).one(
        "SELECT side, qty, price, inst FROM orders WHERE broker_order_id=? ORDER BY created_at DESC LIMIT 1",
        {broker_order_id});
  return r;
}

std::vector<Row> Views::alerts_journal(std::int64_t limit) {
  return own_sql(store_).q(
      "SELECT id, seq, source, kind, strategy, strategy_name, received_at, at, expires_at, replay, result, reason, "
      "detail, msg FROM alerts ORDER BY received_at DESC LIMIT ?",
      {limit});
}

std::optional<Row> Views::last_alert(const std::string& strategy) {
  return own_sql(store_).one(
      "SELECT id, received_at, kind, result, reason, detail FROM alerts WHERE strategy=? "
      "ORDER BY received_at DESC LIMIT 1",
      {strategy});
}

std::vector<Row> Views::alert_orders(const Json& alert_id) {
  return own_sql(store_).q(
      "SELECT side, qty, inst, status, filled_qty, avg_price, account_ref FROM orders WHERE alert_id=?", {alert_id});
}

std::int64_t Views::alert_count(const std::string& strategy) {
  // The tally answers at once where the file keeps it (the triggers are made
  // with it, in one commit); counting the rows walks every alert of a
  // strategy, 60 ms for a history of half a million.
  if (store_.has_trigger("alert_tally_moved"))
    return count_in(own_sql(store_).one("SELECT n FROM alert_tally WHERE strategy=?", {strategy}), "alert_tally");
  // Reached where the triggers were not yet made, so the answer does not depend on an AlertCounts
  // having been built.
  return count_in(own_sql(store_).one("SELECT COUNT(*) AS n FROM alerts WHERE strategy=?", {strategy}), "alerts");
}

std::vector<Row> Views::strategies_by_age() {
  return own_sql(store_).q("SELECT * FROM strategies ORDER BY created_at");
}

std::optional<Row> Views::strategy_row(const std::string& sid) {
  return own_sql(store_).one("SELECT * FROM strategies WHERE id=?", {sid});
}

std::vector<Row> Views::sent_orders(const std::string& account_ref) {
  return own_sql(store_).q(
      "SELECT order_ref, strategy, tag, broker_order_id, sent_at, created_at FROM orders "
      "WHERE account_ref=? AND broker_order_id IS NOT NULL",
      {account_ref});
}

// ---- the state reports

std::optional<std::string> Views::order_account(const std::string& order_ref) {
  // Absent means there is no such order.
  auto row = own_sql(store_).one("SELECT account_ref FROM orders WHERE order_ref=?", {order_ref});
  if (!row) return std::nullopt;
  return text_column(*row, "orders", "account_ref", "account_ref");
}

std::vector<Row> Views::service_strategies() {
  return own_sql(store_).q(
      "SELECT id, code, client, remote_id, enabled, settings FROM strategies WHERE source='zentrovia' "
      "AND code IS NOT NULL ORDER BY created_at");
}

std::vector<Row> Views::orders_of_day(const std::string& day, const std::string& next_day,
                                      const std::string& account_ref, const std::optional<std::set<std::string>>& refs,
                                      std::size_t slice) {
  // The range keeps the read on the created_at index; the date test keeps
  // exactly the rows stamped that day.
  std::string sql =
      "SELECT order_ref, alert_id, strategy, account_ref, inst, side, qty, price, product, tag, status, "
      "broker_order_id, filled_qty, avg_price, message, created_at, sent_at, updated_at FROM orders WHERE "
      "created_at >= ? AND created_at < ? AND substr(created_at,1,10)=?";
  // The day is bound twice, once as the lower bound and once for the exact date test.
  Args args{day, next_day, day};
  if (!account_ref.empty()) {
    sql += " AND account_ref=?";
    args.emplace_back(account_ref);
  }
  // A delta names a few orders: read those alone, not the whole day's.
  if (refs && refs->size() <= slice) {
    sql += " AND order_ref IN (";
    for (const std::string& r : *refs) {
      // The first ref is recognised by the number of values bound so far: 3, or 4 with an account.
      // Two refs with an account see 4 and then 5, giving "?,?". A further filter added above
      // would have to change these numbers.
      sql += args.size() == (account_ref.empty() ? 3u : 4u) ? "?" : ",?";
      args.emplace_back(r);
    }
    // An empty set becomes IN (NULL), which matches no row, whereas absent refs put no limit on
    // the orders.
    sql += refs->empty() ? "NULL)" : ")";
  }
  sql += " ORDER BY created_at";
  return own_sql(store_).q(sql, args);
}

std::optional<Row> Views::alert_message(const std::string& alert_id) {
  return own_sql(store_).one("SELECT source, msg FROM alerts WHERE id=?", {alert_id});
}

// The ids come back in no set order, and an id carried by two of the account's orders comes back
// twice.
std::vector<std::string> Views::known_broker_ids(const std::string& account_ref, const std::vector<std::string>& ids) {
  Args args{account_ref};
  for (const std::string& id : ids) args.emplace_back(id);
  std::vector<std::string> out;
  for (const Row& row :
       own_sql(store_).q("SELECT broker_order_id FROM orders WHERE account_ref=? AND broker_order_id IN (" +
                             value_marks(ids.size()) + ")",
                         args))
    out.push_back(text_column(row, "orders", "broker_order_id", "broker_order_id"));
  return out;
}

std::vector<FillRow> Views::account_fills(const std::string& account_ref) {
  std::vector<FillRow> out;
  for (const Row& r : own_sql(store_).q(
           "SELECT day, inst_key, side, qty, price FROM fills WHERE account_ref=? ORDER BY id", {account_ref}))
    out.push_back(FillRow::from_row(r));
  return out;
}

std::string Views::newest_product(const std::string& account_ref, const std::string& inst_key) {
  auto row = own_sql(store_).one(
      "SELECT product FROM orders WHERE account_ref=? AND inst_key=? ORDER BY created_at DESC LIMIT 1",
      {account_ref, inst_key});
  return row ? text_column(*row, "orders", "product", "product") : "";
}

// The limit counts orders, not instruments, so an instrument traded repeatedly is listed
// repeatedly.
std::vector<std::string> Views::newest_order_insts(const std::string& account_ref, std::int64_t limit) {
  std::vector<std::string> out;
  for (const Row& r : own_sql(store_).q("SELECT inst FROM orders WHERE account_ref=? ORDER BY created_at DESC LIMIT ?",
                                        {account_ref, limit}))
    out.push_back(text_column(r, "orders", "inst", "inst"));
  return out;
}

std::vector<Views::InstFill> Views::fills_with_inst(const std::string& day, const std::string& account_ref,
                                                    std::optional<std::int64_t> after,
                                                    const std::optional<std::string>& since) {
  // The left join keeps a fill whose order is not in the table; its instrument is then null in the
  // row.
  std::string sql =
      "SELECT f.id AS id, f.ts AS ts, f.side AS side, f.qty AS qty, f.price AS price, o.inst AS inst FROM fills f "
      "LEFT JOIN orders o ON o.order_ref=f.order_ref WHERE f.day=? AND f.account_ref=?";
  Args args{day, account_ref};
  if (after) {
    // Strictly greater, so passing the last fill id already seen continues without repeating it;
    // the time filter below includes its own moment. Both apply when both are given.
    sql += " AND f.id>?";
    args.emplace_back(*after);
  }
  if (since) {
    sql += " AND f.ts>=?";
    args.emplace_back(*since);
  }
  std::vector<InstFill> out;
  for (const Row& r : own_sql(store_).q(sql + " ORDER BY f.id", args))
    out.push_back({FillRow::from_row(r), text_column(r, "orders", "inst", "id")});
  return out;
}

void Views::trades(const std::string& day, std::int64_t after, const std::string& account_ref, const Store::Each& row) {
  // The callback gets cells by position, so the order of this list is part of the contract: fill
  // id is 0, quantity 6, price 7 and alert id 11. A new column belongs at the end.
  std::string sql =
      "SELECT f.id AS id, f.ts AS ts, f.order_ref AS order_ref, f.strategy AS strategy, f.account_ref AS "
      "account_ref, f.side AS side, f.qty AS qty, f.price AS price, o.broker_order_id AS broker_order_id, o.tag AS "
      "tag, o.inst AS inst, o.alert_id AS alert_id FROM fills f LEFT JOIN orders o ON "
      "o.order_ref=f.order_ref WHERE f.day=? AND f.id>?";
  Args args{day, after};
  if (!account_ref.empty()) {
    sql += " AND f.account_ref=?";
    args.emplace_back(account_ref);
  }
  sql += " ORDER BY f.id";
  own_sql(store_).each(sql, args, row);
}

// ---- the executor pair and the updater

bool Views::unsent_order(const std::optional<std::string>& account_ref) {
  // An absent account means any; an empty string is still matched as an account ref.
  if (!account_ref) return own_sql(store_).one("SELECT 1 FROM orders WHERE status='new' LIMIT 1").has_value();
  return own_sql(store_)
      .one("SELECT 1 FROM orders WHERE account_ref=? AND status='new' LIMIT 1", {*account_ref})
      .has_value();
}

// ---- the setup file

std::vector<Row> Views::strategies_for_export() {
  // The id breaks ties between equal creation times, so repeated exports of the same rows keep one
  // order.
  return own_sql(store_).q("SELECT * FROM strategies ORDER BY created_at, id");
}

}  // namespace executor
