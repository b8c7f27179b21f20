// The decider: every alert's checks in their fixed order, the alerts
// journal, snapshots, the account plans with their gates and risk limits,
// and the settle alert. A decision never suspends: from the pending row on,
// its writes and its orders commit as one transaction, and the groups it
// journalled start on the order placement only after that commit.
//
// The engine above runs a decision under its lock and runs any manual job
// the decision hands back; the decider keeps the kill switch, the pair's
// standby hook and the parsed instruments of held positions.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "executor/core/json.h"
#include "executor/core/models.h"
#include "executor/core/util.h"
#include "executor/engine/desk/trading_accounts.h"
#include "executor/engine/records/records.h"

namespace executor {

struct AccountRow;
class Clock;
class DecisionReads;
class KeyRing;
class Notices;
class PlacementPort;
class Store;
class StrategyRegistry;
struct StrategyHolding;
class TrackingPort;
namespace envelope {
struct Items;
}

// Whole lots in a quantity (floor division, lot taken as at least 1).
std::int64_t _lots(std::int64_t units, std::int64_t lot);
// A quantity scaled by an account multiplier, kept to whole lots.
std::int64_t _scale(std::int64_t units, std::int64_t lot, double mult);

// The order desk as a decision calls it: the placement for the order rules,
// the journal and the start of the groups it journalled, the tracking for
// settling a settle alert's legs.
struct DeskPorts {
  PlacementPort& placement;
  TrackingPort& tracking;
};

class Decider {
 public:
  // What one alert's decision ends in: its acknowledgement, or a manual job
  // to run after the engine lock is released.
  using Decision = std::variant<Json, ManualJob>;
  // The caller's own rows about an alert (a route's audit and traffic rows),
  // written from its answer: inside the decision's transaction when the
  // alert has one, so that they take no commit of their own.
  using WithAnswer = std::function<void(const Json& ack)>;
  // A signal's target per instrument key: the instrument and signed units.
  using Target = std::map<std::string, std::pair<Instrument, std::int64_t>>;

  // The accounts' owners a decision calls: an account's row and its session.
  struct DecisionAccounts {
    AccountRows& rows;
    AccountSessions& sessions;
  };

  Decider(Store& store, Clock& clock, KeyRing& keyring, const DecisionAccounts& accounts, Notices& notices,
          StrategyRegistry& registry, DecisionReads& reads, const DeskPorts& desk);
  Decider(const Decider&) = delete;
  Decider& operator=(const Decider&) = delete;

  // ---- switches
  // The global kill switch: no new entries while on.
  bool kill_all() const { return kill_all_; }
  void set_kill_all(bool on) { kill_all_ = on; }
  // The pair's standby sentence, "" while this executor may trade.
  void set_pair_block(std::function<std::string()> block) { pair_block_ = std::move(block); }
  const std::function<std::string()>& pair_block() const { return pair_block_; }

  // ---- the alerts journal (alerts.cpp)
  // Writes the alert's row whole; `received_at` defaults to now.
  void _record(const Json& env, const Json& seq, const std::string& source, bool replay, const std::string& result,
               const std::string& reason, const Json& detail,
               const std::optional<std::string>& received_at = std::nullopt);
  void update_alert(const std::string& alert_id, const std::string& result, const std::string& reason,
                    const Json& detail);

  // ---- the decision (decide.cpp)
  // Whether the envelope's signature holds; absent when the check itself
  // failed, so that the decision checks it again and records why. It reads
  // the envelope and the keys alone, so it needs no decision lock.
  std::optional<bool> signature_holds(const Json& env) const noexcept;
  // The checks of one alert in their fixed order; `signed_ok` is the
  // signature's check made before the lock, when there was one.
  // `with_answer`, when given, is emptied once its rows are committed with
  // the decision; the caller writes them itself when it is not.
  Decision decide(const Json& env, const Json& seq, const std::string& source, bool replay, bool trusted,
                  std::optional<bool> signed_ok = std::nullopt, WithAnswer* with_answer = nullptr);
  // An alert whose decision or manual run failed: logged, recorded on its
  // row and answered; `partial` holds what the decision reached.
  Json record_failure(const Json& env, const Json& seq, const std::string& source, bool replay,
                      const AckBuilder& done, const std::exception& e, const Json& partial);
  // A settle alert (settle_alert.cpp): its legs leave the book, the alert
  // records what closed.
  Json _settle_msg(const Json& env, const Json& seq, const std::string& source, bool replay, const AckBuilder& done);

  // ---- snapshots and out-of-step warnings (snapshots.cpp)
  Json _snapshot(const Json& env, const AckBuilder& done, const std::string& source = "");
  void _warn_out_of_step(const std::string& kind, const Json& per_account);

  // ---- account plans (plans.cpp) and risk limits (risk.cpp)
  // Whether an account may trade live now: paper, non-live and missing rows
  // always may; a live one needs a valid or expiring session.
  bool logged_in(const std::optional<AccountRow>& acct);
  bool logged_in(const AccountRow& acct);
  // One account's plan: the per-account result map. It never suspends, so
  // nothing runs between its reads and its journal write.
  Json _plan_account(const Json& env, const Strategy& s, const Json& cfg, const Json& mapping,
                     const std::vector<Leg>& legs, const Target& target, bool close_to_flat, const DateTime& now,
                     std::optional<double> late_entry,
                     const std::map<std::string, StrategyHolding>* holdings = nullptr);
  Instrument _inst_from_book(const std::string& sid, const std::string& ref, const std::string& key);
  // The instrument of `key` from the text its book row stored, or from the key
  // itself. Every plan reads each held position's text, so parsed ones are kept.
  Instrument book_instrument(const std::string& key, const std::string& stored);
  // The body's target against the strategy's whole book, over all accounts.
  Json _difference(const std::string& sid, const Json& body);
  // For an exit that came too late: the sentence naming a contract of it
  // whose own trading had ended (its expiry day's close), else "".
  std::string closed_contract_text(const Json& body, const DateTime& now);
  // The word of the first risk limit the opening orders reach, "" when none.
  std::string _risk_check(const Strategy& s, const Json& cfg, const std::string& ref,
                          const std::vector<Planned>& opening);

 private:
  Store& store;
  Clock& clock;
  KeyRing& keyring;
  DecisionAccounts accounts;
  Notices& notices_;
  StrategyRegistry& registry_;
  DecisionReads& reads_;
  DeskPorts desk_;
  bool kill_all_ = false;
  std::function<std::string()> pair_block_ = [] { return std::string(); };
  // Parsed instruments of held positions' stored texts (plans.cpp).
  std::unordered_map<std::string, Instrument> book_instruments_;
  // Group executions a decision started; they run once its transaction has
  // committed (null outside a decision: groups start at once).
  std::vector<std::pair<std::string, std::optional<double>>>* deferred_groups_ = nullptr;
  // The failing disk one of this decision's plans met, in the trader's
  // words: SQLite ends the transaction for it, and the error the decision
  // then ends with ("cannot commit - no transaction is active") would name
  // no disk.
  std::optional<std::string> disk_failure_;

  void start_group(const std::string& group_id, std::optional<double> late_entry);
  // The decision's steps before any of its rows is written: the envelope's
  // version, kind, signature, id, the pair's standby and the source's
  // clients; the answer of the first one that refuses.
  std::optional<Json> envelope_refusal(const Json& env, const std::string& source, bool trusted,
                                       const AckBuilder& done, std::optional<bool> signed_ok);
  // Whether an alert already journalled may be decided again.
  bool sent_again_safely(const std::string& alert_id, const std::string& source);
  // An alert naming exchanges other than the supported ones, recorded and
  // answered.
  std::optional<Json> foreign_refusal(const Json& env, const Json& seq, const std::string& source, bool replay,
                                      const std::string& sid, const AckBuilder& done);
  // An alert not newer than the strategy's last applied one, recorded and
  // answered.
  std::optional<Json> stale_refusal(const Json& env, const Json& seq, const std::string& source, bool replay,
                                    const std::string& sid, const AckBuilder& done);
  // The decision as one transaction; the groups it journalled start after
  // the commit.
  Json decide_committed(const Json& env, const Json& seq, const std::string& source, bool replay,
                        const AckBuilder& done, WithAnswer* with_answer);
  // The caller's rows about the alert, inside the decision's transaction;
  // false when they failed (and were rolled back alone).
  bool answer_rows(const WithAnswer& with_answer, const Json& ack);
  // One strategy's part of a signal: its refusal, or the plan of each of its
  // accounts, into `results` and their orders into `orders`.
  void plan_strategy(const Json& env, Strategy s, const envelope::Items& items, bool close_to_flat,
                     const DateTime& now, std::optional<double> late_entry, Json& results, Json& orders);
  // Decision steps from the pending row to the outcome, inside its transaction.
  Json decide_signal(const Json& env, const Json& seq, const std::string& source, bool replay,
                     const AckBuilder& done);
  // The strategy's last applied sequence number and, when the body has one,
  // its stored target.
  void remember_target(const std::string& sid, const Json& env, const Json& seq);
  // The strategies a "*" alert of a source (and client, when named) reaches.
  std::vector<std::string> source_strategies(const std::string& source, const std::string& client);
  // Today's last alert price of every priced target item and leg, with the
  // time the alert came, as the accounts' `results` of the alert leave it.
  void remember_prices(const envelope::Items& items, const std::string& received_at, const Json& results);
  // Steps of one account's plan (plans.cpp).
  struct PlanDraft {
    std::vector<Planned> planned;
    Json diffs;  // the differences no order covers
  };
  // The orders that take the account's book, with what its working orders
  // still add, to the target scaled by `mult`.
  // `holdings`: the account's holdings when already read, else read here.
  PlanDraft draft_orders(const Strategy& s, const std::string& ref, const std::vector<Leg>& legs,
                         const Target& target, bool close_to_flat, double mult,
                         const std::map<std::string, StrategyHolding>* holdings = nullptr);
  // The gates in their order: drops the opening orders a gate stops; the
  // refusal word when nothing is left or an order is outside its window.
  std::string opening_gates(const Strategy& s, const Json& cfg, const std::string& ref, const AccountRow& row,
                            const DateTime& now, std::vector<Planned>& planned);
  // Stores the plan for the user's confirmation and asks for it.
  void hold_for_confirm(const Json& env, const Strategy& s, const Json& cfg, const std::string& ref,
                        const std::string& label, const std::vector<Planned>& planned,
                        std::optional<double> late_entry);
  // True, with a notice, when an order is above its freeze quantity and
  // splitting is off.
  bool above_freeze(const Strategy& s, const std::string& ref, const std::string& label,
                    const std::vector<Planned>& planned);
  // One account's plan as a savepoint: an error is that account's
  // ("refused", "error") with an error notice, and the next account goes on.
  Json plan_guarded(const Json& env, const Strategy& s, const Json& cfg, const Json& mapping,
                    const std::vector<Leg>& legs, const Target& target, bool close_to_flat, const DateTime& now,
                    std::optional<double> late_entry, const std::map<std::string, StrategyHolding>* holdings);

  void notify(const std::string& level, const std::string& text, const Json& detail = nullptr,
              const std::optional<std::string>& problem = std::nullopt, const std::string& strategy = "",
              const std::string& account = "");
  Strategy strategy(const std::string& sid, const std::string& name = "", const std::string& source = "",
                    const std::string& client = "", const std::string& remote_id = "");
  std::string stamp() const;
};

}  // namespace executor
