#include "executor/accounts/account_form.h"

#include <stdexcept>
#include <string>

#include "executor/accounts/account_rows.h"
#include "executor/core/decimal.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor {

std::optional<int> form_switch(const Json* v, std::string_view what) {
  if (!v || v->is_null() || (v->is_string() && trim_view(v->get_ref<const std::string&>()).empty()))
    return std::nullopt;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  std::optional<Decimal> d;
  if (v->is_number()) d = dec(*v);
  if (v->is_string()) d = Decimal::parse(v->get<std::string>());
  if (!d || !d->is_finite()) throw std::invalid_argument("The " + std::string(what) + " must be a number.");
  return d->is_zero() ? 0 : 1;
}

AccountMode mode_for_broker(std::string_view broker) {
  return broker == PAPER ? AccountMode::paper : AccountMode::live;
}

}  // namespace executor
