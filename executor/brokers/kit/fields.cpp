#include "executor/brokers/kit/fields.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>

#include "executor/core/json_reader.h"
#include "executor/core/text.h"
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

std::optional<std::string> given_text(const Json& obj, std::string_view key) {
  const Json* v = reader::member(obj, key);
  return reader::counts(v) ? std::optional(reader::text(*v)) : std::nullopt;
}

std::string given_or_empty(const Json& obj, std::string_view key) { return given_text(obj, key).value_or(""); }


std::optional<std::int64_t> whole_number(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (!v->is_string()) return std::nullopt;
  std::string_view s = trim_view(v->get_ref<const std::string&>());
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return out;
}

double json_number(const Decimal& d) {
  const double v = d.is_finite() ? d.to_double() : 0.0;
  return std::isfinite(v) ? v : 0.0;
}

std::string price_text(const Decimal& d) { return shortest_float(json_number(d)); }

}  // namespace executor::brokers::kit

namespace executor::brokers::kit {

std::optional<Decimal> paise_tick(std::string_view cell) {
  std::optional<Decimal> v = dec(trim_view(cell));
  if (!v || !v->is_finite() || *v <= Decimal(0)) return std::nullopt;
  if (*v >= Decimal(1)) *v = *v / Decimal(100);
  return v->normalize();
}

}  // namespace executor::brokers::kit
