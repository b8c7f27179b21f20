#include "executor/brokers/kit/fields.h"

#include "executor/core/json_reader.h"
#include "executor/core/util.h"

namespace executor::brokers::kit {

std::optional<Decimal> dec_at(const Json& obj, std::string_view key) {
  const Json* v = reader::member(obj, key);
  return v ? dec(*v) : std::nullopt;
}

std::optional<Decimal> price_at(const Json& obj, std::string_view key) {
  auto d = dec_at(obj, key);
  return d && !d->is_zero() ? d : std::nullopt;
}

}  // namespace executor::brokers::kit
