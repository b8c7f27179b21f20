// The positions (the book table): every statement on it is here, each one function running
// its statement alone. A caller that needs a statement inside its
// transaction or under its lock holds that itself.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "executor/ledger/rows.h"
#include "executor/store/store.h"

namespace executor {

// Which book rows a read takes: every field given narrows them. The
// statement's text is made from which fields are given, never from their
// values, which are bound.
struct PositionFilter {
  std::optional<std::string> strategy{}, account_ref{}, inst_key{};
  bool open = false;  // only rows with a quantity
  // As the store finds them; by strategy, account and key; as made; by
  // strategy and account (the key's order within).
  enum class Order { stored, key, made, strategy_account } order = Order::stored;
};

class Positions {
 public:
  explicit Positions(Store& store) : store_(store) {}

  // ---- one position; the "manual" strategy's is an account's own
  std::optional<PositionRow> position(const std::string& strategy, const std::string& account_ref,
                                      const std::string& inst_key);
  bool holds(const std::string& strategy, const std::string& account_ref);

  // ---- the rows named by a filter: read strictly, or as stored for the
  // answers that show them and the valuation that takes them as given.
  std::vector<PositionRow> rows(const PositionFilter& f);
  std::vector<Row> stored_rows(const PositionFilter& f);
  // A strategy's key, instrument and quantity per row on an account, read in place.
  void holdings(const std::string& strategy, const std::string& account_ref, const Store::Each& row);
  // The same on all its accounts, the account's reference as a fourth column.
  void holdings(const std::string& strategy, const Store::Each& row);

  // ---- an account's rows
  // Quantity per instrument key ({inst_key, q}).
  std::vector<Row> net_by_key(const std::string& account_ref);
  // Its open rows counted; the distinct strategies of its open rows.
  std::int64_t open_count(const std::string& account_ref);
  std::vector<std::string> open_strategies(const std::string& account_ref);

  // ---- every row
  // Realized profit per strategy and account ({strategy, account_ref, realized}).
  std::vector<Row> realized();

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
