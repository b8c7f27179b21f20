#include "executor/core/json_reader.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cctype>
#include <stdexcept>

#include "executor/core/decimal.h"
#include "executor/core/text.h"

namespace executor::reader {

bool blank(const Json* v) { return v == nullptr || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty()); }
bool blank(const Json& v) { return blank(&v); }

bool holds_nothing(const Json& v) { return blank(v) || ((v.is_object() || v.is_array()) && v.empty()); }

bool counts(const Json* v) {
  if (v == nullptr || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_integer()) return v->get<std::int64_t>() != 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>() != 0;
  if (v->is_number_float()) return v->get<double>() != 0.0;
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  if (v->is_array() || v->is_object()) return !v->empty();
  return true;
}
bool counts(const Json& v) { return counts(&v); }

bool present(const Json* v, Present rule) { return rule == Present::counting ? counts(v) : !blank(v); }

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const Json& member_or_null(const Json& obj, std::string_view key) {
  static const Json none;
  const Json* v = member(obj, key);
  return v ? *v : none;
}

const Json* first_of(const Json& obj, std::initializer_list<std::string_view> keys, Present rule) {
  for (auto k : keys) {
    const Json* v = member(obj, k);
    if (present(v, rule)) return v;
  }
  return nullptr;
}

const Json* first_of(std::initializer_list<const Json*> objs, std::initializer_list<std::string_view> keys,
                     Present rule) {
  for (const Json* o : objs) {
    if (o == nullptr) continue;
    if (const Json* v = first_of(*o, keys, rule)) return v;
  }
  return nullptr;
}

const Json& empty_map() {
  static const Json m = Json::object();
  return m;
}

const Json& object_at(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_object() ? *v : empty_map();
}

const Json& first_object(const Json& v) {
  if (v.is_object()) return v;
  if (v.is_array() && !v.empty() && v.front().is_object()) return v.front();
  return empty_map();
}

Json list_at(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (v && v->is_array()) return *v;
  if (v && v->is_object()) return Json::array({*v});
  return Json::array();
}

std::string text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float: return shortest_float(v.get<double>());
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Json::value_t::null: return "None";
    default: return v.dump();
  }
}

std::string text_or_empty(const Json* v) { return v == nullptr || v->is_null() ? "" : text(*v); }

std::string text_at(const Json& obj, std::string_view key) { return text_or_empty(member(obj, key)); }

std::string text_of(const Json& obj, std::initializer_list<std::string_view> keys, Present rule) {
  return text_or_empty(first_of(obj, keys, rule));
}

namespace {
// The most digits a whole part in the 64-bit range has here.
constexpr long WHOLE_DIGITS_MAX = 18;
}  // namespace

std::optional<std::int64_t> int_of_text(std::string_view raw) {
  const std::string_view s = trim_view(raw);
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::string digits;
  long point = -1;
  for (; i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || (s[i] == '.' && point < 0)); ++i) {
    if (s[i] == '.') point = static_cast<long>(digits.size());
    else digits += s[i];
  }
  if (digits.empty()) return std::nullopt;
  long exp10 = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    const std::size_t from = i + 1 + (i + 1 < s.size() && s[i + 1] == '+');
    const auto r = std::from_chars(s.data() + from, s.data() + s.size(), exp10);
    if (r.ptr == s.data() + from || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) return std::nullopt;
    // An exponent beyond a long moves every digit past either end: the
    // limits below read it as that.
    if (r.ec == std::errc::result_out_of_range) exp10 = s[from] == '-' ? LONG_MIN : LONG_MAX;
    i = static_cast<std::size_t>(r.ptr - s.data());
  }
  if (i != s.size()) return std::nullopt;
  // Only the digits from the first nonzero one count, and only as many
  // places as the exponent leaves before the point: both are known before
  // any digit is moved, so a huge exponent costs nothing.
  const auto lead = static_cast<long>(std::min(digits.find_first_not_of('0'), digits.size()));
  const long given = static_cast<long>(digits.size());
  if (lead == given) return 0;
  const long before_point = (point < 0 ? given : point) - lead;
  if (exp10 > WHOLE_DIGITS_MAX - before_point) return std::nullopt;
  if (exp10 < -before_point) return 0;
  const long places = before_point + exp10;
  std::string whole = digits.substr(static_cast<std::size_t>(lead), static_cast<std::size_t>(std::min(places, given - lead)));
  whole.append(static_cast<std::size_t>(places) - whole.size(), '0');
  const std::int64_t v = whole.empty() ? 0 : std::stoll(whole);
  return neg ? -v : v;
}

namespace {
std::optional<std::int64_t> read_int(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) return int_of_text(v.get_ref<const std::string&>());
  return std::nullopt;
}
}  // namespace

std::int64_t to_int(const Json* v) {
  if (blank(v)) return 0;
  return read_int(*v).value_or(0);
}
std::int64_t to_int(const Json& v) { return to_int(&v); }

std::optional<std::int64_t> to_int_strict(const Json* v) {
  if (blank(v)) return std::nullopt;
  auto r = read_int(*v);
  if (!r) throw std::invalid_argument("not a whole number: " + cut_utf8(text(*v), 40));
  return r;
}

}  // namespace executor::reader
