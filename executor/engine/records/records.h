// The engine's constants, the words it stores as enums, its records, and the
// rows it owns (orders, book, fills, strategies) read strictly from the store:
// a column of the wrong kind is an error naming the row, never a guess.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executor/core/json.h"
#include "executor/core/models.h"
#include "executor/core/util.h"
#include "executor/store/store.h"

namespace executor {

// ---- order statuses
enum class OrderStatus { new_, sent, open, pending, unknown, complete, cancelled, rejected, failed };

// Statuses of a row that may still change, in this order (bound as statement
// parameters in this order).
inline constexpr std::array<std::string_view, 5> WORKING = {"new", "sent", "open", "pending", "unknown"};
inline constexpr std::array<std::string_view, 4> TERMINAL = {"complete", "cancelled", "rejected", "failed"};

std::string_view text(OrderStatus s);
std::optional<OrderStatus> order_status(std::string_view word);
bool is_working(OrderStatus s);

// "(status='new' OR status='sent' ...)" with the WORKING words as written:
// the store's partial index of working orders serves only that very text.
const std::string& working_in();

// The engine's status of a row whose broker order the book reports in `s`.
OrderStatus order_status_of(BrokerStatus s);

// ---- purposes (sides are the broker contract's `Side`)
enum class Purpose { open, close };
std::string_view text(Purpose p);
std::optional<Purpose> purpose_of(std::string_view word);

// ---- signal sources
enum class SourceKind { zentrovia, tradingview, test, manual, other };
// "zentrovia", "tv:<id>", "test", "manual"; anything else is other.
SourceKind source_kind(std::string_view source);

// ---- module constants
inline constexpr int SPEC_MAJOR = 0;
inline constexpr std::array<int, 2> SPEC_MAJORS = {0, 1};
// Sources whose new strategies wait for the user unless paper takes them.
inline constexpr std::array<std::string_view, 1> WAIT_TO_ADD = {"zentrovia"};
inline constexpr std::array<std::string_view, 1> SUPPORTED_EXCHANGES = {"NFO"};
inline constexpr double LOST_GIVE_UP_S = 180.0;
inline constexpr double FILL_AVG_WAIT_S = 5.0;
// Broker reply texts that are bare status words (upper case).
inline constexpr std::array<std::string_view, 32> STATUS_WORDS = {
    "",        "-",         "--",         "ACCEPTED",     "CANCELED",
    "CANCELLED", "COMPLETE", "COMPLETED", "CONFIRMED",    "EXECUTED",
    "FILLED",  "MODIFIED",  "N/A",        "NA",           "NEW",
    "NOERROR", "NONE",      "NO_ERROR",   "NULL",         "OK",
    "OPEN",    "OPEN PENDING", "ORDER PLACED", "ORDER PLACED SUCCESSFULLY", "PENDING",
    "PUT ORDER REQ RECEIVED", "REJECTED", "SUCCESS", "TRADED", "TRANSIT",
    "TRIGGER PENDING", "VALIDATION PENDING"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& words, std::string_view w) {
  for (auto x : words)
    if (x == w) return true;
  return false;
}

// A kv value, or `fallback` when it is missing or not of fallback's kind.
Json kv_of_kind(Store& store, const std::string& key, const Json& fallback);

// ---- records

// One leg of a signal.
struct Leg {
  Instrument inst;
  std::string side;  // as the signal gives it
  std::int64_t qty = 0;
  Json ref = Json::object();
  bool operator==(const Leg&) const = default;
};

// One order an account plan decided to place.
struct Planned {
  Instrument inst;
  Side side = Side::buy;
  std::int64_t qty = 0;
  Purpose purpose = Purpose::open;
  Json ref = Json::object();
  bool operator==(const Planned&) const = default;
};

// Builds an alert's acknowledgement from a result, a reason and the path's
// extra keys (a map, appended in its order).
using AckBuilder = std::function<Json(const std::string& result, const std::string& reason, Json extra)>;

// A manual operation accepted by the decision, run after the engine lock.
struct ManualJob {
  Json env;
  DateTime now;
  std::string source;
  AckBuilder done;
};

// The last order-book read of an account.
struct BookRead {
  bool ok = false;
  std::string at;
  std::optional<std::string> error;  // cut to 200 characters; only when !ok
};

// One position closed by expiry settlement, or a leg that closed nothing
// (result "flat", account "*", no realized).
struct Settlement {
  std::string strategy, account, inst_key;
  std::int64_t qty_closed = 0;
  std::string price;
  std::optional<std::string> realized;
  std::string result = "settled";

  // The record as the alerts journal keeps it.
  Json to_json() const;
};

// ---- rows the engine owns

// A stored row that does not have the shape the engine wrote.
class RowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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
  // The `inst` column read back; an error when it is no instrument map.
  Instrument instrument() const;
};

// A book row: one strategy's position on one account in one instrument.
struct BookRow {
  std::string strategy, account_ref, inst_key, inst, avg_price, realized, updated_at;
  std::int64_t qty = 0;

  static BookRow from_row(const Row& r);
  // The columns of a row of "SELECT inst_key, inst, qty FROM book", read in
  // place with the kinds and errors of from_row.
  static BookRow holding(const Cells& c);
};

// A fills row.
struct FillRow {
  std::int64_t id = 0;
  std::string ts, day, order_ref, strategy, account_ref, inst_key, price, realized;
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
