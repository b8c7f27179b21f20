// The fills journal and the opened trades: every statement on them is here.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executor/core/decimal.h"
#include "executor/ledger/rows.h"

namespace executor {

class Store;

class Fills {
 public:
  explicit Fills(Store& store) : store_(store) {}

  // One fill (or settlement) booked; its id is the table's.
  void add(const FillRow& f);
  // The day's fills removed (the executor pair's state brings them anew).
  void remove_day(const std::string& day);
  // Every fill of account `from` named `to` instead.
  void move_account(const std::string& from, const std::string& to);
  // The latest fill of one leg, when it has any.
  std::optional<FillRow> last_of(const std::string& strategy, const std::string& account_ref,
                                 const std::string& inst_key);
  // The accounts a strategy had fills on that day.
  std::vector<std::string> accounts_on(const std::string& strategy, const std::string& day);

  // A day's realized profit per strategy and account, summed by the
  // database; texts that are no number would add nothing there, silently, so
  // a pair holding one is named unreadable. With at most 100 strategies
  // named, only theirs are summed. `known` leaves out the sweep's
  // settlements without a price (order refs starting `unpriced_tag`): what
  // they booked is no profit anyone made, whatever price they took.
  // `old_marks` is the part of the fills of the orders `old_mark_refs`
  // (closes priced at an earlier day's mark).
  using Pair = std::pair<std::string, std::string>;
  struct Realized {
    std::map<Pair, Decimal> sum;
    std::map<Pair, Decimal> known;
    std::map<Pair, Decimal> old_marks;
    std::set<Pair> unreadable;
  };
  Realized realized_on(const std::string& day, const std::set<std::string>& strategies,
                       std::string_view unpriced_tag, const std::vector<std::string>& old_mark_refs = {});

 private:
  Store& store_;
};

// The trade ids whose entries traded, per strategy.
class OpenedTrades {
 public:
  explicit OpenedTrades(Store& store) : store_(store) {}
  bool has(const std::string& strategy, const std::string& trade_id);
  // Kept once: a second entry of the same trade leaves the first time.
  void add(const std::string& strategy, const std::string& trade_id, const std::string& at);

 private:
  Store& store_;
};

}  // namespace executor
