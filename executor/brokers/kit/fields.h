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
// missing, null, false, zero, empty); absent, or "", for any other.
std::optional<std::string> given_text(const Json& obj, std::string_view key);
std::string given_or_empty(const Json& obj, std::string_view key);

// A JSON number cut toward zero, or a text that spells a whole number
// (optional sign, digits, blanks around); absent for anything else.
std::optional<std::int64_t> whole_number(const Json* v);

// The quantity under `key`: 0 when missing, null or blank; a whole number
// (also "75.0"); anything else fails with std::invalid_argument (a
// `kit::Unreadable`, see book.h), so the whole read fails.
std::int64_t quantity_at(const Json& row, std::string_view key, std::string_view label);

// A price as the floating-point number a JSON body carries; 0.0 for a
// decimal that has none.
double json_number(const Decimal& d);
// A price as the brokers' texts write it: the shortest text that reads back
// as the same floating-point number, with ".0" on a whole one ("250.0").
std::string price_text(const Decimal& d);

}  // namespace executor::brokers::kit

namespace executor::brokers::kit {

// A master's tick-size cell in rupees: a value of 1 or more is in paise and
// is divided by 100 (5 gives 0.05, 1 gives 0.01), a smaller one is rupees
// already; trailing zeros dropped. Absent for a cell that is no finite number
// above zero.
std::optional<Decimal> paise_tick(std::string_view cell);

}  // namespace executor::brokers::kit
