// A valuation of book rows, built in typed steps: each row's price and
// figure (a line), one tally a strategy and account (a pair), and the
// record the routes show, made once at the end. The money check judges the
// very tallies the record's totals are made of.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "executor/core/decimal.h"
#include "executor/core/json.h"
#include "executor/engine/operations/figures.h"
#include "executor/ledger/rows.h"

namespace executor {

// One book row valued.
struct ValuedLine {
  PositionRow row;
  Json avg_stored;                  // the average price as stored, whatever its kind
  std::optional<Decimal> ltp{};     // the price found, when there is one
  std::string price_source{};       // its source; "no price" for an open row without one
  LineFigure figure{};

  Json to_json() const;
};

using ValuedPair = std::pair<std::string, std::string>;  // strategy, account

// A pair's tally, the pairs in order of first sight.
struct PairTally {
  ValuedPair pair;
  FigureTally tally;

  Json to_json() const;
};

struct Valuation {
  std::string at{};
  std::vector<ValuedLine> lines{};
  std::vector<PairTally> pairs{};

  // {at, lines, totals, strategies, overall}: the lines, each pair's total,
  // each strategy's figures and the whole book's, strategies in order of
  // first sight.
  Json to_json() const;
};

}  // namespace executor
