// The positions (the book table): every statement on it is here, each one function running
// its statement alone. A caller that needs a statement inside its
// transaction or under its lock holds that itself.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "executor/ledger/rows.h"
#include "executor/store/store.h"

namespace executor {

class Positions {
 public:
  explicit Positions(Store& store) : store_(store) {}

  // ---- one position
  std::optional<Row> position(const std::string& strategy, const std::string& account_ref, const std::string& inst_key);
  std::optional<PositionRow> position_row(const std::string& strategy, const std::string& account_ref,
                                      const std::string& inst_key);
  std::optional<Row> manual_position(const std::string& account_ref, const std::string& inst_key);
  // The stored instrument of a position ({inst}).
  std::optional<Row> position_inst(const std::string& strategy, const std::string& account_ref,
                                   const std::string& inst_key);
  bool holds(const std::string& strategy, const std::string& account_ref);

  // ---- a strategy's rows
  std::vector<Row> of_strategy(const std::string& strategy);
  // Its rows' account, instrument key, quantity and instrument.
  std::vector<PositionRow> legs_of(const std::string& strategy);
  // The quantity and instrument of its rows on an account.
  std::vector<Row> sizes(const std::string& strategy, const std::string& account_ref);
  // The keys of its open rows on an account; of its open rows anywhere.
  std::vector<Row> open_keys(const std::string& strategy, const std::string& account_ref);
  std::vector<Row> open_keys_of(const std::string& strategy);
  // The accounts of its rows in one instrument.
  std::vector<Row> accounts_in(const std::string& strategy, const std::string& inst_key);
  // The accounts of its open rows: distinct, or one per row.
  std::vector<Row> open_accounts(const std::string& strategy);
  std::vector<Row> open_account_rows(const std::string& strategy);
  // Its open rows on an account in the order they were made.
  std::vector<Row> open_in_order(const std::string& strategy, const std::string& account_ref);
  // Its key, instrument and quantity per row on an account, read in place.
  void holdings(const std::string& strategy, const std::string& account_ref, const Store::Each& row);

  // ---- an account's rows
  // Quantity per instrument key ({inst_key, q}).
  std::vector<Row> net_by_key(const std::string& account_ref);
  std::vector<Row> quantities(const std::string& account_ref, const std::string& inst_key);
  std::vector<Row> holdings_on(const std::string& account_ref);
  // Its open rows counted ({n}).
  std::optional<Row> open_count(const std::string& account_ref);
  // The distinct strategies of its open rows, as the two callers word it.
  std::vector<Row> open_strategies(const std::string& account_ref);
  std::vector<Row> holding_strategies(const std::string& account_ref);

  // ---- every row
  std::vector<Row> all_by_strategy();
  std::vector<Row> open_legs();
  // Realized profit per strategy and account; open rows per strategy ({strategy, n}).
  std::vector<Row> realized();
  std::vector<Row> open_per_strategy();
  // The rows named by the optional conditions, every one when none is given.
  std::vector<Row> matching(const std::optional<std::string>& strategy, const std::optional<std::string>& account_ref);

  // ---- accounts joined into one
  // The source's rows the destination also holds ({strategy, inst_key, qty}),
  // dropped by drop_clashes; then the rest named the destination's.
  std::vector<Row> clashes(const std::string& src, const std::string& dst);
  void drop_clashes(const std::string& src, const std::string& dst);
  void move_account(const std::string& src, const std::string& dst);

  // ---- writing
  // The position's row with every column as given, made or replaced by its
  // strategy, account and instrument key: a fill booked, a settlement, an
  // adopted holding.
  void put(const PositionRow& row);

 private:
  Store& store_;
};

}  // namespace executor
