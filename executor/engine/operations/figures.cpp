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

const char* priced_by_word(PricedBy b) {
  switch (b) {
    case PricedBy::paper: return "paper";
    case PricedBy::alert: return "alert";
    case PricedBy::broker: break;
  }
  return "broker";
}

Json money_or_null(const std::optional<Decimal>& d) { return d ? Json(money(*d)) : Json(); }

}  // namespace

Json LineFigure::to_json() const {
  Json f{{"value", state == LineBasis::priced ? money_or_null(unrealized) : Json()}, {"state", line_state_word(state)}};
  if (state == LineBasis::priced) {
    f["by"] = priced_by_word(by);
    f["source"] = source;
    if (by == PricedBy::alert) f["alert_at"] = alert_at ? Json(*alert_at) : Json();
  } else if (state == LineBasis::expired) {
    f["expiry"] = expiry;
    f["close"] = close;
  }
  return f;
}

void FigureTally::add_line(const LineFigure& f) {
  if (f.state == LineBasis::flat) return;
  ++open_legs;
  if (f.booked) {
    booked_unrealized += *f.booked;
  } else {
    ++unpriced;
  }
  if (f.state == LineBasis::expired) {
    ++expired;
  } else if (f.state == LineBasis::priced && f.unrealized) {
    unrealized += *f.unrealized;
    if (f.by == PricedBy::alert) ++alert_legs;
  } else {
    ++missing;
  }
}

FigureTally& FigureTally::operator+=(const FigureTally& o) {
  realized += o.realized;
  realized_known += o.realized_known;
  unrealized += o.unrealized;
  booked_unrealized += o.booked_unrealized;
  open_legs += o.open_legs;
  missing += o.missing;
  unpriced += o.unpriced;
  expired += o.expired;
  alert_legs += o.alert_legs;
  settled += o.settled;
  old_marks += o.old_marks;
  old_mark_realized += o.old_mark_realized;
  if (!o.old_mark_day.empty() && (old_mark_day.empty() || o.old_mark_day < old_mark_day)) old_mark_day = o.old_mark_day;
  return *this;
}

Json FigureTally::figures() const {
  // Unknown outranks partly known, which outranks an old day's mark: a
  // figure's state is the worst of what it rests on; the counts carry the rest.
  const bool realized_unknown = settled > 0;
  const char* realized_state = realized_unknown ? "settled_unknown" : old_marks > 0 ? "old_mark" : "known";
  const char* unrealized_state = missing > 0 ? "no_price" : "known";
  const char* mtm_state = realized_unknown ? "settled_unknown" : missing > 0 ? "no_price" : realized_state;
  const Json facts{{"realized", realized_unknown ? Json() : Json(money(realized))},
                   {"realized_known", money(realized_known)},
                   {"unrealized_priced", money(unrealized)},
                   {"open_legs", open_legs - expired},
                   {"missing", missing},
                   {"expired_legs", expired},
                   {"alert_legs", alert_legs},
                   {"settled", settled},
                   {"old_marks", old_marks},
                   {"old_mark_realized", money(old_mark_realized)},
                   {"old_mark_day", old_mark_day}};
  // The known part is given whatever the state, so that a figure with an
  // unknown part still shows what is known of it.
  auto figure = [&](const char* name, Json value, const char* state, const Decimal& known) {
    Json f{{"figure", name}, {"value", std::move(value)}, {"state", state}, {"known", money(known)}};
    f.update(facts);
    return f;
  };
  return Json{{"realized_today", figure("realized_today", realized_unknown ? Json() : Json(money(realized)),
                                        realized_state, realized_known)},
              {"unrealized",
               figure("unrealized", missing > 0 ? Json() : Json(money(unrealized)), unrealized_state, unrealized)},
              {"mtm", figure("mtm", realized_unknown || missing > 0 ? Json() : Json(money(realized + unrealized)),
                             mtm_state, realized_known + unrealized)}};
}

Json closed_figure(const Json& realized, const FallbackPrice* by) {
  if (!by) return Json{{"value", realized}, {"state", "known"}};
  if (by->settlement() || !by->price) return Json{{"value", nullptr}, {"state", "settled_unknown"}};
  return Json{{"value", realized}, {"state", "old_mark"}, {"old_marks", 1}, {"old_mark_day", by->day}};
}

}  // namespace executor
