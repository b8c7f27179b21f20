// The engine's own marks in the key-value table: strategies' last targets,
// the kill switch, user cancels, handled groups, square-offs, money limit
// states and stops, and contracts' last alert prices. Every key of these
// families is made here; each function runs its statement alone.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executor/core/json.h"
#include "executor/store/store.h"

namespace executor {

// A money mark of a day: a strategy's state on an account, or its stop.
struct MoneyMark {
  bool stop = false;
  std::string strategy, account_ref;
  Json text = nullptr;  // the stored JSON text
};

// A strategy's last target as its source sent it: as_of and target as they
// came; a sequence number, or the snapshot flag for a shown snapshot.
struct TargetMark {
  Json as_of = nullptr;
  Json target = nullptr;
  std::optional<Json> seq{};
  bool snapshot = false;

  Json to_json() const;
  // Absent for a stored value that counts for nothing (null, false, empty);
  // a list stands for its first map, as the stored text of an earlier
  // version could be read.
  static std::optional<TargetMark> from_json(const Json& v);
  // The target's entries: its list, a lone map as a one-item list, else none.
  Json entries() const;
};

// A strategy's money state on an account for a day: the highest MTM its
// checks saw, the profit floor locked (absent while none is), and the MTM
// and time of the last check.
struct MoneyState {
  std::optional<double> peak{}, floor{};
  double mtm = 0;
  std::string at{};

  // {"peak", "floor", "mtm", "at"}, an absent peak or floor as null.
  Json to_json() const;
  static MoneyState from_json(const Json& v);
};

// A contract's last alert price: the India day it came on, the reference
// as it came ({price, bid, ask, ...}, a map), and the alert's own time (""
// when it is not known).
struct LastRef {
  std::string day{};
  Json ref = Json::object();
  std::string at{};

  // {"day", "ref"}, and "at" when it is known.
  Json to_json() const;
  // Absent for a stored value that is no map.
  static std::optional<LastRef> from_json(const Json& v);
};

// The start of the settlement tag of an expiry closed by the daily sweep,
// followed by the contract's expiry.
inline constexpr std::string_view SWEEP_SETTLEMENT_TAG = "settle:fallback:";

// A leg's close booked at a price that was not the market's of its day: a
// paper close at the contract's last known price, or an expiry settled by
// the daily sweep. `ref` is the fill's order reference (the settlement tag);
// `price` its price, absent when there was no price at all (booked at the
// leg's own average); `day` the price's own day.
struct FallbackPrice {
  std::string strategy{}, account_ref{}, inst_key{}, ref{}, at{};
  std::optional<std::string> price{};
  std::string day{};

  // An expiry the sweep settled: the exchange's settlement price never came,
  // so whatever price it was booked at, its profit is unknown. Any other
  // fallback is a real close at an old mark, its profit real at that price.
  bool settlement() const { return ref.starts_with(SWEEP_SETTLEMENT_TAG); }

  Json to_json() const;
  static std::optional<FallbackPrice> from_json(const Json& v);
};

// What a close by a fallback was priced at, for a sentence: "26,200.00, the
// last price known, from 1 Jan"; "no settlement price" for a settlement by
// the sweep or a close with no price at all.
std::string fallback_words(const FallbackPrice& f);

// The price a leg of a contract that stopped trading is valued at, from its
// close until it settles: the first price found for it after its close,
// replaced only by a broker's. As text, with the source the price lookup
// named, what priced it ("broker", "paper" or "alert") and, for an alert's,
// that alert's time.
struct EndedPrice {
  std::string price{};
  std::optional<std::string> bid{}, ask{};
  std::string source{}, by{};
  std::optional<std::string> alert_at{};

  bool operator==(const EndedPrice&) const = default;
  Json to_json() const;
  static std::optional<EndedPrice> from_json(const Json& v);
};

// Where a contract's reference stands when a writer would keep it as the
// contract's price: sent while the contract trades by an alert planned on
// some account (or an order's own reference, or a manual operation's);
// sent after the contract stopped trading for good (past its expiry day's
// close); or by an alert refused on every account before any plan.
enum class RefStanding { trading, trading_over, refused_everywhere };

class Marks {
 public:
  explicit Marks(Store& store) : store_(store) {}

  // ---- targets
  void set_target(const std::string& strategy, const TargetMark& mark);
  // The stored target; absent when there is none.
  std::optional<TargetMark> target(const std::string& strategy);
  // The stored target as it is stored, for a reader that hands it on whole;
  // null when there is none.
  Json target_as_stored(const std::string& strategy);
  // Every stored target by its key, each decoded (its text when it does not decode).
  Json targets();
  // Stores the other executor's targets (`targets` as it made them): each
  // target key in place of this executor's. Any other key is left out, so
  // a peer's state writes no mark but a target; how many were left out.
  std::size_t replace_targets(const Json& targets);

  // ---- a strategy's own marks (its target and kill mark)
  void drop_strategy(const std::string& strategy);
  // Carried to a new id; only the marks that exist.
  void move_strategy(const std::string& from, const std::string& to);

  // ---- the kill switch of every strategy
  bool kill_all();
  void set_kill_all(bool on);

  // ---- an order the user cancelled
  void mark_user_cancel(const std::string& order_ref);
  bool user_cancelled(const std::string& order_ref);

  // ---- handled groups and square-offs: a mark is set once
  bool group_done(const std::string& group_id);
  // False when the group was marked already.
  bool mark_group_done(const std::string& group_id);
  // A marked group whose end (its notices, outcome or closing orders) is
  // still to run: noted in the mark's commit, settled in the end's own.
  void owe_group_end(const std::string& group_id);
  // False when the end was settled already (or never owed).
  bool settle_group_end(const std::string& group_id);
  std::vector<std::string> group_ends_owed();
  // False when the strategy was squared off that day already.
  bool mark_squared(const std::string& day, const std::string& strategy);

  // ---- money limits, per day, strategy and account
  // The start of every stop key of a day.
  static std::string money_stop_prefix(const std::string& day);
  bool money_stopped(const std::string& day, const std::string& strategy, const std::string& account_ref);
  // The stored state; absent when there is none.
  std::optional<MoneyState> money_state(const std::string& day, const std::string& strategy,
                                        const std::string& account_ref);
  void set_money_state(const std::string& day, const std::string& strategy, const std::string& account_ref,
                       const MoneyState& state);
  void stop_money(const std::string& day, const std::string& strategy, const std::string& account_ref,
                  const std::string& at, const std::string& why);
  // Drops the state and the stop: the limit starts afresh.
  void clear_money(const std::string& day, const std::string& strategy, const std::string& account_ref);
  // A day's states, then its stops.
  std::vector<MoneyMark> money_of_day(const std::string& day);

  // ---- the last close of a leg priced by a fallback (one per leg; the
  // leg's later fills leave it, so a reader compares `ref` with them)
  void set_fallback_price(const FallbackPrice& f);
  // Every leg's, in key order.
  std::vector<FallbackPrice> fallback_prices();
  std::optional<FallbackPrice> fallback_price(const std::string& strategy, const std::string& account_ref,
                                              const std::string& inst_key);

  // ---- the price of a contract that stopped trading (one per contract)
  std::optional<EndedPrice> ended_price(const std::string& inst_key);
  // Writes only a record that changed.
  void keep_ended_price(const std::string& inst_key, const EndedPrice& p);
  // Drops the records of contracts that expired before `day`: that day's
  // sweep settled their legs.
  void drop_ended_prices(const std::string& day);

  // ---- a contract's last alert price. It prices every strategy's legs of
  // the contract and books the sweep's settlement, so each writer says where
  // the price stands, and only a price of a contract that still trades, from
  // an alert that some account planned on (or an order, or a manual
  // operation), is kept; false when it is not.
  std::optional<LastRef> last_ref(const std::string& inst_key);
  bool set_last_ref(const std::string& inst_key, const LastRef& entry, RefStanding standing);
  // The alert's time of the contract's record of `day`; absent without a
  // record of that day, or when the record is older than its time.
  std::optional<std::string> last_ref_at(const std::string& inst_key, const std::string& day);
  // Keeps `ref` of an alert of `at` for `day`, unless the record holds that
  // very reference of that day already (whatever its time): the decision
  // stores it first, and an order's quote then costs no write.
  void keep_last_ref(const std::string& inst_key, const std::string& day, const Json& ref, const std::string& at,
                     RefStanding standing);

 private:
  Store& store_;
};

}  // namespace executor
