// A broker's book row declared instead of written: which key holds each
// field of an order, a position or the funds, and how its value is read.
// One reader then applies the same rules to every broker: quantities are
// whole numbers or the read fails, an unknown side leaves the row without
// one, and a status word no table knows reads as working but is said in the
// order's message and logged once.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "executor/brokers/kit/errors.h"
#include "executor/core/json.h"
#include "executor/core/models.h"

namespace executor::brokers::kit {

// How a field's value is read. `fit` takes the reader the field's place
// wants: a quantity for quantities, a price (zero is none) for the average
// price, a decimal for the order's price, a token for the exchange token,
// text for the rest.
enum class As : std::uint8_t {
  fit,
  text,      // its text form, "" when missing or null
  trimmed,   // as text, blanks around cut off
  quantity,  // a whole number; missing or blank is 0; anything else fails the read
  // As quantity, written with commas grouping its digits as the broker
  // prints it ("1,500", "1,50,000"); a comma anywhere else fails the read.
  grouped_quantity,
  // As quantity, with a fraction cut off ("75.9" is 75), for brokers whose
  // books carry one; a text that is no number still fails the read.
  cut_quantity,
  size,         // as quantity, its size: a side some brokers sign
  decimal,      // a decimal, absent when missing or no number
  price,        // as decimal, with zero read as absent
  paise,        // paise, read as rupees; zero is absent where a price would be
  paise_price,  // as paise, with zero read as absent wherever it stands
  // A decimal with commas grouping its digits ("24,500.50"); zero is absent
  // where a price would be.
  grouped_decimal,
  token,     // as an id: text, absent when blank or the number 0
  epoch,     // seconds (or milliseconds) since 1970: the day it falls on in India, "YYYY-MM-DD"
  date_text  // a text that starts with "YYYY-MM-DD" (or "DD-MM-YYYY"): that day
};

// One field: the member under `key`, else (when that is blank) under `alt`,
// else under `alt2`; for the order id, also when it is no id (zero).
// An empty key: the broker sends no such field.
struct Field {
  std::string_view key;
  std::string_view alt = {};
  As as = As::fit;
  std::string_view alt2 = {};
};

// When the broker's message goes into the order's.
enum class Say : std::uint8_t { always, when_closed };

// One broker's order book row. The status word is read trimmed; a status
// field `As::text` takes the word exactly as sent, so one with blanks around
// it is no word of the table.
struct BookFields {
  std::string_view label;
  Field id = {}, status = {}, side = {}, qty = {}, filled = {}, avg_price = {}, price = {}, tag = {}, symbol = {},
        token = {}, message = {}, time = {}, exch = {};
  const StatusWords* statuses = nullptr;
  // Absent: "buy" and "sell" in any case.
  const SideWords* sides = nullptr;
  Say say = Say::when_closed;
  // Set: a row whose member under this key is a map is read from that map.
  std::string_view within = {};
  // A row that names no order is a total or a heading: passed over (else
  // it is read, with the id "").
  bool skip_without_id = false;
  // Set: the broker sends what is left of an order rather than what is
  // filled, and the adapter's `MoreOrder` works the filled part out (the
  // table has no `filled`).
  bool filled_by_hook = false;
};

// Keeps a broker's table for the life of the program, among the tables
// `declared_books` lists (for the test that reads a row of each).
const BookFields& declare(BookFields f);
std::vector<const BookFields*> declared_books();

// The book row of SmartAPI, whose names other brokers' APIs copy (declared);
// each says where its status word stands, when its message shows, and what
// its rows may be wrapped in.
struct SmartApiRows {
  std::string_view within = {};
  bool skip_without_id = false;
};
const BookFields& smartapi_book(std::string_view label, Field status, const StatusWords& statuses, Say say,
                                SmartApiRows rows = {});

// The order a book row holds; absent for a row without an order id (totals,
// headings) when the table says so. An unreadable quantity fails with `Unreadable`.
// `more` fills in what the table cannot say (given the row as read: inside
// `within`), before an unknown status word is said in the message; where the
// table passes over rows without an id, `more` may clear the id of a row
// that names no order after all (an order number of zero).
using MoreOrder = std::function<void(OrderState&, const Json& row)>;
std::optional<OrderState> book_row(const BookFields& f, const Json& row, const MoreOrder& more = {});

// Every order of `rows` (rows that are no map, or hold no order, are passed
// over). A quantity that cannot be read refuses the whole read with
// `Unreadable`: a fill read as 0 would hide it.
std::vector<OrderState> book(const BookFields& f, const Json& rows, const MoreOrder& more = {});
// As `book`, for a reply that mixes in rows of no order this executor reads
// (another segment's): only the rows `keep` takes (given the row as read)
// are read, so the others can neither fail the read nor have a word logged.
using KeepRow = std::function<bool(const Json& row)>;
std::vector<OrderState> book(const BookFields& f, const Json& rows, const KeepRow& keep, const MoreOrder& more);

// One broker's position row. `net` is the net quantity; where the broker
// sends none, `bought` minus `sold` (each up to two keys: the day's and the
// carried) stands for it; a sum beyond the 64-bit range refuses the row
// (BrokerError, so the row is left out). With `unrealised` set, the P&L is
// `pnl` (the realised) plus it, when either is sent.
struct PositionFields {
  std::string_view label;
  Field symbol = {}, net = {}, avg_price = {}, product = {}, token = {}, pnl = {}, unrealised = {}, exch = {};
  Field bought = {}, bought_carried = {}, sold = {}, sold_carried = {};
  std::string_view within = {};
  // A row without a symbol (nor a token) is no position but a total.
  bool needs_symbol = false;
  // Where no `avg_price` is sent: a long position's average is under
  // `buy_avg`, a short one's under `sell_avg`; a flat one has none.
  Field buy_avg = {}, sell_avg = {};
  // Where no average price is declared (nor sent under `buy_avg` or
  // `sell_avg`), the side the position stands on gives it: the side's value
  // over its quantity, also where the net is sent. The value is the day's
  // (`*_value`, else `*_rate` times the day's quantity) plus what was
  // carried in (on each side's own key, where a quantity below 0 adds
  // nothing), at its value or its rate; a value not sent counts as 0.
  Field bought_value = {}, bought_rate = {}, bought_carried_value = {}, bought_carried_rate = {};
  Field sold_value = {}, sold_rate = {}, sold_carried_value = {}, sold_carried_rate = {};
  // Set: a side whose day's value (`*_value`) is not sent, or is no number,
  // has no average rather than one of 0.
  bool needs_value = false;
  // A quantity carried in under one signed key: above 0 it joins the
  // bought side, below 0 the sold side, at `carried_rate`. Where the day's
  // quantity of a side is blank, the side's `alt` is its whole, carried
  // in included.
  Field carried = {}, carried_rate = {};
  // Set: `exch` holds the broker's exchange code, read through this map; a
  // code it does not know leaves the position without one, or (with
  // `needs_exch`) passes the row over as no position this executor trades.
  const std::map<std::string, std::string, std::less<>>* exchanges = nullptr;
  bool needs_exch = false;
};

// The position a row holds; absent for one the table says is a total. An
// unreadable quantity fails with `Unreadable`.
std::optional<Position> position_row(const PositionFields& f, const Json& row);

// Every position of `rows`, refusing the whole read as `book` does.
using MorePosition = std::function<void(Position&, const Json& row)>;
std::vector<Position> positions(const PositionFields& f, const Json& rows, const MorePosition& more = {});

// One broker's funds: what is free to trade, what is in use, the whole.
// Each amount is read from `key`, else (when that holds no number) from
// `alt`. A key may name a member of a member: "available/live_balance".
struct FundsFields {
  std::string_view label;
  Field available = {}, used = {}, total = {};
  // Where no total is read, the available and the used together stand for
  // it (when both are); off for a broker whose total is a figure of its own.
  bool parts_make_total = true;
};

// Keeps a broker's funds table for the life of the program, among the
// tables `declared_funds` lists (for the test that reads each).
const FundsFields& declare_funds(FundsFields f);
std::vector<const FundsFields*> declared_funds();

// The funds `data` holds (the map the broker's amounts stand in). An amount
// that is missing or no finite number is absent.
Funds funds(const FundsFields& f, const Json& data);

// A funds reply sent as rows of a name and an amount ("Available Balance",
// 1500) as one map of the amounts by name, the names trimmed and in lower
// case, for a table to read; of rows that share a name the last counts.
Json named_amounts(const Json& rows, std::string_view name_key, std::string_view amount_key);

// The failure of a quantity that is no whole number: what() is "<label>:
// "<key>" is not a whole number: <value>"; `detail` the same without the
// label, for adapters that say it in a sentence of their own.
class Unreadable : public std::invalid_argument {
 public:
  Unreadable(std::string_view label, std::string detail);
  const std::string& detail() const { return detail_; }

 private:
  std::string detail_;
};

// The readers, for fields a table cannot say. An id is a value's text,
// trimmed; a whole float's digits; absent when blank, zero or no whole number.
std::optional<std::string> id_text(const Json* v);
std::string text_of(const Json& row, const Field& f);
std::optional<std::string> token_of(const Json& row, const Field& f);
std::optional<Decimal> decimal_of(const Json& row, const Field& f, As fit = As::decimal);
std::int64_t quantity_of(const Json& row, const Field& f, std::string_view label);

}  // namespace executor::brokers::kit
