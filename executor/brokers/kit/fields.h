// Numbers read from the fields of a broker's reply rows.
#pragma once
#include <optional>
#include <string_view>

#include "executor/core/decimal.h"
#include "executor/core/json.h"

namespace executor::brokers::kit {

// The decimal of `obj`'s member `key`; absent when it is missing or no number.
std::optional<Decimal> dec_at(const Json& obj, std::string_view key);
// The same where zero means "no price", as brokers write it in price fields.
std::optional<Decimal> price_at(const Json& obj, std::string_view key);

}  // namespace executor::brokers::kit
