/*
 * Turns the fields of a hand-made test alert into the envelope that local_envelope builds, with
 * lots multiplied into units first.
 */
#include "executor/sources/test_alerts.h"

#include <stdexcept>

#include "executor/core/models.h"
#include "executor/sources/tradingview.h"

namespace executor {

namespace {

// Lots in units of the instrument.
std::int64_t units(std::int64_t lots, const Instrument& inst, const char* field) {
  std::int64_t out = 0;
  // The builtin returns true on overflow, so a wrapped product never leaves; 3 lots of 50 give
  // 150, and a negative target stays negative.
  if (__builtin_mul_overflow(lots, inst.lot_size(), &out))
    throw std::invalid_argument(std::string(field) + " is too large for this instrument's lot size");
  return out;
}

}  // namespace

Json test_alert(const TestAlert& a, const DateTime& now, TimeOfDay close) {
  const Instrument inst = Instrument::from_dict(a.inst);
  // Only a bid and an ask together make the source "bidask"; a lone one is still sent, beside
  // "ltp".
  Json ref{{"price", a.price}, {"src", !a.bid.empty() && !a.ask.empty() ? "bidask" : "ltp"}};
  if (!a.bid.empty()) ref["bid"] = a.bid;
  if (!a.ask.empty()) ref["ask"] = a.ask;
  Json legs = Json::array();
  if (a.lots != 0)
    legs.push_back(Json{
        {"inst", inst.to_dict()}, {"side", a.side}, {"qty", units(a.lots, inst, "lots")}, {"ref", std::move(ref)}});
  Json target = Json::array();
  if (a.target_lots != 0)
    target.push_back(Json{{"inst", inst.to_dict()}, {"qty", units(a.target_lots, inst, "target_lots")}});
  Json strategy{{"id", "test:" + a.strategy}, {"name", a.strategy + " (test)"}};
  // The id is new on every call, so repeating the same test gives a separate alert.
  return local_envelope(a.kind, new_id("t"), std::move(strategy), now, "positional", std::move(legs), std::move(target),
                        close);
}

}  // namespace executor
