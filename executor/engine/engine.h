// The trading engine: one object per server that decides alerts, plans and
// tracks orders, keeps the strategy registry, the notices and the market
// calendar. Collaborators (store, settings, accounts, clocks, key ring) are
// passed in; everything runs on the server's one event loop.
//
// `Engine` is the facade the server, the sources and the web API call; its
// state is private. Parts with state of their own live in folders of their
// own below it (the market calendar, the notices and acknowledgements, the
// strategy registry, the reads a decision shares, the order desk, the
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
#include "executor/engine/desk/desk.h"
#include "executor/engine/notices/notices.h"
#include "executor/engine/operations/operations.h"
#include "executor/engine/reads/reads.h"
#include "executor/engine/records/errors.h"
#include "executor/engine/records/ids.h"
#include "executor/engine/records/records.h"
#include "executor/engine/registry/registry.h"
#include "executor/net/async_mutex.h"
#include "executor/net/loop.h"
#include "executor/store/store.h"

namespace executor {

class Settings;
class Accounts;
class KeyRing;
class Clock;
// A price record as the accounts' quotes give it (accounts/reads.h).
struct Price;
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

// The order desk's words (order_message, _has_price, row_ref, order_of,
// ui_actor, money) are declared with it (desk/desk.h).

// The close rules (still_to_fill, left_to_close) are declared with the
// operations (operations/operations.h).
// The quantity rules of the plans (_lots, _scale) are declared with the
// decider (decider/decider.h).

class Engine {
 public:
  using Listener = Notices::Listener;
  using AckSink = Notices::AckSink;
  using BookListener = OrderDesk::BookListener;

  // The words that mark an exit's broker message as a failure for want of a login.
  static constexpr std::array<std::string_view, 5> LOGIN_WORDS = Operations::LOGIN_WORDS;

  // Reads kv "kill_all" and nothing else; starts no task. `paper` is the
  // paper exchange the paper accounts trade on.
  Engine(Store& store, Settings& settings, Accounts& accounts, Clock& clock, KeyRing& keyring,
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
  void add_book_listener(BookListener listener) { desk_.add_book_listener(std::move(listener)); }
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
  void set_mono(std::function<double()> clock) { desk_.set_mono(std::move(clock)); }
  // The record of the account's last book read; absent before the first.
  std::optional<BookRead> book_read(const std::string& ref) const { return desk_.book_read(ref); }
  // The engine's background tasks (group executions, retries, closes); the
  // composition root stops them at shutdown, tests wait for them.
  net::TaskGroup& tasks() { return desk_.tasks(); }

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
  // Writes the alert's row whole; `received_at` defaults to now (the decider).
  void _record(const Json& env, const Json& seq, const std::string& source, bool replay, const std::string& result,
               const std::string& reason, const Json& detail,
               const std::optional<std::string>& received_at = std::nullopt) {
    decider_._record(env, seq, source, replay, result, reason, detail, received_at);
  }
  void _update_alert(const std::string& alert_id, const std::string& result, const std::string& reason,
                     const Json& detail) {
    decider_._update_alert(alert_id, result, reason, detail);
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
  using Holding = StrategyRegistry::Holding;
  // (held, pending) of one strategy, account and instrument.
  std::pair<std::int64_t, std::int64_t> book_qty(const std::string& sid, const std::string& acct,
                                                 const std::string& inst_key) {
    return registry_.book_qty(sid, acct, inst_key);
  }
  std::map<std::string, Holding> holdings(const std::string& sid, const std::string& acct) {
    return registry_.holdings(sid, acct);
  }

  // ---- paper orders a restart left working (the order desk)
  int paper_orphans() { return desk_.paper_orphans(); }
  bool adopt_by_tag(const OrderRow& o, const brokers::BrokerDriver& d,
                    const std::map<std::pair<std::string, std::string>, std::string>& by_tag) {
    return desk_.adopt_by_tag(o, d, by_tag);
  }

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
  // The window settings as the decision reads them (the decider).
  bool _in_window(std::string_view acct_mode, std::string_view purpose, const DateTime& now,
                  const InstRef& inst = {}) {
    return decider_._in_window(acct_mode, purpose, now, inst);
  }

  // ---- acknowledgements (the notices part)
  boost::asio::awaitable<void> _ack(std::string source, Json ack) {
    return notices_.ack(std::move(source), std::move(ack));
  }

  // ---- order rules shared by planning and the journal (the order desk)
  std::string _product(const Json& env, const Json& cfg) { return desk_._product(env, cfg); }
  std::int64_t freeze_limit(const Instrument& inst) { return desk_.freeze_limit(inst); }

  // ---- signal intake and decision (the decider; see decider/decider.h)
  using Decision = Decider::Decision;

  // The one entry of every alert (intake.cpp): decides it under `lock`, runs
  // a manual job after the lock, captures and acknowledges the outcome.
  boost::asio::awaitable<Json> on_message(Json env, Json seq, std::string source, bool replay = false,
                                          bool trusted = false);
  Decision _decide(const Json& env, const Json& seq, const std::string& source, bool replay, bool trusted) {
    return decider_._decide(env, seq, source, replay, trusted);
  }
  // Runs a manual job and records its outcome on the alert (the operations).
  boost::asio::awaitable<Json> _run_manual(ManualJob job) { return operations_._run_manual(std::move(job)); }
  // The manual operation itself; its result map {result, reason, ...}.
  boost::asio::awaitable<Json> _manual(Json env, DateTime now, std::string source) {
    return operations_._manual(std::move(env), std::move(now), std::move(source));
  }
  Json _snapshot(const Json& env, const AckBuilder& done, const std::string& source = "") {
    return decider_._snapshot(env, done, source);
  }
  void _warn_out_of_step(const std::string& kind, const Json& per_account) {
    decider_._warn_out_of_step(kind, per_account);
  }
  bool logged_in(const std::optional<Json>& acct_row) { return decider_.logged_in(acct_row); }
  bool logged_in(const Json* acct_row) { return decider_.logged_in(acct_row); }

  // ---- account plans, risk limits (the decider)
  using Target = Decider::Target;
  Json _plan_account(const Json& env, const Strategy& s, const Json& cfg, const Json& mapping,
                     const std::vector<Leg>& legs, const Target& target, bool close_to_flat, const DateTime& now,
                     std::optional<double> late_entry) {
    return decider_._plan_account(env, s, cfg, mapping, legs, target, close_to_flat, now, late_entry);
  }
  Instrument _inst_from_book(const std::string& sid, const std::string& ref, const std::string& key) {
    return decider_._inst_from_book(sid, ref, key);
  }
  Instrument book_instrument(const std::string& key, const std::string& stored) {
    return decider_.book_instrument(key, stored);
  }
  Json _difference(const std::string& sid, const Json& body) { return decider_._difference(sid, body); }
  std::string _risk_check(const Strategy& s, const Json& cfg, const std::string& ref,
                          const std::vector<Planned>& opening) {
    return decider_._risk_check(s, cfg, ref, opening);
  }

  // ---- order execution and book tracking (the order desk; see desk/desk.h)
  std::vector<OrderRow> _journal(const std::string& alert_id, const Strategy& s, const std::string& ref,
                                 const std::vector<Planned>& planned, const std::string& product) {
    return desk_._journal(alert_id, s, ref, planned, product);
  }
  const std::string& inst_text(const Instrument& inst) { return desk_.inst_text(inst); }
  void _spawn(boost::asio::awaitable<void> op) { desk_._spawn(std::move(op)); }
  void _spawn_next_turn(boost::asio::awaitable<void> op) { desk_._spawn_next_turn(std::move(op)); }
  boost::asio::awaitable<void> _execute_group(std::string group_id, std::optional<double> late_entry = std::nullopt) {
    return desk_._execute_group(std::move(group_id), late_entry);
  }
  std::vector<OrderRow> _working(const std::string& ref) { return desk_._working(ref); }
  bool has_working(const std::string& ref) { return desk_.has_working(ref); }
  int resume_orders() { return desk_.resume_orders(); }

  boost::asio::awaitable<Quote> _quote(std::string ref, Instrument inst, Json alert_ref) {
    return desk_._quote(std::move(ref), std::move(inst), std::move(alert_ref));
  }
  Decimal _limit(const Instrument& inst, Side side, const Quote& q, double pct) {
    return desk_._limit(inst, side, q, pct);
  }
  double _buffer(const Instrument& inst) { return desk_._buffer(inst); }
  std::vector<std::string> _preferred(const std::string& first = "") { return desk_._preferred(first); }

  boost::asio::awaitable<void> _send_new(OrderRow row, std::optional<double> late_entry = std::nullopt) {
    return desk_._send_new(std::move(row), late_entry);
  }
  brokers::Send _order_sender(const std::string& ref, bool urgent = false) { return desk_._order_sender(ref, urgent); }
  bool _expired(const Instrument& inst) { return desk_._expired(inst); }
  void _after_failure(const OrderRow& row) { desk_._after_failure(row); }

  boost::asio::awaitable<std::vector<OrderState>> fetch_book(std::string ref,
                                                             const brokers::BrokerDriver* d = nullptr) {
    return desk_.fetch_book(std::move(ref), d);
  }
  std::optional<std::vector<OrderState>> recent_book(const std::string& ref, double max_age_s) {
    return desk_.recent_book(ref, max_age_s);
  }
  brokers::Send _read_sender(const std::string& ref) { return desk_._read_sender(ref); }
  boost::asio::awaitable<std::optional<std::vector<OrderState>>> poll_account(std::string ref, bool always = false) {
    return desk_.poll_account(std::move(ref), always);
  }
  boost::asio::awaitable<void> _apply_book(std::string ref, const brokers::BrokerDriver& d,
                                           std::vector<OrderState> book) {
    return desk_._apply_book(std::move(ref), d, std::move(book));
  }
  bool _lost_too_long(const OrderRow& w) { return desk_._lost_too_long(w); }
  boost::asio::awaitable<void> _give_up_lost(OrderRow w) { return desk_._give_up_lost(std::move(w)); }
  void _apply_fill(const OrderRow& w, std::int64_t delta, const std::optional<Decimal>& avg) {
    desk_._apply_fill(w, delta, avg);
  }

  boost::asio::awaitable<void> _group_maybe_done(std::string group_id) {
    return desk_._group_maybe_done(std::move(group_id));
  }
  boost::asio::awaitable<void> _entry_rejected(std::vector<OrderRow> entries) {
    return desk_._entry_rejected(std::move(entries));
  }

  boost::asio::awaitable<void> _cancel(OrderRow o, std::string why, std::set<std::string>* read_later = nullptr) {
    return desk_._cancel(std::move(o), std::move(why), read_later);
  }
  boost::asio::awaitable<void> _reprice(OrderRow o, double pct, std::int64_t step) {
    return desk_._reprice(std::move(o), pct, step);
  }

  std::optional<Settlement> _book_settle(const std::string& strategy, const std::string& account_ref,
                                         const std::string& inst_key, const std::optional<Decimal>& price,
                                         const std::string& tag, const std::string& reason) {
    return desk_._book_settle(strategy, account_ref, inst_key, price, tag, reason);
  }
  Json _settle_msg(const Json& env, const Json& seq, const std::string& source, bool replay, const AckBuilder& done) {
    return decider_._settle_msg(env, seq, source, replay, done);
  }
  int settle_expired() { return desk_.settle_expired(); }

  // ---- exits, manual operations, money checks (the operations; see
  // operations/operations.h)
  boost::asio::awaitable<void> tick() { return operations_.tick(); }
  boost::asio::awaitable<int> close_strategy(std::string sid, std::optional<std::string> account_ref = std::nullopt,
                                             std::string why = "ui", bool only_unheld = false,
                                             std::optional<std::set<std::string>> only_keys = std::nullopt,
                                             std::string user = "") {
    return operations_.close_strategy(std::move(sid), std::move(account_ref), std::move(why), only_unheld,
                                      std::move(only_keys), std::move(user));
  }
  boost::asio::awaitable<void> _square_off_check(DateTime now) { return operations_._square_off_check(now); }
  std::optional<std::set<std::string>> unheld_keys(const std::string& sid) { return operations_.unheld_keys(sid); }

  bool zentrovia_manual() { return operations_.zentrovia_manual(); }
  bool _manual_allowed(const std::string& source, const std::string& client) {
    return operations_._manual_allowed(source, client);
  }
  std::string _manual_live_block(const Json& row) { return operations_._manual_live_block(row); }
  std::vector<std::string> _manual_sids(const std::string& ref, const Json& want, const std::string& client) {
    return operations_._manual_sids(ref, want, client);
  }
  Json _manual_resync(const Json& env, const std::optional<std::string>& ref, const std::string& client) {
    return operations_._manual_resync(env, ref, client);
  }
  Json _manual_refresh_funds(const Json& env, const std::optional<std::string>& ref, const std::string& client) {
    return operations_._manual_refresh_funds(env, ref, client);
  }
  boost::asio::awaitable<Json> _manual_square_off(Json env, Json b, std::string ref, std::string client) {
    return operations_._manual_square_off(std::move(env), std::move(b), std::move(ref), std::move(client));
  }
  boost::asio::awaitable<Json> _manual_modify(Json b, std::string ref) {
    return operations_._manual_modify(std::move(b), std::move(ref));
  }
  boost::asio::awaitable<void> _execute_manual(std::vector<OrderRow> orders, std::optional<Decimal> price) {
    return operations_._execute_manual(std::move(orders), std::move(price));
  }
  // Outside orders and positions (the order desk).
  boost::asio::awaitable<std::pair<std::optional<OrderRow>, std::string>> _outside_order(std::string ref,
                                                                                         Json order_id) {
    return desk_._outside_order(std::move(ref), std::move(order_id));
  }
  boost::asio::awaitable<int> _adopt_outside_orders(std::string ref) {
    return desk_._adopt_outside_orders(std::move(ref));
  }
  boost::asio::awaitable<int> _adopt_outside_positions(std::string ref, std::optional<Instrument> only = std::nullopt) {
    return desk_._adopt_outside_positions(std::move(ref), std::move(only));
  }
  // Plan confirmation and position adoption (the order desk): "not_found",
  // "rejected", "expired" or "traded". `user` as for close_strategy.
  boost::asio::awaitable<std::string> confirm(std::string key, bool accept, std::string user = "") {
    return desk_.confirm(std::move(key), accept, std::move(user));
  }
  boost::asio::awaitable<void> adopt(std::string sid, std::string ref, Instrument inst, std::int64_t qty,
                                     std::string avg, std::string user = "") {
    return desk_.adopt(std::move(sid), std::move(ref), std::move(inst), qty, std::move(avg), std::move(user));
  }
  boost::asio::awaitable<Json> mtm(std::optional<std::string> strategy = std::nullopt,
                                   std::optional<std::string> account_ref = std::nullopt,
                                   std::optional<Json> rows = std::nullopt) {
    return operations_.mtm(std::move(strategy), std::move(account_ref), std::move(rows));
  }
  boost::asio::awaitable<std::map<std::string, Price>> prices_for(std::vector<Instrument> insts) {
    return operations_.prices_for(std::move(insts));
  }
  static Json _money_cfg(const Json& cfg) { return Operations::_money_cfg(cfg); }
  boost::asio::awaitable<void> money_check(DateTime now) { return operations_.money_check(now); }

  void on_login(const std::string& ref) { operations_.on_login(ref); }
  std::vector<std::string> check_logged_out_positions() { return operations_.check_logged_out_positions(); }
  boost::asio::awaitable<std::vector<std::string>> _retry_exits(std::string ref) {
    return operations_._retry_exits(std::move(ref));
  }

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
  OrderDesk desk_;
  Decider decider_;
  Operations operations_;
};

}  // namespace executor
