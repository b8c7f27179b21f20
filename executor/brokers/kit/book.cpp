/*
 * Turns broker order and position rows into OrderState and Position by following tables that name
 * the JSON member behind each value. book and positions step into a row's nested object where the
 * table names one, then book_row or position_row reads it through text_of, token_of, decimal_of
 * and quantity_of, and may drop it. A caller's `more` hook then gets the result so far together
 * with the row. Tables passed to declare are kept in one list under a mutex, which declared_books
 * hands out as pointers.
 */
#include "executor/brokers/kit/book.h"

#include <chrono>
#include <deque>
#include <cmath>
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

// The member a field names: `key`, or `alt` when that is blank.
const Json* value_of(const Json& row, const Field& f) {
  // A field the table leaves unnamed has no value here, so quantities read as 0 and ids and
  // decimals as absent.
  if (f.key.empty()) return nullptr;
  const Json* v = member(row, f.key);
  if (!f.alt.empty() && reader::blank(v)) v = member(row, f.alt);
  return v;
}

// The key a failure names: the one the value came from.
std::string_view key_of(const Json& row, const Field& f) {
  return !f.alt.empty() && reader::blank(member(row, f.key)) ? f.alt : f.key;
}

// As::fit in a table leaves the reading to the caller, which passes its own default as `fit`; a
// reading the table does name wins over it.
As pick(As as, As fit) { return as == As::fit ? fit : as; }

// `s` without the blanks around it, cut in place: a book read trims a few
// fields of every row, and a copy each would cost more than the read.
std::string trimmed(std::string s) {
  const std::string_view t = trim_view(s);
  if (t.size() == s.size()) return s;
  // `t` looks into `s`, so the offset is taken before anything moves. The tail goes first, because
  // cutting the front would shift the position where the tail begins.
  const auto start = static_cast<std::size_t>(t.data() - s.data());
  s.erase(start + t.size());
  s.erase(0, start);
  return s;
}

constexpr auto IST = std::chrono::minutes(330);

std::string day_text(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd(day);
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return out;
}

// The day on a clock 330 minutes ahead of UTC, which can be the next date: 1700000000 is 22:13:20
// UTC on 14 November 2023 and gives "2023-11-15". Zero, a negative number or no whole number gives
// "".
std::string day_of_epoch(const Json* v) {
  const auto n = whole_number(v);
  if (!n || *n <= 0) return "";
  // Ten digits are seconds until the year 2286; more are milliseconds.
  const std::int64_t seconds = *n >= 100'000'000'000 ? *n / 1000 : *n;
  const auto at = std::chrono::sys_seconds(std::chrono::seconds(seconds)) + IST;
  return day_text(std::chrono::floor<std::chrono::days>(at));
}

std::string day_of_text(const Json* v) {
  const std::string s = trim(reader::text_or_empty(v));
  // The day is the text's first word, or what comes before an ISO "T".
  std::string_view head = std::string_view(s).substr(0, s.find(' '));
  // The "T" is looked for at index 10 only: "2024-05-01T09:15:00" is cut to its date, while the
  // eleven characters of "01-May-2024" stay whole.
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

// Unknown status words are said once per broker and word, so that a new
// word shows the first day without flooding the log; the set is bounded
// against a broker that sends a new word in every row.
void say_unknown_once(std::string_view label, std::string_view word) {
  // The set and its mutex are shared by all brokers. The line break in the key keeps label and
  // word apart, and the lock is let go before the log call. Once 512 keys are held, further new
  // words go unlogged here, though book_row still puts them in the order's message.
  static std::mutex mu;
  static std::set<std::string, std::less<>> said;
  std::string key = std::string(label) + '\n' + std::string(word);
  {
    std::lock_guard lock(mu);
    if (said.size() >= 512 || !said.insert(std::move(key)).second) return;
  }
  LOG_WARN(log::get("executor.brokers"), "{}: unknown order status \"{}\", read as working", label, word);
}

// Falls back to the row itself when the nested member is missing or is no object, so flat and
// wrapped rows pass through the same table. The result refers into `row` and lives no longer than
// it.
const Json& inner(const Json& row, std::string_view within) {
  if (within.empty()) return row;
  const Json* v = member(row, within);
  return v && v->is_object() ? *v : row;
}

const SideWords& plain_sides() {
  static const SideWords words;
  return words;
}

}  // namespace

std::optional<std::string> id_text(const Json* v) {
  if (!reader::counts(v)) return std::nullopt;
  if (v->is_number_float()) {
    // An id the reply could only carry as a float: its digits when it is
    // whole, else none rather than a rounded one.
    const double d = v->get<double>();
    // Below 2^53 a double holds each whole number exactly, so 240101000123.0 gives "240101000123",
    // while 12.5 or anything from 2^53 up gives no id.
    if (!(std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9007199254740992.0)) return std::nullopt;
    return std::to_string(static_cast<std::int64_t>(d));
  }
  std::string s = trimmed(reader::text(*v));
  if (s.empty()) return std::nullopt;
  return s;
}

std::string text_of(const Json& row, const Field& f) { return read_text(value_of(row, f), pick(f.as, As::text)); }

// Read as an id unless the table names another reading; in both cases an empty text becomes
// absent, so callers need not tell "" from a missing token.
std::optional<std::string> token_of(const Json& row, const Field& f) {
  const Json* v = value_of(row, f);
  if (pick(f.as, As::token) != As::token) {
    std::string s = read_text(v, f.as);
    return s.empty() ? std::nullopt : std::optional(std::move(s));
  }
  return id_text(v);
}

// `fit` also decides what a zero means: with As::price it stands for "no price yet" and becomes
// absent, even when the table says paise, while As::decimal keeps a zero unless the table itself
// says price. Paise are divided first, so 12345 gives 123.45.
std::optional<Decimal> decimal_of(const Json& row, const Field& f, As fit) {
  const Json* v = value_of(row, f);
  if (v == nullptr) return std::nullopt;
  std::optional<Decimal> d = dec(*v);
  if (!d || !d->is_finite()) return std::nullopt;
  const As as = pick(f.as, fit);
  if (as == As::paise) *d = *d / Decimal(100);
  if ((as == As::price || (as == As::paise && fit == As::price)) && d->is_zero()) return std::nullopt;
  return d;
}

std::int64_t quantity_of(const Json& row, const Field& f, std::string_view label) {
  const Json* v = value_of(row, f);
  if (reader::blank(v) || (v->is_string() && trim_view(v->get_ref<const std::string&>()).empty())) return 0;
  // Tried before the decimal reading, which takes "75.0" as 75 and lets "7.5" fall through to the
  // throw. There adjusted() is the power of ten of the leading digit; below 18 means at most 18
  // digits, which fit std::int64_t.
  if (auto n = whole_number(v)) return *n;
  // "75.0": brokers write whole quantities with a fraction of zeros too.
  if (auto d = dec(*v); d && d->is_finite() && d->compare(d->to_integral()) == 0 && d->adjusted() < 18)
    return d->to_int64();
  throw Unreadable(label, "\"" + std::string(key_of(row, f)) + "\" is not a whole number: " +
                             cut_utf8(reader::text(*v), 40));
}

std::int64_t quantity_at(const Json& row, std::string_view key, std::string_view label) {
  return quantity_of(row, Field{key}, label);
}

// The base is built before the member, so `detail` is copied into the message while it still holds
// its text and only then moved.
Unreadable::Unreadable(std::string_view label, std::string detail)
    : std::invalid_argument(std::string(label) + ": " + detail), detail_(std::move(detail)) {}

std::optional<OrderState> book_row(const BookFields& f, const Json& row, const MoreOrder& more) {
  // Quantities first: a broken one fails the read even on a row that names
  // no order.
  const std::int64_t qty = quantity_of(row, f.qty, f.label);
  const std::int64_t filled = quantity_of(row, f.filled, f.label);
  std::optional<std::string> id = id_text(value_of(row, f.id));
  // Unless the table asks to skip such rows, an order without an id is kept with an empty
  // broker_order_id.
  if (!id && f.skip_without_id) return std::nullopt;
  OrderState s;
  s.broker_order_id = id.value_or("");
  s.qty = qty;
  s.filled_qty = filled;
  const std::string word = trimmed(text_of(row, f.status));
  const std::optional<BrokerStatus> known = f.statuses ? f.statuses->find(word) : std::nullopt;
  // A word outside the table, or a table without status words, leaves the order pending, so it is
  // not taken for finished.
  s.status = known.value_or(BrokerStatus::pending);
  // A zero average becomes absent here, while the next line keeps a zero order price: the two pass
  // a different `fit`.
  s.avg_price = decimal_of(row, f.avg_price, As::price);
  s.price = decimal_of(row, f.price, As::decimal);
  s.side = row_side(f.sides ? *f.sides : plain_sides(), text_of(row, f.side), f.label, s.broker_order_id);
  s.tag = text_of(row, f.tag);
  s.symbol = text_of(row, f.symbol);
  s.exch_token = token_of(row, f.token);
  std::string message = text_of(row, f.message);
  // Chosen by the status as read above; a status that `more` changes later does not bring this
  // choice up again.
  s.message = f.say == Say::always ? std::move(message) : StatusWords::message_for(s.status, std::move(message));
  if (!f.time.key.empty()) s.placed_on = text_of(row, Field{f.time.key, f.time.alt, pick(f.time.as, As::date_text)});
  if (!f.exch.key.empty()) s.exch = text_of(row, f.exch);
  // Runs after the table's fields, so it can overwrite them, and before the unknown-status
  // sentence, which is therefore put in front of a message set here instead of being lost.
  if (more) more(s, row);
  // A row without a status word is working, as brokers leave it out of
  // rows still on their way to the exchange.
  if (!known && !word.empty()) {
    say_unknown_once(f.label, word);
    std::string said = std::string(f.label) + " sent the order status \"" + cut_utf8(word, 40) +
                       "\", which this executor does not know; it is read as working.";
    s.message = s.message.empty() ? std::move(said) : said + " " + s.message;
  }
  return s;
}


std::vector<OrderState> book(const BookFields& f, const Json& rows, const MoreOrder& more) {
  return read_some_rows<OrderState>(rows, [&](const Json& r) { return book_row(f, inner(r, f.within), more); });
}

namespace {
struct Declared {
  std::mutex mu;
  // A deque, because adding at its end leaves references to earlier elements valid; a vector would
  // move its tables as it grows and break the references declare has returned.
  std::deque<BookFields> tables;
};
// Built on first use, so declare also works while another source file's static objects are being
// initialised.
Declared& declared() {
  static Declared d;
  return d;
}
}  // namespace

const BookFields& declare(BookFields f) {
  Declared& d = declared();
  std::lock_guard lock(d.mu);
  return d.tables.emplace_back(std::move(f));
}

// The list is a snapshot, but its pointers stay good after the lock is released, as tables are not
// removed or moved.
std::vector<const BookFields*> declared_books() {
  Declared& d = declared();
  std::lock_guard lock(d.mu);
  std::vector<const BookFields*> out;
  for (const BookFields& f : d.tables) out.push_back(&f);
  return out;
}

// The table keeps the address of `statuses`, which must therefore outlive it; `sides` is static
// for the same reason. Each call adds another table to the declared list, so a caller keeps the
// reference instead of asking again.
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

std::optional<Position> position_row(const PositionFields& f, const Json& row) {
  Position p;
  p.exch_token = token_of(row, f.token);
  // A token alone is enough to keep the row. This comes before the quantities, so a broken
  // quantity in a dropped row does not fail the read, unlike in book_row.
  if (f.needs_symbol && !reader::counts(value_of(row, f.symbol)) && !p.exch_token) return std::nullopt;
  p.symbol = text_of(row, f.symbol);
  // A net quantity the broker sent wins. Only when it is blank and the table names a bought field
  // is it worked out: 50 bought, 25 bought carried, 30 sold and 0 sold carried give 45.
  const bool sent_net = !f.net.key.empty() && !reader::blank(value_of(row, f.net));
  p.net_qty = sent_net || f.bought.key.empty()
                  ? quantity_of(row, f.net, f.label)
                  : quantity_of(row, f.bought, f.label) + quantity_of(row, f.bought_carried, f.label) -
                        quantity_of(row, f.sold, f.label) - quantity_of(row, f.sold_carried, f.label);
  p.avg_price = decimal_of(row, f.avg_price, As::decimal);
  p.product = text_of(row, f.product);
  p.pnl = decimal_of(row, f.pnl, As::decimal);
  if (!f.unrealised.key.empty()) {
    const std::optional<Decimal> more = decimal_of(row, f.unrealised, As::decimal);
    // Either part alone is enough, the other counting as 0; with both absent the result stays
    // absent, so an unknown profit is not shown as zero.
    if (p.pnl || more) p.pnl = p.pnl.value_or(Decimal(0)) + more.value_or(Decimal(0));
  }
  p.exch = text_of(row, f.exch);
  return p;
}

std::vector<Position> positions(const PositionFields& f, const Json& rows, const MorePosition& more) {
  return read_some_rows<Position>(rows, [&](const Json& r) {
    const Json& in = inner(r, f.within);
    std::optional<Position> p = position_row(f, in);
    // Dropped rows do not reach the hook, and it gets the nested object that position_row read,
    // not the outer row.
    if (p && more) more(*p, in);
    return p;
  });
}

}  // namespace executor::brokers::kit

namespace executor::brokers::kit {

// Sums the two bought fields whether or not the row also carries a net quantity; a field the table
// leaves unnamed adds 0, and an unreadable one throws Unreadable.
std::int64_t bought_of(const PositionFields& f, const Json& row) {
  return quantity_of(row, f.bought, f.label) + quantity_of(row, f.bought_carried, f.label);
}

std::int64_t sold_of(const PositionFields& f, const Json& row) {
  return quantity_of(row, f.sold, f.label) + quantity_of(row, f.sold_carried, f.label);
}

}  // namespace executor::brokers::kit
