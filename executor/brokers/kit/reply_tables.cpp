#include "executor/brokers/kit/reply_tables.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/master.h"
#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor::brokers::kit {

namespace {

using reader::member;

// The tables adapters declare, kept for the life of the program where they
// stay put (a table is referred to by address), and listed for the tests
// that read a row of each.
template <typename Table>
class Declared {
 public:
  // One list per kind of table, made on first use: adapters declare theirs
  // while their libraries load, in no order.
  static Declared& kept() {
    static Declared d;
    return d;
  }

  const Table& keep(Table t) {
    std::lock_guard lock(mu_);
    return tables_.emplace_back(std::move(t));
  }

  std::vector<const Table*> all() {
    std::lock_guard lock(mu_);
    std::vector<const Table*> out;
    for (const Table& t : tables_) out.push_back(&t);
    return out;
  }

 private:
  std::mutex mu_;
  std::deque<Table> tables_;
};

// The member a field names and the key it stood under: `key`, or `alt`
// when that is blank, or `alt2` when that is too.
struct Found {
  const Json* v = nullptr;
  std::string_view key;
};

// The members of one row found by key. The rows of one book share a layout,
// so each key is first looked for where it stood in the row before: most
// finds then compare one key instead of scanning the row (a map keeps its
// members in order, and a scan was most of a book read).
class Members {
 public:
  // Where a table's keys are remembered: a field's key at 3 * its place in
  // the table, its `alt` and `alt2` at the next two.
  static constexpr std::size_t SLOTS = 40;

  void at(const Json& row) {
    members_ = row.is_object() ? &static_cast<const Items&>(row.get_ref<const Json::object_t&>()) : nullptr;
  }

  Found operator()(const Field& f, std::size_t place) {
    if (f.key.empty()) return {};
    const Json* v = find(f.key, 3 * place);
    if (f.alt.empty() || !reader::blank(v)) return {v, f.key};
    v = find(f.alt, 3 * place + 1);
    if (f.alt2.empty() || !reader::blank(v)) return {v, f.alt};
    return {find(f.alt2, 3 * place + 2), f.alt2};
  }

 private:
  const Json* find(std::string_view key, std::size_t slot) {
    if (members_ == nullptr) return nullptr;
    const std::size_t n = members_->size();
    std::uint32_t& hint = hints_[slot];
    if (hint < n && (*members_)[hint].first == key) return &(*members_)[hint].second;
    for (std::size_t i = 0; i < n; ++i)
      if ((*members_)[i].first == key) {
        hint = static_cast<std::uint32_t>(i);
        return &(*members_)[i].second;
      }
    return nullptr;
  }

  // A map's members in order, read by place (the map's own [] takes keys).
  using Items = Json::object_t::Container;
  const Items* members_ = nullptr;
  std::array<std::uint32_t, SLOTS> hints_{};
};

Found found(const Json& row, const Field& f) {
  Members m;
  m.at(row);
  return m(f, 0);
}

const Json* value_of(const Json& row, const Field& f) { return found(row, f).v; }

// A text member as it stands, any other value in its text form (in `buf`),
// for readers that only look at the text and keep none of it.
std::string_view text_view(const Json* v, std::string& buf) {
  if (v != nullptr && v->is_string()) return v->get_ref<const std::string&>();
  buf = reader::text_or_empty(v);
  return buf;
}

As pick(As as, As fit) { return as == As::fit ? fit : as; }

// `s` without the blanks around it, cut in place: a book read trims a few
// fields of every row, and a copy each would cost more than the read.
std::string trimmed(std::string s) {
  const std::string_view t = trim_view(s);
  if (t.size() == s.size()) return s;
  const auto start = static_cast<std::size_t>(t.data() - s.data());
  s.erase(start + t.size());
  s.erase(0, start);
  return s;
}

// The value a grouped reader reads: a text holding commas without them.
// `plain` keeps the text the returned value points into.
const Json* plain_value(const Json* v, As as, Json& plain) {
  if (v == nullptr || !v->is_string() || (as != As::grouped_quantity && as != As::grouped_decimal)) return v;
  const std::string& s = v->get_ref<const std::string&>();
  if (s.find(',') == std::string::npos) return v;
  std::optional<std::string> bare = ungrouped(s);
  if (!bare) return nullptr;
  plain = std::move(*bare);
  return &plain;
}

constexpr auto IST = std::chrono::minutes(330);

std::string day_text(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd(day);
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return out;
}

std::string day_of_epoch(const Json* v) {
  const auto n = whole_number(v);
  if (!n || *n <= 0) return "";
  // Ten digits are seconds until the year 2286; more are milliseconds.
  const std::int64_t seconds = *n >= 100'000'000'000 ? *n / 1000 : *n;
  const auto at = std::chrono::sys_seconds(std::chrono::seconds(seconds)) + IST;
  return day_text(std::chrono::floor<std::chrono::days>(at));
}

std::string day_of_text(const Json* v) {
  std::string buf;
  const std::string_view s = trim_view(text_view(v, buf));
  // The day is the text's first word, or what comes before an ISO "T".
  std::string_view head = s.substr(0, s.find(' '));
  if (head.size() > 10 && head[10] == 'T') head = head.substr(0, 10);
  return read_date(head, {"%Y-%m-%d", "%d-%m-%Y", "%d-%b-%Y", "%d/%m/%Y"}).value_or("");
}

std::string read_text(const Json* v, As as) {
  switch (as) {
    case As::trimmed: return trimmed(reader::text_or_empty(v));
    case As::epoch: return day_of_epoch(v);
    case As::date_text: return day_of_text(v);
    default: return reader::text_or_empty(v);
  }
}

const Json& inner(const Json& row, std::string_view within) {
  if (within.empty()) return row;
  const Json* v = member(row, within);
  return v && v->is_object() ? *v : row;
}

// A status word as one book read found it. A book holds a handful of
// distinct words over thousands of rows, and the table's lookup folds a copy
// of the word each time: each is looked up (and an unknown one logged) once.
struct StatusWord {
  std::string raw;
  std::optional<BrokerStatus> known;
  std::string said;  // for an unknown word: what its orders' message says
};

const StatusWord& status_word(const BookFields& f, std::string_view raw, std::vector<StatusWord>& seen) {
  for (const StatusWord& w : seen)
    if (w.raw == raw) return w;
  if (seen.size() == 16) seen.clear();  // a broker with a new word in every row
  // A status declared as text is the word exactly as sent: one with blanks
  // around it is none of the table's.
  const bool exact = f.status.as == As::text;
  const std::string_view word = exact ? raw : trim_view(raw);
  const bool framed = exact && trim_view(raw).size() != raw.size();
  StatusWord& w =
      seen.emplace_back(std::string(raw), f.statuses && !framed ? f.statuses->find(word) : std::nullopt);
  // A row without a status word is working, as brokers leave it out of
  // rows still on their way to the exchange.
  if (!w.known && !trim_view(word).empty()) {
    say_unknown_once(f.label, word);
    w.said = std::string(f.label) + " sent the order status \"" + cut_utf8(word, 40) +
             "\", which this executor does not know; it is read as working.";
  }
  return w;
}

// What one read of a book keeps from row to row.
struct BookRead {
  Members members;
  std::vector<StatusWord> words;
  std::string buf;
};

// A book table's fields by their place, for `Members`.
namespace place {
enum : std::size_t { id, status, side, qty, filled, avg_price, price, tag, symbol, token, message, time, exch };
}  // namespace place
static_assert(3 * place::exch + 2 < Members::SLOTS);

const SideWords& plain_sides() {
  static const SideWords words;
  return words;
}

}  // namespace

std::optional<std::string> id_text(const Json* v) {
  if (!reader::counts(v)) return std::nullopt;
  // Most ids are numbers: their digits need no trimming.
  if (v->is_number_integer()) return reader::text(*v);
  if (v->is_number_float()) {
    // An id the reply could only carry as a float: its digits when it is
    // whole, else none rather than a rounded one.
    const double d = v->get<double>();
    if (!(std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9007199254740992.0)) return std::nullopt;
    return std::to_string(static_cast<std::int64_t>(d));
  }
  std::string s = trimmed(reader::text(*v));
  if (s.empty()) return std::nullopt;
  return s;
}

namespace {

std::string text_in(const Found& m, const Field& f) { return read_text(m.v, pick(f.as, As::text)); }

std::optional<std::string> token_in(const Found& m, const Field& f) {
  const Json* v = m.v;
  if (pick(f.as, As::token) != As::token) {
    std::string s = read_text(v, f.as);
    return s.empty() ? std::nullopt : std::optional(std::move(s));
  }
  return id_text(v);
}

std::optional<Decimal> decimal_in(const Found& m, const Field& f, As fit) {
  const As as = pick(f.as, fit);
  Json plain;
  const Json* v = plain_value(m.v, as, plain);
  if (v == nullptr) return std::nullopt;
  std::optional<Decimal> d = dec(*v);
  if (!d || !d->is_finite()) return std::nullopt;
  if (as == As::paise || as == As::paise_price) *d = *d / Decimal(100);
  const bool in_price = as == As::price || as == As::paise_price ||
                        ((as == As::paise || as == As::grouped_decimal) && fit == As::price);
  if (in_price && d->is_zero()) return std::nullopt;
  return d;
}

std::optional<std::int64_t> whole_of(const Json* v, As as) {
  if (v == nullptr) return std::nullopt;
  // A JSON number with a fraction is no whole quantity either: only the
  // cutting reader lets whole_number cut it.
  if (!v->is_number_float() || as == As::cut_quantity)
    if (auto n = whole_number(v)) return n;
  if (as == As::cut_quantity && !v->is_string()) return std::nullopt;
  const std::optional<Decimal> d = v->is_string() ? dec(trim_view(v->get_ref<const std::string&>())) : dec(*v);
  if (!d || !d->is_finite() || d->adjusted() >= 18) return std::nullopt;
  // "75.0": brokers write whole quantities with a fraction of zeros too.
  if (as == As::cut_quantity || d->compare(d->to_integral()) == 0) return d->to_int64();
  return std::nullopt;
}

std::int64_t quantity_in(const Found& m, const Field& f, std::string_view label) {
  const Json* v = m.v;
  if (reader::blank(v) || (v->is_string() && trim_view(v->get_ref<const std::string&>()).empty())) return 0;
  const As as = pick(f.as, As::quantity);
  Json plain;
  if (auto n = whole_of(plain_value(v, as, plain), as); n && !(as == As::size && *n == INT64_MIN))
    return as == As::size && *n < 0 ? -*n : *n;
  throw Unreadable(label, "\"" + std::string(m.key) + "\" is not a whole number: " + cut_utf8(reader::text(*v), 40));
}

// A quantity that counts pieces (ordered, filled, bought or sold): never
// below zero, where a net position is signed.
std::int64_t count_in(const Found& m, const Field& f, std::string_view label) {
  const std::int64_t n = quantity_in(m, f, label);
  if (n < 0) throw Unreadable(label, "\"" + std::string(m.key) + "\" is a negative quantity: " + std::to_string(n));
  return n;
}
std::int64_t pieces_of(const Json& row, const Field& f, std::string_view label) {
  return count_in(found(row, f), f, label);
}

}  // namespace

std::string text_of(const Json& row, const Field& f) { return text_in(found(row, f), f); }
std::optional<std::string> token_of(const Json& row, const Field& f) { return token_in(found(row, f), f); }
std::optional<Decimal> decimal_of(const Json& row, const Field& f, As fit) { return decimal_in(found(row, f), f, fit); }
std::int64_t quantity_of(const Json& row, const Field& f, std::string_view label) {
  return quantity_in(found(row, f), f, label);
}

std::int64_t quantity_at(const Json& row, std::string_view key, std::string_view label) {
  return quantity_of(row, Field{key}, label);
}

Unreadable::Unreadable(std::string_view label, std::string detail)
    : std::invalid_argument(std::string(label) + ": " + detail), detail_(std::move(detail)) {}

namespace {

// A word field's text, only to be compared: a view of the row's own text
// where the reader leaves it as sent.
std::string_view word_in(const Found& m, const Field& f, std::string& buf) {
  const As as = pick(f.as, As::text);
  if (as == As::text || as == As::trimmed) return text_view(m.v, buf);
  buf = read_text(m.v, as);
  return buf;
}

std::optional<OrderState> read_order(const BookFields& f, const Json& row, const MoreOrder& more, BookRead& read) {
  Members& m = read.members;
  m.at(row);
  // Quantities first: a broken one fails the read even on a row that names
  // no order.
  const std::int64_t qty = count_in(m(f.qty, place::qty), f.qty, f.label);
  const std::int64_t filled = count_in(m(f.filled, place::filled), f.filled, f.label);
  std::optional<std::string> id = id_text(m(f.id, place::id).v);
  if (!id && !f.id.alt.empty()) id = id_text(member(row, f.id.alt));
  // Built in place (every return is `out`): a book is thousands of rows.
  std::optional<OrderState> out;
  if (!id && f.skip_without_id) return out;
  OrderState& s = out.emplace();
  s.broker_order_id = id ? std::move(*id) : std::string();
  s.qty = qty;
  s.filled_qty = filled;
  const StatusWord& word = status_word(f, word_in(m(f.status, place::status), f.status, read.buf), read.words);
  s.status = word.known.value_or(BrokerStatus::pending);
  s.avg_price = decimal_in(m(f.avg_price, place::avg_price), f.avg_price, As::price);
  s.price = decimal_in(m(f.price, place::price), f.price, As::decimal);
  s.side = row_side(f.sides ? *f.sides : plain_sides(), word_in(m(f.side, place::side), f.side, read.buf), f.label,
                    s.broker_order_id);
  s.tag = text_in(m(f.tag, place::tag), f.tag);
  s.symbol = text_in(m(f.symbol, place::symbol), f.symbol);
  s.exch_token = token_in(m(f.token, place::token), f.token);
  // The message is read only where it is kept: always, or (as
  // `StatusWords::message_for` has it) for refused and cancelled orders.
  if (f.say == Say::always || s.status == BrokerStatus::rejected || s.status == BrokerStatus::cancelled)
    s.message = text_in(m(f.message, place::message), f.message);
  if (!f.time.key.empty())
    s.placed_on = text_in(m(f.time, place::time), Field{f.time.key, f.time.alt, pick(f.time.as, As::date_text)});
  if (!f.exch.key.empty()) s.exch = text_in(m(f.exch, place::exch), f.exch);
  if (more) more(s, row);
  // The hook may find the row names no order after all.
  if (f.skip_without_id && s.broker_order_id.empty()) return std::nullopt;
  if (!word.said.empty()) s.message = s.message.empty() ? word.said : word.said + " " + s.message;
  return out;
}

}  // namespace

std::optional<OrderState> book_row(const BookFields& f, const Json& row, const MoreOrder& more) {
  BookRead read;
  return read_order(f, row, more, read);
}

std::vector<OrderState> book(const BookFields& f, const Json& rows, const MoreOrder& more) {
  BookRead read;
  return read_some_rows<OrderState>(rows, [&](const Json& r) { return read_order(f, inner(r, f.within), more, read); });
}

std::vector<OrderState> book(const BookFields& f, const Json& rows, const KeepRow& keep, const MoreOrder& more) {
  BookRead read;
  return read_some_rows<OrderState>(rows, [&](const Json& r) {
    const Json& in = inner(r, f.within);
    return keep(in) ? read_order(f, in, more, read) : std::nullopt;
  });
}

const BookFields& declare(BookFields f) { return Declared<BookFields>::kept().keep(std::move(f)); }

std::vector<const BookFields*> declared_books() { return Declared<BookFields>::kept().all(); }

const BookFields& smartapi_book(std::string_view label, Field status, const StatusWords& statuses, Say say,
                                SmartApiRows rows) {
  static const SideWords sides = {{"BUY", Side::buy}, {"SELL", Side::sell}};
  return declare(BookFields{.label = label,
                    .id = {"orderid"},
                    .status = status,
                    .side = {"transactiontype"},
                    .qty = {"quantity"},
                    .filled = {"filledshares"},
                    .avg_price = {"averageprice"},
                    .price = {"price"},
                    .tag = {"ordertag"},
                    .symbol = {"tradingsymbol"},
                    .token = {"symboltoken"},
                    .message = {"text"},
                    .statuses = &statuses,
                    .sides = &sides,
                    .say = say,
                    .within = rows.within,
                    .skip_without_id = rows.skip_without_id});
}

namespace {

// The keys of one side of a position.
struct SideKeys {
  const Field &qty, &value, &rate, &carried, &carried_value, &carried_rate;
};

// One side's quantities: the day's, what the signed carried quantity adds
// to it, what its own carried key brings, and the whole.
struct Leg {
  std::int64_t today = 0, signed_in = 0, brought = 0, qty = 0;
};

Decimal amount_or_zero(const Json& row, const Field& f) { return decimal_of(row, f, As::decimal).value_or(Decimal(0)); }

[[noreturn]] void out_of_range(const PositionFields& f) {
  throw BrokerError(std::string(f.label) + ": a position quantity is out of range");
}

Leg leg_of(const PositionFields& f, const Json& row, const SideKeys& k, std::int64_t signed_in) {
  const Field& day = k.qty;
  const bool whole = !day.alt.empty() && reader::blank(member(row, day.key));
  Leg leg{.signed_in = signed_in};
  leg.today = whole ? 0 : pieces_of(row, Field{day.key, {}, day.as}, f.label);
  leg.brought = std::max<std::int64_t>(quantity_of(row, k.carried, f.label), 0);
  std::int64_t held = 0;
  if (whole)
    held = pieces_of(row, Field{day.alt, {}, day.as}, f.label);
  else if (__builtin_add_overflow(leg.today, signed_in, &held))
    out_of_range(f);
  if (__builtin_add_overflow(held, leg.brought, &leg.qty)) out_of_range(f);
  return leg;
}

// The side's value over its quantity; read only for the side the position
// stands on, as values cost more to read than quantities.
std::optional<Decimal> average_of(const PositionFields& f, const Json& row, const SideKeys& k, const Leg& leg) {
  if (leg.qty == 0) return std::nullopt;
  Decimal value(0);
  if (!k.value.key.empty()) {
    const std::optional<Decimal> day = decimal_of(row, k.value, As::decimal);
    if (!day && f.needs_value) return std::nullopt;
    value = day.value_or(Decimal(0));
  } else if (leg.today != 0) {
    value = amount_or_zero(row, k.rate) * Decimal(leg.today);
  }
  if (leg.signed_in > 0) value += amount_or_zero(row, f.carried_rate) * Decimal(leg.signed_in);
  if (leg.brought > 0)
    value += k.carried_value.key.empty() ? amount_or_zero(row, k.carried_rate) * Decimal(leg.brought)
                                         : amount_or_zero(row, k.carried_value);
  return value / Decimal(leg.qty);
}

std::int64_t bought_less_sold(const PositionFields& f, const Json& row) {
  const std::int64_t bought[] = {pieces_of(row, f.bought, f.label), quantity_of(row, f.bought_carried, f.label)};
  const std::int64_t sold[] = {pieces_of(row, f.sold, f.label), quantity_of(row, f.sold_carried, f.label)};
  std::int64_t in = 0, out = 0, net = 0;
  if (__builtin_add_overflow(bought[0], bought[1], &in) || __builtin_add_overflow(sold[0], sold[1], &out) ||
      __builtin_sub_overflow(in, out, &net))
    out_of_range(f);
  return net;
}

bool priced_by_sides(const PositionFields& f) {
  return f.avg_price.key.empty() && !(f.bought_value.key.empty() && f.bought_rate.key.empty());
}

// The average price a side's own key holds, for the side the position stands on.
std::optional<Decimal> side_average(const PositionFields& f, const Json& row, std::int64_t net) {
  if (net == 0) return std::nullopt;
  return decimal_of(row, net > 0 ? f.buy_avg : f.sell_avg);
}

// The average (and, where the broker sends none, the net) from the two
// sides, for a broker that sends no average price.
void from_sides(const PositionFields& f, const Json& row, bool sent_net, Position& p) {
  const SideKeys buys{f.bought, f.bought_value, f.bought_rate, f.bought_carried, f.bought_carried_value,
                      f.bought_carried_rate};
  const SideKeys sells{f.sold, f.sold_value, f.sold_rate, f.sold_carried, f.sold_carried_value, f.sold_carried_rate};
  const std::int64_t on = quantity_of(row, f.carried, f.label);
  const Leg bought = leg_of(f, row, buys, std::max<std::int64_t>(on, 0));
  const Leg sold = leg_of(f, row, sells, std::max<std::int64_t>(-on, 0));
  if (sent_net)
    p.net_qty = quantity_of(row, f.net, f.label);
  else if (__builtin_sub_overflow(bought.qty, sold.qty, &p.net_qty))
    out_of_range(f);
  p.avg_price = side_average(f, row, p.net_qty);
  if (p.avg_price) return;
  if (p.net_qty > 0) p.avg_price = average_of(f, row, buys, bought);
  if (p.net_qty < 0) p.avg_price = average_of(f, row, sells, sold);
}

// The position `row` holds, into `p`; false for a row that holds none.
bool fill_position(const PositionFields& f, const Json& row, Position& p) {
  if (f.exchanges) {
    const auto exch = f.exchanges->find(text_of(row, f.exch));
    if (exch == f.exchanges->end() && f.needs_exch) return false;
    if (exch != f.exchanges->end()) p.exch = exch->second;
  } else {
    p.exch = text_of(row, f.exch);
  }
  p.exch_token = token_of(row, f.token);
  if (f.needs_symbol && !reader::counts(value_of(row, f.symbol)) && !p.exch_token) return false;
  p.symbol = text_of(row, f.symbol);
  const bool sent_net = !f.net.key.empty() && !reader::blank(value_of(row, f.net));
  if (priced_by_sides(f)) {
    from_sides(f, row, sent_net, p);
  } else {
    p.net_qty = sent_net || f.bought.key.empty() ? quantity_of(row, f.net, f.label) : bought_less_sold(f, row);
    p.avg_price = decimal_of(row, f.avg_price, As::decimal);
    if (!p.avg_price) p.avg_price = side_average(f, row, p.net_qty);
  }
  p.product = text_of(row, f.product);
  p.pnl = decimal_of(row, f.pnl, As::decimal);
  if (!f.unrealised.key.empty()) {
    const std::optional<Decimal> more = decimal_of(row, f.unrealised, As::decimal);
    if (p.pnl || more) p.pnl = p.pnl.value_or(Decimal(0)) + more.value_or(Decimal(0));
  }
  return true;
}

}  // namespace

std::optional<Position> position_row(const PositionFields& f, const Json& row) {
  // One return, so the position is built in place and moved only into the list.
  std::optional<Position> out(std::in_place);
  if (!fill_position(f, row, *out)) out.reset();
  return out;
}

std::vector<Position> positions(const PositionFields& f, const Json& rows, const MorePosition& more) {
  return read_some_rows<Position>(rows, [&](const Json& r) {
    const Json& in = inner(r, f.within);
    std::optional<Position> p = position_row(f, in);
    if (p && more) more(*p, in);
    return p;
  });
}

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
