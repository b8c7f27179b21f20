// The orders table: every statement on it, with its status, side and purpose
// words, is here. A change to an existing row is an OrderChange; the three
// conditional marks ("sent", failed, cancelled before sending) are the only
// writes that test the row's status first.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <string_view>
#include <utility>
#include <vector>

#include "executor/core/json.h"
#include "executor/ledger/rows.h"

namespace executor {

class Store;

// A column value that may be written as NULL.
using NullableText = std::optional<std::string>;
// NULL for the empty text.
inline NullableText or_null(std::string s) { return s.empty() ? NullableText() : NullableText(std::move(s)); }

// The columns one write of an existing row sets, besides updated_at: only
// those given. The row's event names them in this order.
struct OrderChange {
  std::optional<OrderStatus> status{};
  std::optional<std::int64_t> qty{};
  std::optional<std::string> price{};
  std::optional<std::int64_t> step{};
  std::optional<NullableText> broker_order_id{};
  std::optional<std::int64_t> filled_qty{};
  std::optional<NullableText> avg_price{};
  std::optional<NullableText> message{};
  // Added to the booked quantity, by the fill written in the same
  // transaction; not part of the change told to listeners.
  std::optional<std::int64_t> applied_more{};
};

// Which working rows a read takes. The statement's text is made from which
// fields are given, never from their values, which are bound.
struct OrderFilter {
  std::optional<std::string> strategy{}, account_ref{}, inst_key{}, group_id{};
  std::optional<Purpose> purpose{};
  // Only the rows a broker's book can hold: past "new", or given a broker id.
  // A burst of alerts leaves many rows journalled and not yet sent, which a
  // book read has nothing to look up for.
  bool at_broker = false;
  enum class Order { any, journalled, oldest_first } order = Order::any;
};

// The words of a row a restart proved never went out: journalled, never
// marked sent, and nowhere at the broker.
inline constexpr std::string_view NEVER_SENT = "never sent (the executor stopped before sending it)";

class Orders {
 public:
  explicit Orders(Store& store) : store_(store) {}

  // ---- reading rows
  std::optional<OrderRow> get(const std::string& order_ref);
  std::optional<OrderRow> get_on(const std::string& order_ref, const std::string& account_ref);
  // The row's status alone; absent when there is no such row.
  std::optional<OrderStatus> status(const std::string& order_ref);
  // The row with its status and group alone read; absent when there is no such row.
  std::optional<OrderRow> status_and_group(const std::string& order_ref);
  std::optional<OrderRow> by_broker_id(const std::string& account_ref, const std::string& broker_order_id);
  bool broker_id_taken(const std::string& account_ref, const std::string& broker_order_id);
  // Whether the alert has orders and every one of them is proven never to
  // have left the executor: failed as NEVER_SENT, with no broker id.
  bool none_went_out(const std::string& alert_id);
  std::set<std::string> broker_ids(const std::string& account_ref);
  // A group's rows in the order they were journalled.
  std::vector<OrderRow> group(const std::string& group_id);
  // Working rows named by `f`: every field given narrows them, and `order`
  // says how they come (as the store finds them, as journalled, oldest first).
  std::vector<OrderRow> working(const OrderFilter& f = {});
  // The refs of those rows; whether there is one; their distinct accounts.
  std::vector<std::string> working_refs(const OrderFilter& f);
  bool any_working(const OrderFilter& f);
  std::vector<std::string> working_accounts(const OrderFilter& f = {});
  // Rows a stopped process may have left between journal and answer.
  std::vector<OrderRow> unanswered();
  // Up to `limit` open rows after rowid `after`, each with its rowid, read
  // one by one: a row that cannot be read carries its error instead, so it
  // holds back none of the others.
  struct Paged {
    std::int64_t rowid = 0;
    std::optional<OrderRow> row{};
    std::string error{};
  };
  std::vector<Paged> open_after(std::int64_t after, int limit);
  // Today's failed or rejected exits of an account whose message holds one
  // of `words` (lower case), oldest first.
  std::vector<OrderRow> failed_exits(const std::string& account_ref, const std::string& since,
                                     const std::vector<std::string_view>& words);
  // The product of the strategy's latest row that booked a fill there; "" when none.
  std::string last_filled_product(const std::string& strategy, const std::string& account_ref);
  bool any_of(const std::string& strategy);

  // ---- counts
  // Changes whenever the table's rows may have changed (see Store::version).
  std::uint64_t version();
  std::int64_t newest_rowid();
  std::int64_t count_of(const std::string& strategy);
  // Rows per strategy: all of them, or those after rowid `after`.
  std::vector<std::pair<std::string, std::int64_t>> counts_by_strategy();
  std::vector<std::pair<std::string, std::int64_t>> counts_by_strategy_after(std::int64_t after);
  // Distinct alerts of opening rows, rows, and failed or rejected rows since a time.
  std::int64_t entries_since(const std::string& strategy, const std::string& account_ref, const std::string& since);
  std::int64_t rows_since(const std::string& account_ref, const std::string& since);
  std::int64_t errors_since(const std::string& strategy, const std::string& account_ref, const std::string& since);

  // ---- writing
  // A journalled row (its ref is new); gives its rowid.
  std::int64_t insert(const OrderRow& o);
  // A row of an order only the broker knew of, every column written; an
  // empty price or average is NULL.
  void insert_adopted(const OrderRow& o);
  // Sets the change's columns and updated_at; gives the row's event
  // {order_ref, columns..., updated_at}.
  Json apply(const std::string& order_ref, const OrderChange& change, const std::string& at);
  // The conditional marks, each with its event; absent when the row had
  // moved on. "sent" with its price, from "new" only; failed, from "new" or
  // "sent"; cancelled before it was sent, from "new" only.
  std::optional<Json> mark_sent(const std::string& order_ref, const std::string& price, const std::string& at);
  std::optional<Json> mark_failed(const std::string& order_ref, const std::string& message, const std::string& at);
  std::optional<Json> mark_cancelled_unsent(const std::string& order_ref, const std::string& message,
                                            const std::string& at);
  void add_applied(const std::string& order_ref, std::int64_t delta);
  // Every row of account `from` named `to` instead (accounts joined into one).
  void move_account(const std::string& from, const std::string& to);

  // The working statuses as the store's partial index of working rows
  // holds them: it serves only queries of that very text.
  static const std::string& working_condition();

 private:
  // The rows of every column selected with `tail` (" FROM orders WHERE ...").
  std::vector<OrderRow> rows(std::string_view tail, const Args& args = {});
  std::optional<OrderRow> first(std::string_view tail, const Args& args);
  std::vector<std::string> texts(std::string_view sql, const Args& args = {});
  std::int64_t count(std::string_view sql, const Args& args);
  // " FROM orders WHERE <f's conditions> AND <working>", with f's values in `args`.
  static std::string working_where(const OrderFilter& f, Args& args);
  Store& store_;
};

}  // namespace executor
