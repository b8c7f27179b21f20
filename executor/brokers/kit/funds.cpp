#include "executor/brokers/kit/funds.h"

#include <optional>

#include "executor/brokers/kit/declared.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"

namespace executor::brokers::kit {

namespace {

// The amount under `path`: its last name read from the maps the names
// before it lead to.
std::optional<Decimal> amount_at(const Json& data, std::string_view path) {
  if (path.empty()) return std::nullopt;
  const Json* at = &data;
  for (std::size_t slash; (slash = path.find('/')) != std::string_view::npos; path.remove_prefix(slash + 1)) {
    at = reader::member(*at, path.substr(0, slash));
    if (at == nullptr) return std::nullopt;
  }
  return decimal_of(*at, Field{path});
}

std::optional<Decimal> amount_of(const Json& data, const Field& f) {
  std::optional<Decimal> d = amount_at(data, f.key);
  return d ? d : amount_at(data, f.alt);
}

}  // namespace

const FundsFields& declare_funds(FundsFields f) { return Declared<FundsFields>::kept().keep(f); }

std::vector<const FundsFields*> declared_funds() { return Declared<FundsFields>::kept().all(); }

Funds funds(const FundsFields& f, const Json& data) {
  Funds out;
  out.available = amount_of(data, f.available);
  out.used = amount_of(data, f.used);
  out.total = amount_of(data, f.total);
  if (f.parts_make_total && !out.total && out.available && out.used) out.total = *out.available + *out.used;
  return out;
}

Json named_amounts(const Json& rows, std::string_view name_key, std::string_view amount_key) {
  Json out = Json::object();
  if (!rows.is_array()) return out;
  for (const Json& row : rows) {
    const Json* amount = row.is_object() ? reader::member(row, amount_key) : nullptr;
    if (amount) out[to_lower(trim(reader::text_or_empty(reader::member(row, name_key))))] = *amount;
  }
  return out;
}

}  // namespace executor::brokers::kit
