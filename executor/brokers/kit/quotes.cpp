#include "executor/brokers/kit/quotes.h"

#include <string_view>

#include "executor/brokers/kit/fields.h"
#include "executor/core/json_reader.h"

namespace executor::brokers::kit {

namespace {
std::optional<Decimal> best(const Json& depth, std::string_view side) {
  return price_at(reader::first_object(reader::list_at(depth, side)), "price");
}
}  // namespace

Quote depth_quote(const Json& depth, std::optional<Decimal> ltp, const MasterRow& row) {
  Quote q;
  q.bid = best(depth, "buy");
  q.ask = best(depth, "sell");
  q.ltp = std::move(ltp);
  if (row.tick && !row.tick->is_zero()) q.tick = *row.tick;
  return q;
}

}  // namespace executor::brokers::kit
