// What the manual operations share: reading the body fields of place,
// square-off and modify (each failure is std::invalid_argument, which the
// operations answer as "bad_order"), and the shapes of their results.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "executor/core/decimal.h"
#include "executor/core/json.h"
#include "executor/core/models.h"

namespace executor::manual_ops {

// The body's `inst` map as an instrument.
Instrument instrument(const Json& body);
// A quantity in units: absent when missing, null or ""; numbers are cut
// toward zero, text must spell a whole number.
std::optional<std::int64_t> qty(const Json* v);
// A limit price: absent when missing, null or "". Text that is no number is
// absent, or an error when `strict`; NaN and infinity are always errors.
std::optional<Decimal> price(const Json* v, bool strict);

// {"result": "refused", "reason": reason}, and the text when one is given
// (cut to 200 characters).
Json refused(std::string_view reason);
Json refused(std::string_view reason, std::string_view text);
// One entry of a result's `orders`.
Json order_item(const std::string& ref, const std::string& order_ref);

}  // namespace executor::manual_ops
