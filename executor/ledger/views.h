// Read-only views of the trading records for the answers they go into: the
// dashboard's state and journals, the state reports, the executor pair's
// state and the setup file. Each query is one function; rows come as the
// store gives them (column name to value), since the caller shows them.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "executor/core/json.h"
#include "executor/ledger/rows.h"
#include "executor/store/store.h"

namespace executor {

// The alert counts the dashboard shows, kept between its reads: each
// strategy's alerts (which the store keeps counted as they are written),
// and those received since a time by result. The counts by result of the
// rows up to a settled rowid are kept while the store holds those rows
// intact, and each read counts only the rows past it. The newest `fresh_rows` are always counted
// afresh, since their results are still being written: their updates leave
// the kept part standing. Any other change to the kept rows (a delete, an
// update, a rollback, another connection's commit) and a new `since` make
// the next read count everything again.
class AlertCounts {
 public:
  using Tally = std::map<std::string, std::int64_t, std::less<>>;
  explicit AlertCounts(Store& store, std::int64_t fresh_rows = 512);
  // Brings the counts to the stored rows; inside one read of the store.
  void read(const std::string& since);
  std::int64_t signals(const std::string& strategy) const;
  const Tally& results() const { return shown_.results; }

 private:
  struct Counts {
    Tally per_strategy, results;
    void add(const Counts& more);
  };
  // The rows with rowids in (after, upto], upto unbounded when absent.
  Counts range(std::int64_t after, std::optional<std::int64_t> upto) const;
  Store& store_;
  const std::int64_t fresh_rows_;
  std::shared_ptr<Store::HeldRows> held_;
  std::string since_;
  Counts kept_, shown_;
};

class Views {
 public:
  explicit Views(Store& store) : store_(store) {}

  // ---- the dashboard
  // Alerts received since `since` by result (an empty or null result under
  // ""), of the rows up to rowid `upto` when given.
  std::map<std::string, std::int64_t, std::less<>> alert_results_since(const std::string& since,
                                                                       std::optional<std::int64_t> upto = {});
  // Alerts per strategy, as the store keeps them counted.
  std::map<std::string, std::int64_t, std::less<>> alerts_per_strategy();
  // The newest alert's rowid (0 for none).
  std::int64_t newest_alert_rowid();
  std::int64_t working_orders();
  // Working orders per strategy.
  std::map<std::string, std::int64_t> working_per_strategy();
  // The newest alerts (of one strategy when given) and orders (of one
  // strategy and account when given, "" for any), newest first.
  std::vector<Row> newest_alerts(const std::string& strategy, std::int64_t limit);
  std::vector<Row> newest_orders(const std::string& strategy, const std::string& account_ref, std::int64_t limit);
  // The side, quantity, price and instrument of an order: by its ref when
  // given and found, else the newest of its broker id when given. As
  // stored: the answer shows the side as it was written, in any case.
  std::optional<Row> order_terms(const std::string& order_ref, const std::string& broker_order_id);
  // The alerts journal's newest rows.
  std::vector<Row> alerts_journal(std::int64_t limit);
  // A strategy's latest alert, the orders of an alert, its alert count.
  std::optional<Row> last_alert(const std::string& strategy);
  std::vector<Row> alert_orders(const Json& alert_id);
  std::int64_t alert_count(const std::string& strategy);
  std::vector<Row> strategies_by_age();
  // A strategy's whole row, as stored.
  std::optional<Row> strategy_row(const std::string& sid);
  // An account's orders that reached its broker (ref, strategy, tag,
  // broker id, times).
  std::vector<Row> sent_orders(const std::string& account_ref);

  // ---- the state reports
  std::optional<std::string> order_account(const std::string& order_ref);
  // The signal service's strategies with a code, oldest first: their
  // identities (id, code, client, remote id), switches and settings.
  std::vector<Row> service_strategies();
  // A day's orders as the reports send them, oldest first: of one account
  // when given, and only those of `refs` when at most `slice` are named.
  std::vector<Row> orders_of_day(const std::string& day, const std::string& next_day, const std::string& account_ref,
                                 const std::optional<std::set<std::string>>& refs, std::size_t slice);
  std::optional<Row> alert_message(const std::string& alert_id);
  // Which of `ids` name an order of the account.
  std::vector<std::string> known_broker_ids(const std::string& account_ref, const std::vector<std::string>& ids);
  // An account's fills in the order they were booked (day, key, side,
  // quantity and price).
  std::vector<FillRow> account_fills(const std::string& account_ref);
  std::string newest_product(const std::string& account_ref, const std::string& inst_key);
  // The stored instruments of an account's newest orders, newest first.
  std::vector<std::string> newest_order_insts(const std::string& account_ref, std::int64_t limit);
  // The day's fills of an account in fill order (id, time, side, quantity,
  // price), with their orders' instruments: those after fill id `after`
  // when given, and those since a time when given.
  struct InstFill {
    FillRow fill;
    std::string inst;
  };
  std::vector<InstFill> fills_with_inst(const std::string& day, const std::string& account_ref,
                                        std::optional<std::int64_t> after, const std::optional<std::string>& since);
  // The day's trades after fill id `after`, of one account when given, in
  // fill order, read in place: fill id, time, order ref, strategy, account,
  // side, quantity, price, broker id, tag, instrument, alert id, broker.
  void trades(const std::string& day, std::int64_t after, const std::string& account_ref, const Store::Each& row);

  // ---- the executor pair and the updater
  // Whether an account (any, when none is named) has an order the engine
  // made but did not send.
  bool unsent_order(const std::optional<std::string>& account_ref);

  // ---- the setup file
  std::vector<Row> strategies_for_export();

 private:
  Store& store_;
};

}  // namespace executor
