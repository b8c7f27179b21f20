// Small readers of reply fields that every adapter repeats: decimals and
// prices read from a member of a reply map (and, through memo.h, values
// worked out once per distinct text of a symbol master).
#pragma once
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

}  // namespace executor::brokers::kit
