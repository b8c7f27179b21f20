#include "executor/core/models.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor {

namespace {
constexpr std::array<std::string_view, 2> MODE_WORDS = {"paper", "live"};
}  // namespace

std::string_view text(AccountMode m) { return MODE_WORDS[static_cast<std::size_t>(m)]; }

std::optional<AccountMode> mode_of(std::string_view word) {
  for (std::size_t i = 0; i < MODE_WORDS.size(); ++i)
    if (MODE_WORDS[i] == word) return static_cast<AccountMode>(i);
  return std::nullopt;
}

namespace {
template <typename E, std::size_t N>
std::optional<E> word_of(const std::array<std::string_view, N>& words, std::string_view w) {
  for (std::size_t i = 0; i < N; ++i)
    if (words[i] == w) return static_cast<E>(i);
  return std::nullopt;
}
}  // namespace

std::string_view text(Side s) { return SIDES[static_cast<std::size_t>(s)]; }
std::optional<Side> side_of(std::string_view word) { return word_of<Side>(SIDES, word); }
std::string_view text(BrokerStatus s) { return BROKER_STATUSES[static_cast<std::size_t>(s)]; }
std::optional<BrokerStatus> broker_status(std::string_view word) {
  return word_of<BrokerStatus>(BROKER_STATUSES, word);
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// ---- Instrument -------------------------------------------------------------

std::string Instrument::key() const {
  std::string k;
  k.append(f_.exch).append("|").append(f_.symbol).append("|").append(f_.type).append("|");
  k.append(f_.expiry.value_or("")).append("|").append(f_.strike.value_or(""));
  return k;
}

std::string Instrument::label() const {
  if (f_.display && !f_.display->empty()) return *f_.display;
  std::string out = f_.symbol;
  for (const auto* part : {&f_.expiry, &f_.strike})
    if (*part && !(*part)->empty()) out.append(" ").append(**part);
  return out.append(" ").append(f_.type);
}

Json Instrument::to_dict() const {
  Json d = Json::object();
  d["exch"] = f_.exch;
  d["symbol"] = f_.symbol;
  d["type"] = f_.type;
  if (f_.expiry) d["expiry"] = *f_.expiry;
  if (f_.strike) d["strike"] = *f_.strike;
  d["lot_size"] = f_.lot_size;
  if (f_.exch_token) d["exch_token"] = *f_.exch_token;
  if (f_.display) d["display"] = *f_.display;
  if (f_.freeze_qty) d["freeze_qty"] = *f_.freeze_qty;
  return d;
}

namespace {

// The text form of a map value: texts as they are, numbers in their plain form.
std::string text_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "";
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    default: return dumps(v);
  }
}

// Present, not null and not empty text.
const Json* given(const Json& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty())) return nullptr;
  return &*it;
}

std::optional<std::int64_t> parse_int(std::string_view s, bool allow_sign_and_blanks) {
  if (allow_sign_and_blanks) s = trim_view(s);
  bool neg = false;
  if (allow_sign_and_blanks && !s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

[[noreturn]] void bad_lot_size() { throw std::invalid_argument("The lot size is not a whole number."); }

std::int64_t lot_size_of(const Json& d) {
  auto it = d.find("lot_size");
  if (it == d.end() || it->is_null()) return 1;
  const Json& v = *it;
  if (v.is_boolean()) return 1;  // false means "not given", true counts as one
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) bad_lot_size();
    std::int64_t n = v.get<std::int64_t>();
    return n == 0 ? 1 : n;
  }
  if (v.is_number_float()) {
    double x = v.get<double>();
    if (!std::isfinite(x) || std::fabs(x) >= 9.2e18) bad_lot_size();
    auto n = static_cast<std::int64_t>(std::trunc(x));
    return x == 0.0 ? 1 : n;
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty()) return 1;
    if (auto n = parse_int(s, true)) return *n;
  }
  bad_lot_size();
}

std::optional<std::int64_t> freeze_qty_of(const Json& d) {
  auto it = d.find("freeze_qty");
  if (it == d.end()) return std::nullopt;
  std::optional<std::int64_t> n;
  if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) n = it->get<std::int64_t>();
  } else if (it->is_number_integer()) {
    n = it->get<std::int64_t>();
  } else if (it->is_string()) {
    n = parse_int(it->get_ref<const std::string&>(), false);
  }
  if (n && *n > 0) return n;
  return std::nullopt;
}

std::optional<std::string> strike_of(const Json& d) {
  const Json* v = given(d, "strike");
  if (!v) return std::nullopt;
  try {
    return dec_str(dec(*v));
  } catch (const DecimalError&) {
    return std::nullopt;  // too large to write out: no usable strike
  }
}

std::optional<std::string> opt_text(const Json& d, const char* key, bool keep_empty) {
  auto it = d.find(key);
  if (it == d.end() || it->is_null()) return std::nullopt;
  std::string s = text_of(*it);
  if (s.empty() && !keep_empty) return std::nullopt;
  return s;
}

std::string text_at(const Json& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? std::string() : text_of(*it);
}

}  // namespace

Instrument Instrument::from_dict(const Json& d) {
  if (!d.is_object()) throw std::invalid_argument("An instrument must be given as a map.");
  Fields f;
  f.type = to_upper(text_at(d, "type"));
  f.exch = to_upper(text_at(d, "exch"));
  f.symbol = text_at(d, "symbol");
  f.expiry = opt_text(d, "expiry", false);
  if (f.type == "CE" || f.type == "PE") f.strike = strike_of(d);
  f.lot_size = lot_size_of(d);
  f.exch_token = opt_text(d, "exch_token", false);
  f.freeze_qty = freeze_qty_of(d);
  f.display = opt_text(d, "display", true);
  return Instrument(std::move(f));
}

Instrument Instrument::from_key(std::string_view key, std::int64_t lot_size) {
  std::string parts[5];
  std::size_t n = 0, start = 0;
  while (n < 5) {
    std::size_t bar = key.find('|', start);
    parts[n++] = std::string(key.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  Fields f;
  f.exch = parts[0];
  f.symbol = parts[1];
  f.type = parts[2];
  if (!parts[3].empty()) f.expiry = parts[3];
  if (!parts[4].empty()) f.strike = parts[4];
  f.lot_size = lot_size;
  return Instrument(std::move(f));
}

// ---- Quote --------------------------------------------------------------------

bool holdable_price(const Decimal& d) {
  static const Decimal paisa("0.01");
  try {
    return d.is_finite() && d >= paisa && d <= Decimal(PRICE_MAX);
  } catch (const DecimalError&) {
    return false;
  }
}

std::string holdable_price_range() { return "from 0.01 to " + std::to_string(PRICE_MAX); }

std::optional<Decimal> Quote::mid() const {
  auto positive = [](const std::optional<Decimal>& p) { return p && !p->is_nan() && *p > Decimal(0); };
  if (positive(bid) && positive(ask)) return (*bid + *ask) / Decimal(2);
  return ltp;
}

// ---- printed forms --------------------------------------------------------------

namespace {

// Writes "name=value" pairs in the shape "Record(a='x', b=1, c=None)".
class RecordText {
 public:
  RecordText(std::ostream& os, const char* name) : os_(os) { os_ << name << '('; }
  ~RecordText() { os_ << ')'; }
  RecordText& text(const char* k, const std::string& v) { return sep(k) << "'" << v << "'", *this; }
  RecordText& text(const char* k, const std::optional<std::string>& v) {
    return v ? text(k, *v) : (sep(k) << "None", *this);
  }
  template <typename Word>
  RecordText& word(const char* k, const Word& v) {
    return text(k, std::string(executor::text(v)));
  }
  template <typename Word>
  RecordText& word(const char* k, const std::optional<Word>& v) {
    return v ? word(k, *v) : (sep(k) << "None", *this);
  }
  RecordText& num(const char* k, std::int64_t v) { return sep(k) << v, *this; }
  RecordText& num(const char* k, const std::optional<std::int64_t>& v) {
    return v ? num(k, *v) : (sep(k) << "None", *this);
  }
  RecordText& real(const char* k, const std::optional<double>& v) {
    return v ? (sep(k) << *v, *this) : (sep(k) << "None", *this);
  }
  RecordText& flag(const char* k, bool v) { return sep(k) << (v ? "True" : "False"), *this; }
  RecordText& money(const char* k, const Decimal& v) { return sep(k) << "Decimal('" << v << "')", *this; }
  RecordText& money(const char* k, const std::optional<Decimal>& v) {
    return v ? money(k, *v) : (sep(k) << "None", *this);
  }
  RecordText& inst(const char* k, const Instrument& v) { return sep(k) << v, *this; }

 private:
  std::ostream& sep(const char* k) {
    if (!first_) os_ << ", ";
    first_ = false;
    return os_ << k << '=';
  }
  std::ostream& os_;
  bool first_ = true;
};

}  // namespace

std::ostream& operator<<(std::ostream& os, const Instrument& i) {
  RecordText(os, "Instrument")
      .text("exch", i.exch())
      .text("symbol", i.symbol())
      .text("type", i.type())
      .text("expiry", i.expiry())
      .text("strike", i.strike())
      .num("lot_size", i.lot_size())
      .text("exch_token", i.exch_token())
      .text("display", i.display())
      .num("freeze_qty", i.freeze_qty());
  return os;
}

std::ostream& operator<<(std::ostream& os, const Quote& q) {
  RecordText(os, "Quote")
      .money("bid", q.bid)
      .money("ask", q.ask)
      .money("ltp", q.ltp)
      .money("tick", q.tick)
      .real("ts", q.ts)
      .text("src", q.src);
  return os;
}

std::ostream& operator<<(std::ostream& os, const Order& o) {
  RecordText(os, "Order")
      .text("order_ref", o.order_ref)
      .inst("inst", o.inst)
      .word("side", o.side)
      .num("qty", o.qty)
      .money("price", o.price)
      .text("product", o.product)
      .text("tag", o.tag)
      .text("validity", o.validity)
      .money("trigger", o.trigger)
      .num("filled_qty", o.filled_qty);
  return os;
}

std::ostream& operator<<(std::ostream& os, const OrderAck& a) {
  RecordText(os, "OrderAck")
      .flag("ok", a.ok)
      .text("broker_order_id", a.broker_order_id)
      .text("message", a.message)
      .flag("lost", a.lost);
  return os;
}

std::ostream& operator<<(std::ostream& os, const OrderState& s) {
  RecordText(os, "OrderState")
      .text("broker_order_id", s.broker_order_id)
      .word("status", s.status)
      .num("qty", s.qty)
      .num("filled_qty", s.filled_qty)
      .money("avg_price", s.avg_price)
      .money("price", s.price)
      .word("side", s.side)
      .text("tag", s.tag)
      .text("symbol", s.symbol)
      .text("exch_token", s.exch_token)
      .text("message", s.message)
      .text("placed_on", s.placed_on)
      .text("exch", s.exch);
  return os;
}

std::ostream& operator<<(std::ostream& os, const Position& p) {
  RecordText(os, "Position")
      .text("symbol", p.symbol)
      .num("net_qty", p.net_qty)
      .money("avg_price", p.avg_price)
      .text("product", p.product)
      .text("exch_token", p.exch_token)
      .money("pnl", p.pnl)
      .text("exch", p.exch);
  return os;
}

std::ostream& operator<<(std::ostream& os, const Funds& f) {
  RecordText(os, "Funds").money("available", f.available).money("used", f.used).money("total", f.total);
  return os;
}

}  // namespace executor

std::size_t std::hash<executor::Instrument>::operator()(const executor::Instrument& i) const noexcept {
  std::size_t h = std::hash<std::string>{}(i.key());
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  mix(std::hash<std::int64_t>{}(i.lot_size()));
  mix(std::hash<std::string>{}(i.exch_token().value_or("\x01")));
  mix(std::hash<std::string>{}(i.display().value_or("\x01")));
  mix(std::hash<std::int64_t>{}(i.freeze_qty().value_or(INT64_MIN)));
  return h;
}
