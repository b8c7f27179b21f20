// Plain records shared by the components: instruments, quotes, orders,
// broker requests and replies, order streams and the broker's books.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executor/core/decimal.h"
#include "executor/core/json.h"

namespace executor {

// The two side words, in this order.
inline constexpr std::array<std::string_view, 2> SIDES = {"buy", "sell"};
// The five order-book status words, in this order.
inline constexpr std::array<std::string_view, 5> BROKER_STATUSES = {"open", "pending", "complete", "cancelled",
                                                                    "rejected"};
// The six alert kinds, in this order.
inline constexpr std::array<std::string_view, 6> KINDS = {"entry", "adjust", "exit", "manual", "snapshot", "settle"};

// The side of an order or a fill; written as its SIDES word.
enum class Side { buy, sell };
std::string_view text(Side s);
// The side of a SIDES word as written; absent for any other text.
std::optional<Side> side_of(std::string_view word);

// An order's state in a broker's order book, in the executor's words.
enum class BrokerStatus { open, pending, complete, cancelled, rejected };
std::string_view text(BrokerStatus s);
// The status of a BROKER_STATUSES word as written; absent for any other text.
std::optional<BrokerStatus> broker_status(std::string_view word);

// Whether an account's orders go to the paper venue or to its broker, as
// stored in its row's `mode` column ("paper", "live").
enum class AccountMode { paper, live };
std::string_view text(AccountMode m);
// The stored word's mode; absent for any other word.
std::optional<AccountMode> mode_of(std::string_view word);

// Header lists keep the order and the letter case they were written with.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (letter case ignored).
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// One contract. Immutable: fields are read through accessors; equality and
// hash cover all nine fields, so equal keys with different lot sizes differ.
class Instrument {
 public:
  struct Fields {
    std::string exch;
    std::string symbol;
    std::string type;
    std::optional<std::string> expiry;
    std::optional<std::string> strike;
    std::int64_t lot_size = 1;
    std::optional<std::string> exch_token;
    std::optional<std::string> display;
    std::optional<std::int64_t> freeze_qty;
    bool operator==(const Fields&) const = default;
  };

  Instrument() = default;
  explicit Instrument(Fields f) : f_(std::move(f)) {}
  Instrument(std::string exch, std::string symbol, std::string type, std::optional<std::string> expiry = std::nullopt,
             std::optional<std::string> strike = std::nullopt, std::int64_t lot_size = 1,
             std::optional<std::string> exch_token = std::nullopt, std::optional<std::string> display = std::nullopt,
             std::optional<std::int64_t> freeze_qty = std::nullopt)
      : f_{std::move(exch), std::move(symbol),     std::move(type),    std::move(expiry), std::move(strike),
           lot_size,        std::move(exch_token), std::move(display), freeze_qty} {}

  const std::string& exch() const { return f_.exch; }
  const std::string& symbol() const { return f_.symbol; }
  const std::string& type() const { return f_.type; }
  const std::optional<std::string>& expiry() const { return f_.expiry; }
  const std::optional<std::string>& strike() const { return f_.strike; }
  std::int64_t lot_size() const { return f_.lot_size; }
  const std::optional<std::string>& exch_token() const { return f_.exch_token; }
  const std::optional<std::string>& display() const { return f_.display; }
  const std::optional<std::int64_t>& freeze_qty() const { return f_.freeze_qty; }
  const Fields& fields() const { return f_; }

  // "exch|symbol|type|expiry|strike", absent parts empty, no escaping.
  std::string key() const;
  bool is_option() const { return f_.type == "CE" || f_.type == "PE"; }
  // display when not empty, else "symbol expiry strike type" without empty parts.
  std::string label() const;
  // Present fields in field order.
  Json to_dict() const;

  // Reads the nine known keys of a map; std::invalid_argument only when the
  // lot size holds no whole number.
  static Instrument from_dict(const Json& d);
  // Splits a key text; never fails.
  static Instrument from_key(std::string_view key, std::int64_t lot_size = 1);

  friend bool operator==(const Instrument& a, const Instrument& b) { return a.f_ == b.f_; }
  friend std::ostream& operator<<(std::ostream& os, const Instrument& i);

 private:
  Fields f_;
};

// The highest price an alert may name: far above any contract's, and well
// inside what the order path holds (ticks, paise, order values in 28 digits).
inline constexpr std::int64_t PRICE_MAX = 100'000'000;
// Whether `d` is a price the order path can hold: finite, from one paisa
// (0.01, below which a price rounds to nothing) to PRICE_MAX.
bool holdable_price(const Decimal& d);
// "from 0.01 to 100000000": the range holdable_price takes, in words.
std::string holdable_price_range();

// Prices of one contract.
struct Quote {
  std::optional<Decimal> bid;
  std::optional<Decimal> ask;
  std::optional<Decimal> ltp;
  Decimal tick = Decimal::from_parts(false, "5", -2);  // 0.05
  std::optional<double> ts;
  std::string src = "broker";

  // (bid + ask) / 2 when both are above zero, else ltp.
  std::optional<Decimal> mid() const;
  bool operator==(const Quote&) const = default;
};

// One order as the engine hands it to a driver.
struct Order {
  std::string order_ref;
  Instrument inst;
  Side side = Side::buy;
  std::int64_t qty = 0;
  Decimal price;
  std::string product = "NRML";
  std::string tag;
  std::string validity = "DAY";
  std::optional<Decimal> trigger;
  std::int64_t filled_qty = 0;
  bool operator==(const Order&) const = default;
};

// A driver's reading of the broker's answer to place, modify or cancel.
struct OrderAck {
  bool ok = false;
  std::optional<std::string> broker_order_id;
  std::string message;
  bool lost = false;  // no usable answer: the broker may or may not have acted
  bool operator==(const OrderAck&) const = default;
};

// One broker HTTP call as a driver builds it. At most one of json, form and
// content is set. params and form are JSON objects kept in insertion order.
struct Request {
  std::string method;
  std::string url;
  Headers headers;
  std::optional<Json> params;
  std::optional<Json> json;
  std::optional<Json> form;
  std::optional<std::string> content;
  double timeout = 10.0;

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
  bool operator==(const Request&) const = default;
};

// One broker HTTP reply as drivers read it.
struct Response {
  int status = 0;
  std::optional<Json> json;
  std::string text;
  Headers headers;  // names in lower case

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
  bool operator==(const Response&) const = default;
};

// How to open one account's order-update stream.
struct StreamSpec {
  std::string url;
  Headers headers;
  std::vector<std::string> on_open;
  std::optional<std::string> ping_text;
  double ping_every = 10.0;
  std::string protocol = "ws";  // "ws", "engineio3", "engineio4", "nats", "mqtt"
  std::optional<Json> sio_auth;
  std::optional<Json> mqtt;
  std::optional<Json> nats;
  // The raw 32-byte seed of the NATS user key. Kept out of `nats` so that no
  // JSON writer, log or capture ever sees it.
  std::string nats_seed;
  std::vector<std::string> secrets;
  std::optional<double> ping_timeout;  // learnt from an Engine.IO server
  bool operator==(const StreamSpec&) const = default;
};

// One row of a broker's order book, in the executor's status words.
struct OrderState {
  std::string broker_order_id;
  BrokerStatus status = BrokerStatus::pending;
  std::int64_t qty = 0;
  std::int64_t filled_qty = 0;
  std::optional<Decimal> avg_price;
  std::optional<Decimal> price;
  // Absent when the broker's word was not one the driver knows: such a row
  // still tells the state of an order, but no side may be guessed for it.
  std::optional<Side> side;
  std::string tag;
  std::string symbol;
  std::optional<std::string> exch_token;
  std::string message;
  std::string placed_on;
  std::string exch;
  bool operator==(const OrderState&) const = default;
};

// One position as the broker reports it.
struct Position {
  std::string symbol;
  std::int64_t net_qty = 0;
  std::optional<Decimal> avg_price;
  std::string product;
  std::optional<std::string> exch_token;
  std::optional<Decimal> pnl;
  std::string exch;
  bool operator==(const Position&) const = default;
};

// The account's money; `detail` is for display only and takes no part in
// comparison or printing.
struct Funds {
  std::optional<Decimal> available;
  std::optional<Decimal> used;
  std::optional<Decimal> total;
  std::optional<Json> detail;
  friend bool operator==(const Funds& a, const Funds& b) {
    return a.available == b.available && a.used == b.used && a.total == b.total;
  }
};

std::ostream& operator<<(std::ostream& os, const Quote& q);
std::ostream& operator<<(std::ostream& os, const Order& o);
std::ostream& operator<<(std::ostream& os, const OrderAck& a);
std::ostream& operator<<(std::ostream& os, const OrderState& s);
std::ostream& operator<<(std::ostream& os, const Position& p);
std::ostream& operator<<(std::ostream& os, const Funds& f);

}  // namespace executor

template <>
struct std::hash<executor::Instrument> {
  std::size_t operator()(const executor::Instrument& i) const noexcept;
};
