#include "executor/brokers/kit/fields.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>

#include "executor/brokers/base.h"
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
  return whole_text(v->get_ref<const std::string&>());
}

std::optional<std::int64_t> whole_text(std::string_view s) {
  s = trim_view(s);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return out;
}

std::string counted_text(const Json* v) { return reader::counts(v) ? reader::text(*v) : std::string(); }
std::string counted_text(const Json& obj, std::string_view key) { return counted_text(reader::member(obj, key)); }

std::optional<std::string> ungrouped(std::string_view s) {
  s = trim_view(s);
  if (s.find(',') == std::string_view::npos) return std::string(s);
  const std::string_view whole = s.substr(0, s.find('.'));
  std::string out;
  std::size_t from = !whole.empty() && (whole[0] == '-' || whole[0] == '+') ? 1 : 0;
  out.append(whole.substr(0, from));
  for (bool first = true;; first = false) {
    const std::size_t comma = whole.find(',', from);
    const std::string_view group = whole.substr(from, comma == std::string_view::npos ? comma : comma - from);
    const bool last = comma == std::string_view::npos;
    const bool digits = !group.empty() && group.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits || group.size() > 3 || (last && !first && group.size() != 3) || (!first && group.size() < 2))
      return std::nullopt;
    out.append(group);
    if (last) break;
    from = comma + 1;
  }
  out.append(s.substr(whole.size()));
  return out;
}

std::optional<std::int64_t> count_of(std::string_view cell) {
  std::string_view s = trim_view(cell);
  std::int64_t out = 0;
  if (auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out); ec == std::errc() && p == s.data() + s.size())
    return out;
  std::optional<std::string> plain;
  if (s.find(',') != std::string_view::npos && !(plain = ungrouped(s))) return std::nullopt;
  const std::optional<Decimal> d = dec(plain ? std::string_view(*plain) : s);
  if (!d || !d->is_finite() || d->adjusted() >= 18) return std::nullopt;
  return d->to_int64();
}

std::optional<std::int64_t> count_or_zero(std::string_view cell) { return count_of(cell).value_or(0); }

double json_number(const Decimal& d) {
  const double v = d.is_finite() ? d.to_double() : 0.0;
  return std::isfinite(v) ? v : 0.0;
}

double body_price(const Decimal& price, std::string_view label) {
  const double v = price.is_finite() ? price.to_double() : NAN;
  if (!std::isfinite(v))
    throw BrokerError(std::string(label) + ": the price " + price.to_string() + " is not a number");
  return v;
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
