/*
 * Turns calls on the orders table into SQL statements, and their results into OrderRow values,
 * counts or plain texts. Reads by ref, group or filter go through rows(), which puts the full
 * column list before a caller's tail. Reads of working rows share the condition that
 * working_where() builds together with its arguments. apply() and the conditional marks return a
 * JSON event for the change. The marks put the status they need in the WHERE clause and learn from
 * the changed-row count whether they won, so the status column settles races between callers.
 */
#include "executor/ledger/orders.h"

#include <mutex>

#include "executor/store/store.h"
#include "executor/store/sql/sql.h"

namespace executor {

namespace {

// The WORKING words as comparisons, in their order: SQLite tests a list of
// more than two values through a temporary table built for every row written.
const std::string& working_text() {
  // Built once, on first use. Two words a and b would give (status='a' OR status='b'). The outer
  // brackets hold the ORs together when the text follows other conditions joined by AND.
  static const std::string text = [] {
    std::string s = "(";
    for (std::size_t i = 0; i < WORKING.size(); ++i) (s += i ? " OR status='" : "status='").append(WORKING[i]) += "'";
    return s + ")";
  }();
  return text;
}

// An absent text becomes a JSON null, while a present but empty text stays an empty text.
Json nullable(const NullableText& t) { return t ? Json(*t) : Json(); }

// Every column, named, in place of "*": the rows are read in place.
const std::string& select_rows() {
  static const std::string text = "SELECT " + OrderRow::columns();
  return text;
}

}  // namespace

// The same string that working_where() appends, so an index made from it matches the text of those
// queries.
const std::string& Orders::working_condition() { return working_text(); }

std::vector<OrderRow> Orders::rows(std::string_view tail, const Args& args) {
  std::vector<OrderRow> out;
  std::string sql = select_rows();
  // The tail brings its own leading space, as in " FROM orders WHERE ...", because nothing is put
  // between it and the last column.
  sql.append(tail);
  own_sql(store_).each(sql, args, [&](const Cells& c) { out.push_back(OrderRow::from_cells(c)); });
  return out;
}

// No LIMIT is added: every match is read and the first is kept, so this suits tails that match one
// row or none.
std::optional<OrderRow> Orders::first(std::string_view tail, const Args& args) {
  std::vector<OrderRow> found = rows(tail, args);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::vector<std::string> Orders::texts(std::string_view sql, const Args& args) {
  std::vector<std::string> out;
  for (const Row& r : own_sql(store_).q(sql, args)) {
    // Takes the row's first key, whatever its name, so the statement must select exactly one
    // column.
    const auto it = r.begin();
    out.push_back(text_column(r, "orders", it.key(), "order_ref"));
  }
  return out;
}

// The statement must name its result n, since the value is looked up under that name.
std::int64_t Orders::count(std::string_view sql, const Args& args) {
  auto r = own_sql(store_).one(sql, args);
  return r ? int_column(*r, "orders", "n", "order_ref") : 0;
}

// ---- reading rows

std::optional<OrderRow> Orders::get(const std::string& order_ref) {
  return first(" FROM orders WHERE order_ref=?", {order_ref});
}

std::optional<OrderRow> Orders::get_on(const std::string& order_ref, const std::string& account_ref) {
  return first(" FROM orders WHERE order_ref=? AND account_ref=?", {order_ref, account_ref});
}

std::optional<OrderStatus> Orders::status(const std::string& order_ref) {
  // Only the status is selected. The ref, already known, is put into the row by hand so that
  // from_row() can parse it as it does a full row.
  auto r = own_sql(store_).one("SELECT status FROM orders WHERE order_ref=?", {order_ref});
  if (!r) return std::nullopt;
  (*r)["order_ref"] = order_ref;
  return OrderRow::from_row(*r).status;
}

// Only order_ref, status and group_id come from the table here; the other fields of the result say
// nothing about the order.
std::optional<OrderRow> Orders::status_and_group(const std::string& order_ref) {
  auto r = own_sql(store_).one("SELECT status, group_id FROM orders WHERE order_ref=?", {order_ref});
  if (!r) return std::nullopt;
  (*r)["order_ref"] = order_ref;
  return OrderRow::from_row(*r);
}

std::optional<OrderRow> Orders::by_broker_id(const std::string& account_ref, const std::string& broker_order_id) {
  return first(" FROM orders WHERE account_ref=? AND broker_order_id=?", {account_ref, broker_order_id});
}

// No OrderRow is built, so a row whose other columns cannot be read still counts as holding the
// id.
bool Orders::broker_id_taken(const std::string& account_ref, const std::string& broker_order_id) {
  return own_sql(store_)
      .one("SELECT 1 FROM orders WHERE account_ref=? AND broker_order_id=? LIMIT 1", {account_ref, broker_order_id})
      .has_value();
}

bool Orders::none_went_out(const std::string& alert_id) {
  // In SQLite a comparison yields 1 or 0, so the SUM counts the rows that pass all three tests. A
  // NULL message adds nothing and leaves its row unproven. The outer COALESCE is for an alert with
  // no rows, where SUM gives NULL.
  const std::optional<Row> r = own_sql(store_).one(
      "SELECT COUNT(*) AS n, COALESCE(SUM(status='failed' AND message=? AND COALESCE(broker_order_id, '')=''), 0) "
      "AS proven FROM orders WHERE alert_id=?",
      {std::string(NEVER_SENT), alert_id});
  const std::int64_t n = r ? r->at("n").get<std::int64_t>() : 0;
  // Three orders of which two are proven give n=3 and proven=2, so false. Without n > 0 an alert
  // with no orders would pass as 0 == 0; the test also keeps r from being read when it is absent.
  return n > 0 && r->at("proven").get<std::int64_t>() == n;
}

std::set<std::string> Orders::broker_ids(const std::string& account_ref) {
  std::set<std::string> out;
  for (std::string& id :
       texts("SELECT broker_order_id FROM orders WHERE account_ref=? AND broker_order_id IS NOT NULL", {account_ref}))
    out.insert(std::move(id));
  return out;
}

std::vector<OrderRow> Orders::group(const std::string& group_id) {
  return rows(" FROM orders WHERE group_id=? ORDER BY rowid", {group_id});
}

// Each condition ends in " AND " and the working text closes the clause, so an empty filter still
// gives a valid statement. With strategy "s1" alone the result is " FROM orders WHERE strategy=?
// AND (...)" and args gains "s1".
std::string Orders::working_where(const OrderFilter& f, Args& args) {
  std::string sql = " FROM orders WHERE ";
  // The columns in the order of the working index, so the read stays on it.
  for (auto [col, value] : {std::pair{"strategy", &f.strategy}, {"account_ref", &f.account_ref},
                            {"inst_key", &f.inst_key}, {"group_id", &f.group_id}})
    if (*value) {
      (sql += col) += "=? AND ";
      // Pushed in the same pass that writes its "=?", which keeps the arguments in the order of
      // the placeholders.
      args.push_back(**value);
    }
  // The purpose is written into the text, not bound, so it adds no argument; the word comes from
  // the Purpose enum.
  if (f.purpose) ((sql += "purpose='") += text(*f.purpose)) += "' AND ";
  // A "new" row passes only with a non-empty broker id: comparing NULL with '' gives NULL, which
  // does not pass.
  if (f.at_broker) sql += "(status<>'new' OR broker_order_id<>'') AND ";
  return sql + working_text();
}

std::vector<OrderRow> Orders::working(const OrderFilter& f) {
  Args args;
  std::string sql = working_where(f, args);
  if (f.order == OrderFilter::Order::journalled) sql += " ORDER BY rowid";
  // The rowid settles ties between rows with the same created_at.
  if (f.order == OrderFilter::Order::oldest_first) sql += " ORDER BY created_at, rowid";
  return rows(sql, args);
}

// f.order has no effect here; only working() adds an ORDER BY.
std::vector<std::string> Orders::working_refs(const OrderFilter& f) {
  Args args;
  const std::string where = working_where(f, args);
  return texts("SELECT order_ref" + where, args);
}

bool Orders::any_working(const OrderFilter& f) {
  Args args;
  const std::string where = working_where(f, args);
  return own_sql(store_).one("SELECT 1" + where + " LIMIT 1", args).has_value();
}

std::vector<std::string> Orders::working_accounts(const OrderFilter& f) {
  Args args;
  const std::string where = working_where(f, args);
  return texts("SELECT DISTINCT account_ref" + where, args);
}

// The same two statuses that mark_failed() accepts, so a row from here can be marked failed unless
// it moves on in between.
std::vector<OrderRow> Orders::unanswered() { return rows(" FROM orders WHERE status IN ('new','sent')"); }

// Pages by rowid, not by offset. With open rows 38, 41, 45 and 50, after=40 and limit=2 give 41
// and 45, and a next call with after=45 gives 50.
std::vector<Orders::Paged> Orders::open_after(std::int64_t after, int limit) {
  std::vector<Paged> out;
  for (const Row& r :
       own_sql(store_).q("SELECT rowid AS rid, * FROM orders WHERE status='open' AND rowid>? ORDER BY rowid LIMIT ?",
                         {after, limit})) {
    // The entry is added and its rowid set before the row is parsed, so a caller can page past a
    // row that fails.
    Paged& p = out.emplace_back();
    p.rowid = int_column(r, "orders", "rid", "order_ref");
    try {
      // When this throws RowError, p.row stays absent and only the error text is filled. Other
      // exceptions end the whole read.
      p.row = OrderRow::from_row(r);
    } catch (const RowError& e) {
      p.error = e.what();
    }
  }
  return out;
}

std::vector<OrderRow> Orders::failed_exits(const std::string& account_ref, const std::string& since,
                                           const std::vector<std::string_view>& words) {
  // One LIKE per word, joined by OR: two words give "lower(message) LIKE ? OR lower(message) LIKE
  // ?". The words must not be empty as a list, because the brackets around this text need a
  // condition.
  std::string any;
  // Account and time come first, as their placeholders stand before those of the words. `since` is
  // compared directly with created_at, so it must be in the same format.
  Args args = {account_ref, since};
  for (std::string_view w : words) {
    any += std::string(any.empty() ? "" : " OR ") + "lower(message) LIKE ?";
    args.push_back("%" + std::string(w) + "%");
  }
  return rows(" FROM orders WHERE account_ref=? AND purpose='close' AND status IN "
              "('failed', 'rejected') AND created_at>=? AND (" +
                  any + ") ORDER BY created_at",
              args);
}

// "Latest" goes by updated_at, so an older order that was changed last wins over a newer one. Rows
// with nothing booked are passed over.
std::string Orders::last_filled_product(const std::string& strategy, const std::string& account_ref) {
  auto r = own_sql(store_).one(
      "SELECT product FROM orders WHERE strategy=? AND account_ref=? AND applied_qty>0 "
      "ORDER BY updated_at DESC LIMIT 1",
      {strategy, account_ref});
  return r ? text_column(*r, "orders", "product", "order_ref") : "";
}

bool Orders::any_of(const std::string& strategy) {
  return own_sql(store_).one("SELECT 1 FROM orders WHERE strategy=? LIMIT 1", {strategy}).has_value();
}

// ---- counts

std::uint64_t Orders::version() { return store_.version("orders"); }

std::int64_t Orders::newest_rowid() {
  auto newest = own_sql(store_).one("SELECT MAX(rowid) AS m FROM orders");
  return newest ? int_column(*newest, "orders", "m", "order_ref") : 0;
}

std::int64_t Orders::count_of(const std::string& strategy) {
  return count("SELECT COUNT(*) AS n FROM orders WHERE strategy=?", {strategy});
}

namespace {
// Expects each row to carry the columns strategy and n, which both callers select under those
// names.
std::vector<std::pair<std::string, std::int64_t>> per_strategy(const std::vector<Row>& rows) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const Row& r : rows)
    out.emplace_back(text_column(r, "orders", "strategy", "strategy"), int_column(r, "orders", "n", "strategy"));
  return out;
}
}  // namespace

std::vector<std::pair<std::string, std::int64_t>> Orders::counts_by_strategy() {
  return per_strategy(
      own_sql(store_).q("SELECT strategy, COUNT(*) AS n FROM orders WHERE strategy IS NOT NULL GROUP BY strategy"));
}

// Strictly after, so passing a value from newest_rowid() leaves out the rows already there at that
// time.
std::vector<std::pair<std::string, std::int64_t>> Orders::counts_by_strategy_after(std::int64_t after) {
  return per_strategy(
      own_sql(store_).q("SELECT strategy, COUNT(*) AS n FROM orders WHERE rowid>? AND strategy IS NOT NULL "
                        "GROUP BY strategy",
                        {after}));
}

// Counts alerts, not orders: an alert that opened through three orders counts once. Rows without
// an alert id are not counted.
std::int64_t Orders::entries_since(const std::string& strategy, const std::string& account_ref,
                                   const std::string& since) {
  return count(
      "SELECT COUNT(DISTINCT alert_id) AS n FROM orders WHERE strategy=? AND account_ref=? AND purpose='open' "
      "AND alert_id IS NOT NULL AND alert_id<>'' AND created_at>=?",
      {strategy, account_ref, since});
}

std::int64_t Orders::rows_since(const std::string& account_ref, const std::string& since) {
  return count("SELECT COUNT(*) AS n FROM orders WHERE account_ref=? AND created_at>=?", {account_ref, since});
}

// Counts rows, so two rejected orders of one alert count as two, unlike in entries_since().
std::int64_t Orders::errors_since(const std::string& strategy, const std::string& account_ref,
                                  const std::string& since) {
  return count(
      "SELECT COUNT(*) AS n FROM orders WHERE strategy=? AND account_ref=? AND status IN ('rejected','failed') "
      "AND created_at>=?",
      {strategy, account_ref, since});
}

// ---- writing

std::int64_t Orders::insert(const OrderRow& o) {
  // Columns, placeholders and values match by position, so all three must change together. price,
  // avg_price, broker_order_id and sent_at are not written, and whatever `o` holds for them is
  // ignored; mark_sent() fills in price and sent_at.
  return own_sql(store_).insert(
      "INSERT INTO orders (order_ref,alert_id,strategy,account_ref,inst_key,inst,side,qty,product,tag,purpose,"
      "status,filled_qty,message,step,created_at,updated_at,applied_qty,group_id) "
      "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      {o.order_ref, o.alert_id, o.strategy, o.account_ref, o.inst_key, o.inst, text(o.side), o.qty, o.product, o.tag,
       text(o.purpose), text(o.status), o.filled_qty, o.message, o.step, o.created_at, o.updated_at, o.applied_qty,
       o.group_id});
}

void Orders::insert_adopted(const OrderRow& o) {
  Json row = Json::object();
  row["order_ref"] = o.order_ref;
  row["alert_id"] = o.alert_id;
  row["strategy"] = o.strategy;
  row["account_ref"] = o.account_ref;
  row["inst_key"] = o.inst_key;
  row["inst"] = o.inst;
  row["side"] = text(o.side);
  row["qty"] = o.qty;
  row["price"] = nullable(or_null(o.price));
  row["product"] = o.product;
  row["tag"] = o.tag;
  row["purpose"] = text(o.purpose);
  row["status"] = text(o.status);
  row["broker_order_id"] = o.broker_order_id;
  row["filled_qty"] = o.filled_qty;
  row["avg_price"] = nullable(or_null(o.avg_price));
  row["message"] = o.message;
  row["step"] = o.step;
  row["created_at"] = o.created_at;
  row["sent_at"] = o.sent_at;
  row["updated_at"] = o.updated_at;
  row["applied_qty"] = o.applied_qty;
  row["group_id"] = o.group_id;
  // Keyed on order_ref, so a row already stored under that ref is written over, where insert()
  // expects a new ref.
  own_sql(store_).upsert("orders", row, "order_ref");
}

// No status is tested. Given status, filled_qty and applied_more, the statement is "UPDATE orders
// SET status=?,filled_qty=?,applied_qty=applied_qty+?,updated_at=? WHERE order_ref=?". The event
// is returned whether or not a row had that ref.
Json Orders::apply(const std::string& order_ref, const OrderChange& c, const std::string& at) {
  std::string sets;
  Args args;
  Json event = Json{{"order_ref", order_ref}};
  // Writes the column's text, its argument and its event entry together, so the three cannot get
  // out of step. The argument is copied before the value is moved into the event.
  auto set = [&](const char* col, Json value) {
    sets.append(col) += "=?,";
    args.push_back(value);
    event[col] = std::move(value);
  };
  if (c.status) set("status", std::string(text(*c.status)));
  if (c.qty) set("qty", *c.qty);
  if (c.price) set("price", *c.price);
  if (c.step) set("step", *c.step);
  // Two layers of optional: an absent outer one leaves the column alone, while a given one holding
  // nothing writes NULL. avg_price and message work the same way.
  if (c.broker_order_id) set("broker_order_id", nullable(*c.broker_order_id));
  if (c.filled_qty) set("filled_qty", *c.filled_qty);
  if (c.avg_price) set("avg_price", nullable(*c.avg_price));
  if (c.message) set("message", nullable(*c.message));
  if (c.applied_more) {
    // Added to the stored value inside SQL, so the caller need not know the current quantity.
    sets += "applied_qty=applied_qty+?,";
    args.push_back(*c.applied_more);
  }
  // These two go last because their placeholders end the statement.
  args.push_back(at);
  args.push_back(order_ref);
  event["updated_at"] = at;
  // Each set leaves a trailing comma and updated_at follows it, so a change with no fields is
  // still a valid update.
  own_sql(store_).x("UPDATE orders SET " + sets + "updated_at=? WHERE order_ref=?", args);
  return event;
}

std::optional<Json> Orders::mark_sent(const std::string& order_ref, const std::string& price, const std::string& at) {
  // The one way a row reaches a broker: only a row still "new" is marked
  // sent, and the mark is committed before the call.
  if (own_sql(store_).x(
          "UPDATE orders SET status='sent', price=?, sent_at=?, updated_at=? WHERE order_ref=? AND status='new'",
          {price, at, at, order_ref}) == 0)
    return std::nullopt;
  return Json{{"order_ref", order_ref}, {"status", "sent"}, {"price", price}, {"sent_at", at}, {"updated_at", at}};
}

namespace {
// A status with its message, written only when `sql`'s status test holds.
std::optional<Json> mark(Store& store, std::string_view sql, const char* status, const std::string& order_ref,
                         const std::string& message, const std::string& at) {
  // Binds by position, so `sql` must take message, time and ref in that order. `status` must
  // repeat the word that `sql` sets, as the event is built from it.
  if (own_sql(store).x(sql, {message, at, order_ref}) == 0) return std::nullopt;
  return Json{{"order_ref", order_ref}, {"status", status}, {"message", message}, {"updated_at", at}};
}
}  // namespace

std::optional<Json> Orders::mark_failed(const std::string& order_ref, const std::string& message,
                                        const std::string& at) {
  return mark(store_,
              "UPDATE orders SET status='failed', message=?, updated_at=? WHERE order_ref=? AND status IN "
              "('new','sent')",
              "failed", order_ref, message, at);
}

std::optional<Json> Orders::mark_cancelled_unsent(const std::string& order_ref, const std::string& message,
                                                  const std::string& at) {
  // Conditional on "new": placing marks the row "sent" the same way, so
  // exactly one of the two wins and a cancelled row is never sent.
  return mark(store_,
              "UPDATE orders SET status='cancelled', message=?, updated_at=? WHERE order_ref=? AND status='new'",
              "cancelled", order_ref, message, at);
}

// Leaves updated_at as it was and returns no event.
void Orders::move_account(const std::string& from, const std::string& to) {
  own_sql(store_).x("UPDATE orders SET account_ref=? WHERE account_ref=?", {to, from});
}

// Unlike apply() with applied_more, this leaves updated_at alone, so it does not change which row
// last_filled_product() takes as latest.
void Orders::add_applied(const std::string& order_ref, std::int64_t delta) {
  own_sql(store_).x("UPDATE orders SET applied_qty=applied_qty+? WHERE order_ref=?", {delta, order_ref});
}

}  // namespace executor
