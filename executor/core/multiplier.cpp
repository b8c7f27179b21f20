#include "executor/core/multiplier.h"

#include <stdexcept>

#include "executor/core/decimal.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor {

MultiplierReading read_multiplier(const Json* v) {
  if (!v || v->is_null()) return {};
  if (v->is_string() && trim(v->get_ref<const std::string&>()).empty()) return {};
  const std::optional<Decimal> d = v->is_string() ? dec(trim(v->get_ref<const std::string&>())) : dec(*v);
  if (!d || !d->is_finite()) return {std::nullopt, MultiplierFault::not_a_number};
  if (d->is_zero()) return {};
  if (d->is_signed()) return {std::nullopt, MultiplierFault::negative};
  if (*d > Decimal(MULTIPLIER_MAX)) return {std::nullopt, MultiplierFault::too_large};
  // A JSON number is taken as the very double it holds.
  return {.value = v->is_number() ? v->get<double>() : d->to_double()};
}

std::string multiplier_sentence(MultiplierFault fault, std::string_view subject) {
  const std::string s(subject);
  switch (fault) {
    case MultiplierFault::none: return "";
    case MultiplierFault::not_a_number: return s + " must be a number.";
    case MultiplierFault::negative: return s + " must be a positive number.";
    case MultiplierFault::too_large: return s + " must be at most " + std::to_string(MULTIPLIER_MAX) + ".";
  }
  return "";
}

double multiplier_or_one(const Json* v, std::string_view subject) {
  const MultiplierReading r = read_multiplier(v);
  if (r.fault != MultiplierFault::none) throw MultiplierError(multiplier_sentence(r.fault, subject));
  return r.value.value_or(1.0);
}

std::string account_multiplier_subject(std::string_view label) {
  return label.empty() ? std::string("The multiplier") : "The multiplier for " + std::string(label);
}

MultiplierProblem strategy_multipliers_problem(const Json& settings, const AccountLabelOf& label_of) {
  if (const MultiplierReading r = read_multiplier(reader::member(settings, "multiplier"));
      r.fault != MultiplierFault::none)
    return {multiplier_sentence(r.fault, "The strategy's multiplier"), ""};
  const Json* mappings = reader::member(settings, "accounts");
  if (!mappings || !mappings->is_array()) return {};
  for (const Json& m : *mappings) {
    const MultiplierReading r = read_multiplier(reader::member(m, "multiplier"));
    if (r.fault == MultiplierFault::none) continue;
    const Json* ref = reader::member(m, "account_ref");
    if (reader::blank(ref)) return {multiplier_sentence(r.fault, "The multiplier of an account mapping"), ""};
    const std::string account = reader::text(*ref);
    const std::string label = label_of ? label_of(account) : "";
    return {multiplier_sentence(r.fault, label.empty() ? "The multiplier for account " + account
                                                       : account_multiplier_subject(label)),
            account};
  }
  return {};
}

}  // namespace executor
