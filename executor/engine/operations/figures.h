// What a money figure of the mark rests on, for whoever shows it: a line's
// price (today's from a broker, the paper market or an alert, or none today;
// a leg whose contract stopped trading keeps the last price found for it
// until it settles, or has none), and a total's realized, unrealized and MTM
// (known, partly unknown, unknown, or real closes at an earlier day's mark).
// The money check judges these very figures.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "executor/core/decimal.h"
#include "executor/core/json.h"

namespace executor {

enum class LineBasis { flat, priced, no_price, expired };
enum class PricedBy { broker, paper, alert };
// "broker", "paper" or "alert", as the figures and the kept prices name it.
const char* priced_by_word(PricedBy b);
PricedBy priced_by_named(std::string_view word);

// A line's basis as the interface reads it: {"value", "state", ...}, the
// value being the unrealized amount shown (null when there is none to show).
// An expired leg's value is that of the price its contract's evening is
// valued at, with that price's basis beside its expiry; null when no source
// has one.
struct LineFigure {
  LineBasis state = LineBasis::flat;
  std::optional<Decimal> unrealized{};
  PricedBy by = PricedBy::broker;
  std::string source{};
  // The alert's own time when an alert's price priced the line; absent when
  // its record is older than that time (time unknown).
  std::optional<std::string> alert_at{};
  std::string expiry{}, close{};  // the expired contract's day and its close ("15:30")

  Json to_json() const;
};

// The counts and sums behind a total's figures; the totals of several pairs
// add up to those of a strategy or of the whole book.
struct FigureTally {
  Decimal realized = Decimal(0);        // today's realized profit, as booked
  Decimal realized_known = Decimal(0);  // of it, what no settlement without a price booked
  Decimal unrealized = Decimal(0);      // the priced open legs', expired ones at their last price
  std::int64_t open_legs = 0;           // legs with a quantity
  std::int64_t missing = 0;             // open legs without a price today, expired ones apart
  std::int64_t expired = 0;             // open legs past their contract's close
  std::int64_t expired_unpriced = 0;    // of them, those no source has a price for
  std::int64_t alert_legs = 0;          // open legs priced by an alert's price
  std::int64_t settled = 0;         // expiries settled today without a price
  std::int64_t old_marks = 0;       // closes today at an earlier day's mark
  Decimal old_mark_realized = Decimal(0);  // the realized those closes booked
  std::string old_mark_day{};       // the oldest of those marks' days ("" unknown)

  void add_line(const LineFigure& f);
  // Open legs without a price, expired ones included: while there is one,
  // the unrealized and the MTM are not known.
  std::int64_t unpriced() const { return missing + expired_unpriced; }
  FigureTally& operator+=(const FigureTally& o);
  // {"realized_today": F, "unrealized": F, "mtm": F}: each F {"figure" (its
  // name), "value" (money text, null when the figure is not known), "state",
  // "known" (money text of the part that is known, whatever the state), and
  // the counts and sums the words of its state need}.
  Json figures() const;
};

struct FallbackPrice;

// A closed leg's realized: "known", or, when its last close was booked by a
// fallback (`by`), "settled_unknown" (an expiry settled without a price, or
// a close with no price at all) or "old_mark" (with the mark's day).
Json closed_figure(const Json& realized, const FallbackPrice* by);

}  // namespace executor
