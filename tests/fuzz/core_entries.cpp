/*
 * Reads the input as JSON or as decimals, then passes what was read through the functions that
 * take such values. Input the reader refuses ends the entry early. Results are dropped except for
 * the JSON round trip, where a difference escapes as a logic_error.
 */
#include "tests/fuzz/entries.h"

#include <optional>
#include <stdexcept>
#include <string>

#include "executor/core/decimal.h"
#include "executor/core/json.h"
#include "executor/core/json_reader.h"
#include "executor/core/util.h"

namespace executor::fuzz {

void json(std::string_view data) {
  const Json v = loads_or_discarded(data);
  if (v.is_discarded()) return;
  // What is read is written back and reads the same.
  const std::string stored = dumps(v);
  if (loads(stored) != v) throw std::logic_error("the stored text of a value reads back as another value");
  (void)answer_text(v);
  (void)reader::text(v);
  (void)reader::to_int(v);
  (void)dec(v);
  // Wrapped in an object, so that list_at gets a map whatever kind of value v is.
  for (const Json& item : reader::list_at(Json{{"rows", v}}, "rows")) {
    (void)reader::to_int(item);
    (void)dec(item);
    (void)reader::text_of(reader::first_object(item), {"qty", "price"});
  }
}

void decimal(std::string_view data) {
  (void)reader::int_of_text(data);
  const std::size_t cut = data.find('\n');
  const std::optional<Decimal> a = Decimal::parse(data.substr(0, cut));
  if (!a) return;
  (void)a->to_string();
  // Plain notation writes the exponent out as zeros, so a short text such as 1E+999999999 would
  // ask for a huge string. The bounds let 1E+4000 through and skip 1E+5000.
  if (a->is_finite() && a->adjusted() < 4096 && a->exponent() > -4096) (void)a->to_plain_string();
  if (a->is_finite()) (void)a->to_double();
  // Without a newline the second operand is 7; with one, even an empty second line goes to the
  // parser.
  const std::optional<Decimal> b =
      cut == std::string_view::npos ? std::optional<Decimal>(Decimal(7)) : Decimal::parse(data.substr(cut + 1));
  if (!b) return;
  // The arithmetic raises DecimalError for what it cannot do, nothing else.
  const auto each = [](auto&& f) {
    // Caught per operation, so that one that raises does not keep the later ones from running.
    try {
      f();
    } catch (const DecimalError&) {
    }
  };
  each([&] { (void)(*a + *b); });
  each([&] { (void)(*a - *b); });
  each([&] { (void)(*a * *b); });
  each([&] { (void)(*a / *b); });
  each([&] { (void)a->compare(*b); });
  each([&] { (void)a->quantize(*b); });
  each([&] { (void)a->normalize(); });
  each([&] { (void)dec_str(*a); });
  each([&] { (void)a->to_integral(); });
  each([&] { (void)a->to_int64(); });
}

}  // namespace executor::fuzz
