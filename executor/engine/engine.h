// The trading engine: one object per server that decides alerts, plans and
// tracks orders, keeps the strategy registry, the notices and the market
// calendar. Collaborators (store, settings, accounts, clocks, key ring) are
// passed in; everything runs on the server's one event loop.
//
// `Engine` is the entry of every alert; the server, the sources and the web
// API call its parts for the rest, through its accessors. Parts with state
// of their own live in folders of their own below it (the market calendar,
// the notices and acknowledgements, the strategy registry, the reads a
// decision shares, the order desk (its placement and its tracking), the
// decider, the operations over them all (the tick, closes, money checks,
// logins, manual operations), and under them all the records the engine
// owns). The decider is handed the desk's two ports, the operations the
// desk's ports and the decision side, each by name. The engine's own
// sources are its construction, that wiring and the one entry of every
// alert.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string>

#include "executor/core/json.h"
#include "executor/core/models.h"
#include "executor/core/util.h"
#include "executor/engine/calendar/calendar.h"
#include "executor/engine/decider/decider.h"
#include "executor/engine/desk/tracking.h"
#include "executor/engine/notices/notices.h"
#include "executor/engine/operations/operations.h"
#include "executor/engine/reads/reads.h"
#include "executor/engine/records/errors.h"
#include "executor/engine/records/ids.h"
#include "executor/engine/desk/trading_accounts.h"
#include "executor/engine/records/records.h"
#include "executor/engine/registry/registry.h"
#include "executor/net/async_mutex.h"
#include "executor/net/loop.h"
#include "executor/store/store.h"

namespace executor {

class Settings;
class KeyRing;
class Clock;
namespace test {
struct EnginePeer;
}

class Engine {
 public:
  // Reads kv "kill_all" and nothing else; starts no task. `accounts` are
  // the accounts' owners and parts the engine's parts call (with the paper
  // exchange the paper accounts trade on).
  Engine(Store& store, Settings& settings, Clock& clock, KeyRing& keyring, const TradingAccounts& accounts,
         boost::asio::any_io_executor ex);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The one entry of every alert (intake.cpp): decides it under `lock`, runs
  // a manual job after the lock, captures and acknowledges the outcome.
  // `with_answer` writes the caller's rows about the alert from its answer:
  // in the decision's transaction when the alert has one, else in one of
  // their own once the answer is known.
  boost::asio::awaitable<Json> on_message(Json env, Json seq, std::string source, bool replay = false,
                                          bool trusted = false, Decider::WithAnswer with_answer = {});
  // India time stamp of the machine's clock, as every engine row is stamped.
  std::string stamp() const;
  // The renamed strategies' orders count for their new ids from now on, so
  // the kept order counts are read afresh after a rename.
  int rename_strategies(const Json& renamed);

  // ---- the parts, each called for what it owns (see each header)
  // Listeners of every event, the sources' acknowledgement sinks, notices.
  Notices& notices() { return notices_; }
  // Market days, closes and trading windows.
  MarketCalendar& calendar() { return calendar_; }
  // Strategies, their removal rules and the deleted systems.
  StrategyRegistry& registry() { return registry_; }
  // The kill switch, the pair's standby hook and whether an account can trade.
  Decider& decider() { return decider_; }
  // The order desk: its placement (the journal, confirmations, resumed
  // orders, its tasks) and its tracking (book reads, adoption, answers).
  PlacementPort& placement() { return placement_; }
  TrackingPort& tracking() { return tracking_; }
  // The tick, closes, mark-to-market, money checks, logins, the update hook
  // and the order sync's registration.
  Operations& operations() { return operations_; }

 private:
  friend struct test::EnginePeer;
  // ---- collaborators and state (see each area for its users)
  Store& store;
  // The one path of a broker call, whose recorder keeps the alerts' answers.
  Gateway& gateway;
  Clock& clock;
  // Serialises signal decisions, strategy close and confirm; not re-entrant.
  net::AsyncMutex lock;
  Notices notices_;
  MarketCalendar calendar_;
  StrategyRegistry registry_;
  DecisionReads reads_;
  // Tracking is built on placement, and placement follows up its calls
  // through the tracking (wired in the constructor).
  OrderPlacement placement_;
  OrderTracking tracking_;
  Decider decider_;
  Operations operations_;
};

}  // namespace executor
