// The trading engine: one object per server that decides alerts, plans and
// tracks orders, keeps the strategy registry, the notices and the market
// calendar. Collaborators (store, settings, accounts, clocks, key ring) are
// passed in; everything runs on the server's one event loop.
//
// `Engine` is the facade the server, the sources and the web API call; its
// state is private. Parts with state of their own live in folders of their
// own below it (the market calendar, the notices and acknowledgements, the
// strategy registry, the reads a decision shares, the order desk (its
// placement and its tracking), the
// decider, the operations over them all (the tick, closes, money checks,
// logins, manual operations), and under them all the records the engine
// owns). The engine's own sources are its construction and the one entry of
// every alert.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <unordered_map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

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
#include "executor/engine/records/parts.h"
#include "executor/engine/records/records.h"
#include "executor/engine/registry/registry.h"
#include "executor/net/async_mutex.h"
#include "executor/net/loop.h"
#include "executor/store/store.h"

namespace executor {

class Settings;
class AccountRoles;
class AccountRows;
class AccountSessions;
class Accounts;
class DriverAccounts;
struct AccountRow;
class KeyRing;
class Clock;
namespace envelope {
struct Items;
}
namespace test {
struct EnginePeer;
}
namespace brokers {
class BrokerDriver;
class PaperVenue;
PaperVenue& paper_venue();
struct Account;
struct MasterRow;
// As the broker contract declares it.
using Send = std::function<boost::asio::awaitable<Response>(Request)>;
}  // namespace brokers

// ---- module functions

// The order desk's words (order_message, ref_has_price, row_ref, order_of,
// ui_actor, money) are declared with it (desk/desk.h).

// The close rules (still_to_fill, left_to_close) are declared with the
// operations (operations/operations.h).
// The quantity rules of the plans (_lots, _scale) are declared with the
// decider (decider/decider.h).

class Engine {
 public:
  using Listener = Notices::Listener;
  using AckSink = Notices::AckSink;
  using BookListener = OrderTracking::BookListener;

  // The words that mark an exit's broker message as a failure for want of a login.
  static constexpr std::array<std::string_view, 5> LOGIN_WORDS = Operations::LOGIN_WORDS;

  // Reads kv "kill_all" and nothing else; starts no task. `paper` is the
  // paper exchange the paper accounts trade on.
  Engine(Store& store, Settings& settings, Accounts& accounts, AccountRows& rows, AccountRoles& roles,
         AccountSessions& sessions, DriverAccounts& drivers, Clock& clock, KeyRing& keyring,
         boost::asio::any_io_executor ex, brokers::PaperVenue& paper = brokers::paper_venue());
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- switches and hooks set from outside
  // The global kill switch: no new entries while on. The web API stores it
  // (kv "kill_all"), which the engine reads at start.
  bool kill_all() const { return decider_.kill_all(); }
  void set_kill_all(bool on) { decider_.set_kill_all(on); }
  // Listeners hear every event ("notice", "alert", "order", ...) in the
  // order they were added.
  void add_listener(Listener listener) { notices_.add_listener(std::move(listener)); }
  // Book listeners hear every order book read, in the order they were added.
  void add_book_listener(BookListener listener) { tracking_.add_book_listener(std::move(listener)); }
  // The sink carrying acknowledgements back to a source (replacing any).
  void set_ack_sink(const std::string& source, AckSink sink) { notices_.set_ack_sink(source, std::move(sink)); }
  void drop_ack_sink(const std::string& source) { notices_.drop_ack_sink(source); }
  // The pair's standby sentence, "" while this executor may trade.
  void set_pair_block(std::function<std::string()> block) { decider_.set_pair_block(std::move(block)); }
  // An update asked for by a person (who, anyway, India time now), answered
  // with the updater's result map; unset while this executor has no updater.
  using UpdateRequest = Operations::UpdateRequest;
  void set_update_request(UpdateRequest request) { operations_.set_update_request(std::move(request)); }
  // The engine's one monotonic clock, in seconds; tests replace it.
  void set_mono(std::function<double()> clock) { placement_.set_mono(std::move(clock)); }
  // The record of the account's last book read; absent before the first.
  std::optional<BookRead> book_read(const std::string& ref) const { return tracking_.book_read(ref); }
  std::uint64_t book_reads_version() const { return tracking_.book_reads_version(); }
  // The engine's background tasks (group executions, retries, closes); the
  // composition root stops them at shutdown, tests wait for them.
  net::TaskGroup& tasks() { return placement_.tasks(); }

  // India time stamp of the machine's clock, as every engine row is stamped.
  std::string stamp() const;

  // The order sync registers itself here (null to remove it): while one is
  // set the engine leaves the periodic book reads to it and starts the
  // account jobs through it.
  void order_sync(OrderSyncPort* sync) { operations_.order_sync(sync); }
  OrderSyncPort* order_sync() const { return operations_.order_sync(); }

  // ---- notices (the notices part) and the alerts journal (alerts.cpp)
  void notify(const std::string& level, const std::string& text, const Json& detail = nullptr,
              const std::optional<std::string>& problem = std::nullopt, const std::string& strategy = "",
              const std::string& account = "") {
    notices_.notify(level, text, detail, problem, strategy, account);
  }

  // ---- strategy registry and removal rules (the registry part)
  Strategy strategy(const std::string& sid, const std::string& name = "", const std::string& source = "",
                    const std::string& client = "", const std::string& remote_id = "") {
    return registry_.strategy(sid, name, source, client, remote_id);
  }
  Json deleted_systems() { return registry_.deleted_systems(); }
  // The renamed strategies' orders count for their new ids from now on, so
  // the kept order counts are read afresh after a rename.
  int rename_strategies(const Json& renamed);
  std::string account_delete_block(const std::string& ref) { return registry_.account_delete_block(ref); }
  std::string unmap_block(const std::string& sid, const std::vector<std::string>& refs) {
    return registry_.unmap_block(sid, refs);
  }
  std::string account_logout_block(const std::string& ref) { return registry_.account_logout_block(ref); }
  // {"ok": true, "name", "source"}; NotFoundError or RefusedError otherwise.
  Json delete_strategy(const std::string& sid) { return registry_.delete_strategy(sid, decider_.pair_block()); }
  // (held, pending) of one strategy, account and instrument.
  std::pair<std::int64_t, std::int64_t> book_qty(const std::string& sid, const std::string& acct,
                                                 const std::string& inst_key) {
    return registry_.book_qty(sid, acct, inst_key);
  }

  // ---- paper orders a restart left working (the order tracking)
  int paper_orphans() { return tracking_.paper_orphans(); }

  // ---- market calendar and trading windows (the calendar part)
  void set_market(const Json& m) { calendar_.set_market(m); }
  std::optional<MarketDay> market_today(const std::string& exch = "NFO",
                                        const std::optional<std::chrono::year_month_day>& day = std::nullopt) {
    return calendar_.market_today(exch, day);
  }
  TimeOfDay market_close(const std::string& exch = "NFO",
                         const std::optional<std::chrono::year_month_day>& day = std::nullopt,
                         bool expiring = false) {
    return calendar_.market_close(exch, day, expiring);
  }
  // `inst` is an Instrument, an instrument map, or null.
  TimeOfDay contract_close(const InstRef& inst, std::chrono::year_month_day day) {
    return calendar_.contract_close(inst, day);
  }

  // ---- order rules shared by planning and the journal (the order placement)
  std::int64_t freeze_limit(const Instrument& inst) { return placement_.freeze_limit(inst); }

  // ---- signal intake and decision (the decider; see decider/decider.h)
  using Decision = Decider::Decision;

  // The one entry of every alert (intake.cpp): decides it under `lock`, runs
  // a manual job after the lock, captures and acknowledges the outcome.
  // `with_answer` writes the caller's rows about the alert from its answer:
  // in the decision's transaction when the alert has one, else in one of
  // their own once the answer is known.
  boost::asio::awaitable<Json> on_message(Json env, Json seq, std::string source, bool replay = false,
                                          bool trusted = false, Decider::WithAnswer with_answer = {});
  // Whether the account of `acct_row` has a session the engine can trade on
  // (paper is always logged in): the resync route and the start's funds read.
  bool logged_in(const std::optional<AccountRow>& acct);
  bool logged_in(const AccountRow& acct);

  // ---- account plans, risk limits (the decider)
  using Target = Decider::Target;

  // ---- order execution and book tracking (see desk/placement.h, desk/tracking.h)
  bool has_working(const std::string& ref) { return tracking_.has_working(ref); }
  int resume_orders() { return placement_.resume_orders(); }

  boost::asio::awaitable<std::vector<OrderState>> fetch_book(std::string ref,
                                                             const brokers::BrokerDriver* d = nullptr) {
    return tracking_.fetch_book(std::move(ref), d);
  }
  std::optional<std::vector<OrderState>> recent_book(const std::string& ref, double max_age_s) {
    return tracking_.recent_book(ref, max_age_s);
  }
  // Reads the account's book and applies it; the book read, shared, or none
  // when the read failed or found nothing to read.
  boost::asio::awaitable<std::shared_ptr<const brokers::BookCopy>> poll_account(std::string ref, bool always = false) {
    return tracking_.read_and_apply(std::move(ref), always);
  }
  // The sender a broker read of the account goes through (the accounts' sending).
  brokers::Send read_sender(const std::string& ref) { return tracking_.read_sender(ref); }
  int settle_expired() { return tracking_.settle_expired(); }

  // What became of a decision's orders or of closing orders, once they have
  // gone out or been refused (at most `limit_s` later); see desk/tracking.h.
  boost::asio::awaitable<Json> placed_answer(Json ack, double limit_s) {
    return tracking_.placed_answer(std::move(ack), limit_s);
  }
  boost::asio::awaitable<Json> placement_report(std::vector<std::string> order_refs, double limit_s) {
    return tracking_.placement_report(std::move(order_refs), limit_s);
  }

  // ---- exits, manual operations, money checks (the operations; see
  // operations/operations.h)
  boost::asio::awaitable<void> tick() { return operations_.tick(); }
  boost::asio::awaitable<int> close_strategy(std::string sid, std::optional<std::string> account_ref = std::nullopt,
                                             std::string why = "ui", bool only_unheld = false,
                                             std::optional<std::set<std::string>> only_keys = std::nullopt,
                                             std::string user = "", std::vector<std::string>* journalled = nullptr) {
    return operations_.close_strategy(std::move(sid), std::move(account_ref), std::move(why), only_unheld,
                                      std::move(only_keys), std::move(user), journalled);
  }

  // Plan confirmation (the placement) and position adoption (the tracking): "not_found",
  // "rejected", "expired" or "traded". `user` as for close_strategy.
  boost::asio::awaitable<std::string> confirm(std::string key, bool accept, std::string user = "") {
    return placement_.confirm(std::move(key), accept, std::move(user));
  }
  boost::asio::awaitable<void> adopt(std::string sid, std::string ref, Instrument inst, std::int64_t qty,
                                     std::string avg, std::string user = "") {
    return tracking_.adopt(std::move(sid), std::move(ref), std::move(inst), qty, std::move(avg), std::move(user));
  }
  boost::asio::awaitable<Json> mtm(std::optional<std::string> strategy = std::nullopt,
                                   std::optional<std::string> account_ref = std::nullopt,
                                   std::optional<Json> rows = std::nullopt) {
    return operations_.mtm(std::move(strategy), std::move(account_ref), std::move(rows));
  }
  boost::asio::awaitable<void> money_check(DateTime now) { return operations_.money_check(now); }

  void on_login(const std::string& ref) { operations_.on_login(ref); }
  std::vector<std::string> check_logged_out_positions() { return operations_.check_logged_out_positions(); }

 private:
  friend struct test::EnginePeer;
  // ---- collaborators and state (see each area for its users)
  Store& store;
  Settings& settings;
  Accounts& accounts;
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
  // What the decider and the operations are handed besides the desk's ports.
  const EngineParts parts_;
  Decider decider_;
  Operations operations_;
};

}  // namespace executor
