// The strategies table: every statement on it is here, with the moves a
// rename or a removal makes in the tables that name a strategy.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "executor/ledger/rows.h"

namespace executor {

class Store;

// A strategy's id, name and stored settings text, as the money check reads them.
struct StrategyText {
  std::string id, name, settings;
};

class Strategies {
 public:
  explicit Strategies(Store& store) : store_(store) {}

  std::optional<Strategy> get(const std::string& sid);
  bool exists(const std::string& sid);
  // The stored name; "" when there is none (or no such strategy).
  std::string name_of(const std::string& sid);
  // The stored remote id; "" when there is none.
  std::string remote_id_of(const std::string& sid);
  // The id, name and source of one, read alone; absent when none.
  std::optional<Strategy> identity(const std::string& sid);
  bool code_taken(const std::string& code);
  bool from_signal_service(const std::string& sid);
  // The ids of a source's strategies, of one user of it when `client` is given.
  std::vector<std::string> ids_of(const std::string& source, const std::string& client);
  // Every strategy's id and merged settings, oldest first.
  std::vector<Strategy> settings_in_order();
  std::vector<StrategyText> settings_texts();
  // Every strategy's id and stored settings text (name left empty).
  std::vector<StrategyText> settings_of_all();
  // The signal service's client and remote id of one of its strategies.
  struct ServiceIdentity {
    std::string client, remote_id;
  };
  std::optional<ServiceIdentity> service_identity(const std::string& sid);
  // Every strategy's id, oldest first.
  std::vector<std::string> ids_in_order();
  // The strategies holding an instrument on an account: "manual" first, then
  // the oldest.
  std::vector<std::string> holding(const std::string& account_ref, const std::string& inst_key);

  // A new strategy's row: its client and remote id are written when the
  // remote id is given; `settings` is its stored text.
  void add(const Strategy& s, const std::string& settings);
  void set_name(const std::string& sid, const std::string& name);
  // A user's save of a strategy's settings, switch, name and added state.
  void save(const std::string& sid, const std::string& settings, std::int64_t enabled, const Json& name,
            std::int64_t added);
  void set_kill(const std::string& sid, bool on);
  void set_settings(const std::string& sid, const std::string& settings);
  // Added to trading (on paper) with these settings.
  void mark_added(const std::string& sid, const std::string& settings);
  // The rows of `old` (strategy, orders, book, fills, alerts, opened trades,
  // traffic) moved to `now_id`, which takes the signal service's client and
  // id; any row of `now_id` is replaced and the old id's sequence dropped.
  // Run inside the caller's transaction.
  void rename(const std::string& old, const std::string& now_id, const std::string& client, const std::string& rid);
  // The last sequence number applied for the strategy, and its move up:
  // never down, whichever write comes last.
  std::optional<std::int64_t> last_seq(const std::string& sid);
  void set_last_seq(const std::string& sid, std::int64_t seq);
  // The strategy's row, sequence, positions and opened trades deleted.
  void remove(const std::string& sid);
  // A setup file's row: the named columns (each one of the table's, checked
  // by the caller) set on the strategy, or written as a new row.
  void set_columns(const std::string& sid, const std::vector<std::string>& names, const Args& values);
  void insert_columns(const std::vector<std::string>& names, const Args& values);

 private:
  Store& store_;
};

}  // namespace executor
