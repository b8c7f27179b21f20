/*
 * Turns an alert's JSON into typed values, throwing BadAlert with a sentence that names the faulty
 * part. For a body, read_items drives the rest: items checks each list's shape, then instrument,
 * quantity and ref_of read its entries. The first fault ends the whole read, so a caller gets
 * every leg and target item or none.
 */
#include "executor/engine/records/envelope.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "executor/core/json_reader.h"
#include "executor/core/text.h"

namespace executor::envelope {

std::string alert_id(const Json& env) {
  const Json* id = reader::member(env, "id");
  return reader::blank(id) ? std::string() : reader::text(*id);
}

std::vector<Json> items(const Json& body, std::string_view list) {
  const Json* v = reader::member(body, list);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) throw BadAlert(fmt::format("body.{} is not a list", list));
  std::vector<Json> out;
  out.reserve(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    // Messages count items from 1, as read_items does for its own.
    if (!(*v)[i].is_object()) throw BadAlert(fmt::format("body.{} item {} is not a map", list, i + 1));
    out.push_back((*v)[i]);
  }
  return out;
}

DateTime time_field(const Json& env, std::string_view key) {
  const Json* v = reader::member(env, key);
  if (!v || !v->is_string()) throw BadAlert(fmt::format("{} is missing or not a time", key));
  try {
    return parse_ts(v->get_ref<const std::string&>());
  } catch (const std::invalid_argument&) {
    throw BadAlert(fmt::format("{} is not a readable time", key));
  }
}

// Accepts negative and zero quantities; the sign is kept, so 2.9 gives 2 and -2.9 gives -2.
std::int64_t quantity(const Json* v, std::string_view what) {
  auto bad = [&] { return BadAlert(fmt::format("{} has no whole-number quantity", what)); };
  if (!v || v->is_null() || v->is_boolean()) throw bad();
  std::int64_t q = 0;
  if (v->is_number_integer()) {
    // Checked before the signed read: 18446744073709551615 would turn into -1 there and pass the
    // range check at the end.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(MAX_UNITS)) throw bad();
    q = v->get<std::int64_t>();
  } else if (v->is_number_float()) {
    const double d = v->get<double>();
    // Casting a NaN or a double too large for int64 is undefined, so both are refused before the
    // cast.
    if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(MAX_UNITS)) throw bad();
    q = static_cast<std::int64_t>(std::trunc(d));
  } else if (v->is_string()) {
    // Text must spell a whole number: "75" reads, "75.5" and "abc" do not.
    std::string_view t = trim_view(v->get_ref<const std::string&>());
    // from_chars takes a minus sign but no plus, so "+75" needs its sign removed.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), q);
    // from_chars stops at the first character it cannot use, so "75.5" yields 75 without an error;
    // only the end position shows the leftover.
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) throw bad();
  } else {
    throw bad();
  }
  // The only range check for text and for signed integers; exactly MAX_UNITS still passes.
  if (q > MAX_UNITS || q < -MAX_UNITS) throw bad();
  return q;
}

Instrument instrument(const Json& item, std::string_view what) {
  const Json* inst = reader::member(item, "inst");
  if (!inst || !inst->is_object()) throw BadAlert(fmt::format("{} has no instrument map", what));
  try {
    return Instrument::from_dict(*inst);
  } catch (const std::invalid_argument& e) {
    throw BadAlert(fmt::format("{}: {}", what, e.what()));
  }
}

namespace {
// A missing ref, or one that is not a map, becomes an empty map and is no fault.
Json ref_of(const Json& item) {
  const Json* r = reader::member(item, "ref");
  return r && r->is_object() ? *r : Json::object();
}
}  // namespace

Items read_items(const Json& body) {
  Items out;
  std::size_t n = 0;
  for (const Json& item : items(body, "legs")) {
    const std::string what = fmt::format("leg {}", ++n);
    const Json* side = reader::member(item, "side");
    if (reader::blank(side)) throw BadAlert(what + " has no side");
    out.legs.push_back(Leg{instrument(item, what), reader::text(*side), quantity(reader::member(item, "qty"), what),
                           ref_of(item)});
  }
  n = 0;
  for (const Json& item : items(body, "target")) {
    const std::string what = fmt::format("target item {}", ++n);
    TargetItem t{instrument(item, what), quantity(reader::member(item, "qty"), what), ref_of(item)};
    // Copies out of t, so it must come before the move below. Two items of one instrument with 50
    // and then 75 leave 75 here, while target_list keeps both.
    out.target.insert_or_assign(t.inst.key(), std::pair(t.inst, t.qty));
    out.target_list.push_back(std::move(t));
  }
  return out;
}

Json ack_accounts(const Json& results) {
  Json out = Json::array();
  for (const Json& r : results) {
    // A result without an account still gets its entry, with a null account, so the output matches
    // the input in length and order.
    const Json* acct = reader::member(r, "account");
    out.push_back(object_of("account", acct ? *acct : Json(nullptr), "result",
                            reader::text_or_empty(reader::member(r, "result")), "reason",
                            reader::text_or_empty(reader::member(r, "reason"))));
  }
  return out;
}

}  // namespace executor::envelope
