/*
 * Turns the worth of single legs into the JSON figures for realized, unrealized and mtm, each with
 * a state that says how far it can be relied on. A LineFigure is written out by itself or counted
 * into a FigureTally; tallies can be added together, and figures() reads the sums as they stand,
 * so it comes last. An amount that is not known is given as null, not as zero, with the known part
 * beside it. Amounts stay Decimal until money() formats them for output.
 */
#include "executor/engine/operations/figures.h"

#include "executor/engine/desk/desk.h"
#include "executor/ledger/marks.h"

namespace executor {

namespace {

const char* line_state_word(LineBasis b) {
  switch (b) {
    case LineBasis::priced: return "priced";
    case LineBasis::no_price: return "no_price";
    case LineBasis::expired: return "expired";
    case LineBasis::flat: break;
  }
  return "flat";
}

Json money_or_null(const std::optional<Decimal>& d) { return d ? Json(money(*d)) : Json(); }

}  // namespace

const char* priced_by_word(PricedBy b) {
  switch (b) {
    case PricedBy::paper: return "paper";
    case PricedBy::alert: return "alert";
    case PricedBy::broker: break;
  }
  return "broker";
}

// Reads back the words priced_by_word writes. Any other word, an empty one included, counts as the
// broker.
PricedBy priced_by_named(std::string_view word) {
  if (word == "paper") return PricedBy::paper;
  if (word == "alert") return PricedBy::alert;
  return PricedBy::broker;
}

Json LineFigure::to_json() const {
  // An expired leg may still lack a worth: it then has a null value and keeps its expiry and
  // close, but `by` and `source` are left out, as there is no price to attribute.
  const bool valued = state == LineBasis::priced || state == LineBasis::expired;
  Json f{{"value", valued ? money_or_null(unrealized) : Json()}, {"state", line_state_word(state)}};
  if (state == LineBasis::expired) {
    f["expiry"] = expiry;
    f["close"] = close;
  }
  if (valued && unrealized) {
    f["by"] = priced_by_word(by);
    f["source"] = source;
    if (by == PricedBy::alert) f["alert_at"] = alert_at ? Json(*alert_at) : Json();
  }
  return f;
}

// Each open leg ends as valued, `expired_unpriced` or `missing`, while `expired` counts expired
// legs of both sorts. Legs priced at 120 and without a price, plus expired ones worth -20 and
// unpriced, give open_legs 4, expired 2, unrealized 100, missing 1 and expired_unpriced 1.
void FigureTally::add_line(const LineFigure& f) {
  if (f.state == LineBasis::flat) return;
  ++open_legs;
  const bool expired_leg = f.state == LineBasis::expired;
  if (expired_leg) ++expired;
  if ((f.state == LineBasis::priced || expired_leg) && f.unrealized) {
    unrealized += *f.unrealized;
    if (f.by == PricedBy::alert) ++alert_legs;
  } else if (expired_leg) {
    ++expired_unpriced;
  } else {
    ++missing;
  }
}

FigureTally& FigureTally::operator+=(const FigureTally& o) {
  realized += o.realized;
  realized_known += o.realized_known;
  unrealized += o.unrealized;
  open_legs += o.open_legs;
  missing += o.missing;
  expired += o.expired;
  expired_unpriced += o.expired_unpriced;
  alert_legs += o.alert_legs;
  settled += o.settled;
  old_marks += o.old_marks;
  old_mark_realized += o.old_mark_realized;
  // The earliest day wins, and an empty one means no old mark, so it must not win by sorting
  // first. The days are compared as text.
  if (!o.old_mark_day.empty() && (old_mark_day.empty() || o.old_mark_day < old_mark_day)) old_mark_day = o.old_mark_day;
  return *this;
}

Json FigureTally::figures() const {
  // Unknown outranks partly known, which outranks an old day's mark: a
  // figure's state is the worst of what it rests on; the counts carry the rest.
  const bool realized_unknown = settled > 0;
  const char* realized_state = realized_unknown ? "settled_unknown" : old_marks > 0 ? "old_mark" : "known";
  // An expired leg with no price leaves the open legs' worth unknown, as a
  // leg without a price today does.
  const bool open_unknown = unpriced() > 0;
  const char* unrealized_state = open_unknown ? "no_price" : "known";
  // With neither part unknown, mtm takes the realized state, so an old mark there shows in the
  // total as well.
  const char* mtm_state = realized_unknown ? "settled_unknown" : open_unknown ? "no_price" : realized_state;
  // `open_legs` leaves the expired legs out here, though the tally counts them in: 4 open with 2
  // expired is given as 2.
  const Json facts{{"realized", realized_unknown ? Json() : Json(money(realized))},
                   {"realized_known", money(realized_known)},
                   {"unrealized_priced", money(unrealized)},
                   {"open_legs", open_legs - expired},
                   {"missing", missing},
                   {"expired_legs", expired},
                   {"expired_unpriced", expired_unpriced},
                   {"alert_legs", alert_legs},
                   {"settled", settled},
                   {"old_marks", old_marks},
                   {"old_mark_realized", money(old_mark_realized)},
                   {"old_mark_day", old_mark_day}};
  // The known part is given whatever the state, so that a figure with an
  // unknown part still shows what is known of it.
  auto figure = [&](const char* name, Json value, const char* state, const Decimal& known) {
    Json f{{"figure", name}, {"value", std::move(value)}, {"state", state}, {"known", money(known)}};
    // The facts share no key with the four set above, so the update adds to the figure without
    // overwriting its value or state.
    f.update(facts);
    return f;
  };
  return Json{{"realized_today", figure("realized_today", realized_unknown ? Json() : Json(money(realized)),
                                        realized_state, realized_known)},
              {"unrealized",
               figure("unrealized", open_unknown ? Json() : Json(money(unrealized)), unrealized_state, unrealized)},
              {"mtm", figure("mtm", realized_unknown || open_unknown ? Json() : Json(money(realized + unrealized)),
                             mtm_state, realized_known + unrealized)}};
}

// The same states for one closed position. No fallback price means the realized amount stands as
// given; a settlement, or a fallback without a price, makes it unknown; any other fallback keeps
// the amount but marks it with the day of the price used.
Json closed_figure(const Json& realized, const FallbackPrice* by) {
  if (!by) return Json{{"value", realized}, {"state", "known"}};
  if (by->settlement() || !by->price) return Json{{"value", nullptr}, {"state", "settled_unknown"}};
  return Json{{"value", realized}, {"state", "old_mark"}, {"old_marks", 1}, {"old_mark_day", by->day}};
}

}  // namespace executor
