// The trading records' words and rows: order statuses and purposes as enums,
// and the rows of orders, book, fills and strategies read strictly from the
// store: a column of the wrong kind is an error naming the row, never a guess.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "executor/core/json.h"
#include "executor/core/models.h"
#include "executor/store/store.h"

namespace executor {

// ---- order statuses
enum class OrderStatus { new_, sent, open, pending, unknown, complete, cancelled, rejected, failed };

// Statuses of a row that may still change, in this order.
inline constexpr std::array<std::string_view, 5> WORKING = {"new", "sent", "open", "pending", "unknown"};

std::string_view text(OrderStatus s);
std::optional<OrderStatus> order_status(std::string_view word);
bool is_working(OrderStatus s);

// The engine's status of a row whose broker order the book reports in `s`.
OrderStatus order_status_of(BrokerStatus s);

// "?,?,…": the marks of a list of `n` values in a statement.
inline std::string value_marks(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// ---- purposes (sides are the broker contract's `Side`)
enum class Purpose { open, close };
std::string_view text(Purpose p);
std::optional<Purpose> purpose_of(std::string_view word);

// ---- the rows

// A stored row that does not have the shape the engine wrote.
class RowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One column of a result row of `table`, read strictly: null (or missing)
// is "" or 0, a value of another kind a RowError; `key_col` names the row.
std::string text_column(const Row& r, std::string_view table, std::string_view col, std::string_view key_col);
std::int64_t int_column(const Row& r, std::string_view table, std::string_view col, std::string_view key_col);

// An orders row. Columns the query did not select keep their defaults;
// null text reads as "", a null count as 0.
struct OrderRow {
  std::string order_ref, alert_id, strategy, account_ref, inst_key, inst, price, product, tag;
  Side side = Side::buy;
  std::int64_t qty = 0;
  Purpose purpose = Purpose::open;
  OrderStatus status = OrderStatus::new_;
  std::string broker_order_id, avg_price, message, created_at, sent_at, updated_at, group_id;
  std::int64_t filled_qty = 0, step = 0, applied_qty = 0;

  static OrderRow from_row(const Row& r);
  // Every column, in the order `from_cells` reads them: a reader selects
  // these in place of "*" and reads the rows in place, with no map built
  // of each.
  static const std::string& columns();
  // A row of "SELECT <columns()> ...", read in place with the kinds and
  // errors of from_row.
  static OrderRow from_cells(const Cells& c);
  // The `inst` column read back; an error when it is no instrument map.
  Instrument instrument() const;
};

// A book row: one strategy's position on one account in one instrument.
struct PositionRow {
  std::string strategy, account_ref, inst_key, inst, avg_price, realized, updated_at;
  std::int64_t qty = 0;

  static PositionRow from_row(const Row& r);
  // The columns of a row of "SELECT inst_key, inst, qty FROM book", read in
  // place with the kinds and errors of from_row.
  static PositionRow holding(const Cells& c);
};

// A fills row.
struct FillRow {
  std::int64_t id = 0;
  std::string ts{}, day{}, order_ref{}, strategy{}, account_ref{}, inst_key{}, price{}, realized{};
  Side side = Side::buy;
  std::int64_t qty = 0;

  static FillRow from_row(const Row& r);
};

// A strategy's record: the strategies row with its settings merged over
// STRATEGY_DEFAULTS. Null columns stay absent.
struct Strategy {
  std::string id;
  std::optional<std::string> name, source, code, created_at, client, remote_id;
  std::int64_t enabled = 1;
  Json settings = Json::object();
  std::int64_t kill = 0;
  std::optional<std::int64_t> added;

  // The name, or the id when the name is empty or null.
  std::string display_name() const;
  // Every column, settings as a map, null for absent values.
  Json to_json() const;
  // RowError naming the strategy when a column (settings included) is unreadable.
  static Strategy from_row(const Row& r);
};

}  // namespace executor
