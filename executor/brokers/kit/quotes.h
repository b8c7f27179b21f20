// Prices read from a broker's market depth, the shape several brokers' quote
// replies share: `buy` and `sell` lists of levels, best first.
#pragma once
#include <optional>

#include "executor/brokers/base.h"
#include "executor/core/decimal.h"
#include "executor/core/json.h"
#include "executor/core/models.h"

namespace executor::brokers::kit {

// The quote of one instrument: bid and ask from the `price` of the best
// level of `depth`'s `buy` and `sell` lists (a zero, missing or empty level
// is no price), the given last price, and the master row's tick unless it
// has none or a zero one.
Quote depth_quote(const Json& depth, std::optional<Decimal> ltp, const MasterRow& row);

}  // namespace executor::brokers::kit
