// Reading the fields of a manual operation's body that place, square-off and
// modify share. Each failure is std::invalid_argument, which the operations
// answer as "bad_order".
#pragma once
#include <cstdint>
#include <optional>

#include "executor/core/decimal.h"
#include "executor/core/json.h"
#include "executor/core/models.h"

namespace executor::manual_read {

// The body's `inst` map as an instrument.
Instrument instrument(const Json& body);
// A quantity in units: absent when missing, null or ""; numbers are cut
// toward zero, text must spell a whole number.
std::optional<std::int64_t> qty(const Json* v);
// A limit price: absent when missing, null or "". Text that is no number is
// absent, or an error when `strict`; NaN and infinity are always errors.
std::optional<Decimal> price(const Json* v, bool strict);

}  // namespace executor::manual_read
