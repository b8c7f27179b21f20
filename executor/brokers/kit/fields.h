// Small readers of reply fields that every adapter repeats: decimals, prices
// and whole numbers read from a member of a reply map (and, through memo.h,
// values worked out once per distinct text of a symbol master). Quantities
// and numeric codes arrive as JSON numbers or as texts, and a quantity that
// cannot be read must fail the read rather than count as zero.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "executor/brokers/kit/memo.h"
#include "executor/core/decimal.h"
#include "executor/core/json.h"

namespace executor::brokers::kit {

// The decimal of `obj`'s member `key`; absent when it is missing or no number.
std::optional<Decimal> dec_at(const Json& obj, std::string_view key);
// As `dec_at`, with zero read as absent: a price of 0 means "no price" in
// these fields.
std::optional<Decimal> price_at(const Json& obj, std::string_view key);

// The text form of `obj`'s member `key` when it counts as given (not
// missing, null, false, zero, empty); absent for any other.
std::optional<std::string> given_text(const Json& obj, std::string_view key);

// A JSON number cut toward zero, or a text that spells a whole number
// (optional sign, digits, blanks around); absent for anything else.
std::optional<std::int64_t> whole_number(const Json* v);
// The same for a text alone.
std::optional<std::int64_t> whole_text(std::string_view s);

// The text form of a value (see reader::text), "" when it does not count as
// given (missing, null, false, zero, "", an empty list or map): brokers send
// 0 and false where they have nothing to say.
std::string counted_text(const Json* v);
std::string counted_text(const Json& obj, std::string_view key);

// The quantity under `key`: 0 when missing, null or blank; a whole number
// (also "75.0"); anything else fails with std::invalid_argument (a
// `kit::Unreadable`, see reply_tables.h), so the whole read fails.
std::int64_t quantity_at(const Json& row, std::string_view key, std::string_view label);

// `text` without the commas that group the digits of its whole part
// ("1,500", "1,50,000", "-24,500.50"): the last group three digits, those
// before it two or three, the first one to three. Absent when a comma
// stands anywhere else. Blanks around are cut off.
std::optional<std::string> ungrouped(std::string_view text);

// A count of a master cell (lot size, freeze quantity): a number text cut
// toward zero, its digits perhaps grouped by commas; absent for anything
// else, a count beyond the 64-bit range included.
std::optional<std::int64_t> count_of(std::string_view cell);
// As `count_of`, with 0 for a cell that is none (a master's lenient count).
std::optional<std::int64_t> count_or_zero(std::string_view cell);

// A price as the floating-point number a JSON body carries; 0.0 for a
// decimal that has none.
double json_number(const Decimal& d);
// A price as the brokers' texts write it: the shortest text that reads back
// as the same floating-point number, with ".0" on a whole one ("250.0").
std::string price_text(const Decimal& d);

// The price of an order body as a JSON number. A price that is no finite
// number is refused with BrokerError "<label>: the price <p> is not a
// number" rather than sent as some other price.
double body_price(const Decimal& price, std::string_view label);

}  // namespace executor::brokers::kit

namespace executor::brokers::kit {

// A master's tick-size cell in rupees: a value of 1 or more is in paise and
// is divided by 100 (5 gives 0.05, 1 gives 0.01), a smaller one is rupees
// already; trailing zeros dropped. Absent for a cell that is no finite number
// above zero.
std::optional<Decimal> paise_tick(std::string_view cell);

}  // namespace executor::brokers::kit
