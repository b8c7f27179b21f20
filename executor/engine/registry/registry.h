// The strategy registry: a strategy's first sight and its paper mapping, its
// short code, the deletion marks and the signal service's renames; what
// blocks deleting or logging out an account and unmapping or deleting a
// strategy; a strategy's positions with what its working orders still add.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "executor/core/json.h"
#include "executor/engine/records/records.h"

namespace executor {

class Store;
class Settings;
class AccountRows;
class Clock;
class Notices;

// What one strategy holds of one instrument on one account: the book's
// quantity, what its working orders still add, and the instrument text the
// book stored ("" without a book row).
struct StrategyHolding {
  std::int64_t held = 0, pending = 0;
  std::string inst;
};

class StrategyRegistry {
 public:
  StrategyRegistry(Store& store, Settings& settings, AccountRows& rows, Clock& clock, Notices& notices)
      : store_(store), settings_(settings), account_rows_(rows), clock_(clock), notices_(notices) {}
  StrategyRegistry(const StrategyRegistry&) = delete;
  StrategyRegistry& operator=(const StrategyRegistry&) = delete;

  // The strategy's row, written on first sight with its mapping, and renamed
  // when the alert names it differently.
  Strategy strategy(const std::string& sid, const std::string& name = "", const std::string& source = "",
                    const std::string& client = "", const std::string& remote_id = "");
  // A system still waiting for the user, mapped to the paper accounts when
  // new systems trade on paper; unchanged otherwise.
  Strategy add_on_paper(const Strategy& s);
  // The deleted signal-service systems: {sid: when deleted}.
  Json deleted_systems();
  // A four-character code no other strategy has.
  std::string new_code(const std::string& sid);
  // Moves each renamed system's rows to its new id; the number moved.
  int rename_strategies(const Json& renamed);

  std::string account_delete_block(const std::string& ref);
  std::string unmap_block(const std::string& sid, const std::vector<std::string>& refs);
  std::string account_logout_block(const std::string& ref);
  // {"ok": true, "name", "source"}; NotFoundError or RefusedError otherwise.
  // `pair_block` is the pair's standby sentence, asked only for a strategy
  // of a source.
  Json delete_strategy(const std::string& sid, const std::function<std::string()>& pair_block);

  // (held, pending) of one strategy, account and instrument.
  std::pair<std::int64_t, std::int64_t> book_qty(const std::string& sid, const std::string& acct,
                                                 const std::string& inst_key);
  // book_qty for every instrument of one strategy and account at once, with
  // the instrument text the book stored ("" without a book row).
  using Holding = StrategyHolding;
  std::map<std::string, Holding> holdings(const std::string& sid, const std::string& acct);
  // The same for every account of the strategy at once, by account.
  using AccountHoldings = std::map<std::string, std::map<std::string, Holding>>;
  AccountHoldings holdings(const std::string& sid);

 private:
  // The paper accounts' mapping a new system gets, empty when new systems
  // do not go to paper by themselves.
  Json auto_paper_accounts();
  // First sight of a signal service's system: it waits for the user unless
  // new systems go to paper by themselves.
  void add_waiting(const std::string& sid, const std::string& name, const std::string& source,
                   const std::string& client, const std::string& remote_id);
  // First sight of any other source's strategy, on as the new-strategy
  // settings say.
  void add_at_once(const std::string& sid, const std::string& name, const std::string& source);
  // Moves every row of `old` to `now_id` in one transaction; false, logged,
  // when it had to be undone.
  bool move_strategy(const std::string& old, const std::string& now_id, const std::string& client,
                     const std::string& rid);
  // Stored alerts of the client's old number that name no client get its new one.
  void move_alert_client(const std::string& was, const std::string& now_client);
  std::string stamp() const;

  // The rows last read, each with the strategies table's version it was
  // read at: an alert's strategy is read and its settings parsed only when
  // the table may have changed since.
  struct Known {
    std::uint64_t version = 0;
    Strategy row;
  };
  std::map<std::string, Known, std::less<>> known_;
  Store& store_;
  Settings& settings_;
  AccountRows& account_rows_;
  Clock& clock_;
  Notices& notices_;
};

}  // namespace executor
