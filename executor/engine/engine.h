// The trading engine: one object per server that decides alerts, plans and
// tracks orders, keeps the strategy registry, the notices and the market
// calendar. Collaborators (store, settings, accounts, clocks, key ring) are
// passed in; everything runs on the server's one event loop.
//
// `Engine` is the facade the server, the sources and the web API call; its
// state is private. Parts with state of their own live in folders of their
// own below it (the market calendar, the notices and acknowledgements, the
// strategy registry, and under them all the records the engine owns); the
// rest is split over several sources by area, each in its own marked
// section below and its own .cpp file.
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
#include "executor/engine/notices/notices.h"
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
class OrderSyncPort;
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

// A broker reply worth showing the user: trimmed, "" for bare status words.
std::string order_message(const Json& msg);
// Whether a leg's reference data carries a price above zero.
bool _has_price(const Json* ref);
// The alert's reference the journal keeps in a row's message; a later
// status message (not JSON, or no map) means none.
Json row_ref(const OrderRow& row);
// The order a driver is handed for a row: its whole quantity with what has
// filled, at `price`.
Order order_of(const OrderRow& o, const Instrument& inst, const Decimal& price);
// The signed units a working order still adds to its position once filled.
std::int64_t still_to_fill(const OrderRow& o);
// The position left to close once the working closing orders fill. It never
// crosses zero: a close only takes away what is held.
std::int64_t left_to_close(std::int64_t held, std::int64_t closing);
// The audit actor of a step a user asked for: the signed-in user who called,
// or "ui" when none was named (the store then puts the acting user, if any,
// in its place).
inline std::string ui_actor(const std::string& user) { return user.empty() ? "ui" : user; }
// Money as the book and the fills journal store it: to 0.01, ties to even.
std::string money(const Decimal& d);
// Whole lots in a quantity (floor division, lot taken as at least 1).
std::int64_t _lots(std::int64_t units, std::int64_t lot);
// A quantity scaled by an account multiplier, kept to whole lots.
std::int64_t _scale(std::int64_t units, std::int64_t lot, double mult);

class Engine {
 public:
  using Listener = Notices::Listener;
  using AckSink = Notices::AckSink;
  using BookListener = std::function<void(const std::string& ref, const std::vector<OrderState>& book)>;

  // The words that mark an exit's broker message as a failure for want of a login.
  static constexpr std::array<std::string_view, 5> LOGIN_WORDS = {"log in", "login", "logged in", "session",
                                                                  "token"};

  // Reads kv "kill_all" and nothing else; starts no task. `paper` is the
  // paper exchange the paper accounts trade on.
  Engine(Store& store, Settings& settings, Accounts& accounts, Clock& clock, KeyRing& keyring,
         boost::asio::any_io_executor ex, brokers::PaperVenue& paper = brokers::paper_venue());
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- switches and hooks set from outside
  // The global kill switch: no new entries while on. The web API stores it
  // (kv "kill_all"), which the engine reads at start.
  bool kill_all() const { return kill_all_; }
  void set_kill_all(bool on) { kill_all_ = on; }
  // Listeners hear every event ("notice", "alert", "order", ...) in the
  // order they were added.
  void add_listener(Listener listener) { notices_.add_listener(std::move(listener)); }
  // Book listeners hear every order book read, in the order they were added.
  void add_book_listener(BookListener listener) { book_listeners.push_back(std::move(listener)); }
  // The sink carrying acknowledgements back to a source (replacing any).
  void set_ack_sink(const std::string& source, AckSink sink) { notices_.set_ack_sink(source, std::move(sink)); }
  void drop_ack_sink(const std::string& source) { notices_.drop_ack_sink(source); }
  // The pair's standby sentence, "" while this executor may trade.
  void set_pair_block(std::function<std::string()> block) { pair_block = std::move(block); }
  // An update asked for by a person (who, anyway, India time now), answered
  // with the updater's result map; unset while this executor has no updater.
  using UpdateRequest = std::function<Json(const std::string& who, bool anyway, const DateTime& now)>;
  void set_update_request(UpdateRequest request) { update_request = std::move(request); }
  // The engine's one monotonic clock, in seconds; tests replace it.
  void set_mono(std::function<double()> clock) { mono = std::move(clock); }
  // The record of the account's last book read; absent before the first.
  std::optional<BookRead> book_read(const std::string& ref) const {
    auto it = book_reads.find(ref);
    return it == book_reads.end() ? std::nullopt : std::optional<BookRead>(it->second);
  }
  // The engine's background tasks (group executions, retries, closes); the
  // composition root stops them at shutdown, tests wait for them.
  net::TaskGroup& tasks() { return _tasks; }

  // India time stamp of the machine's clock, as every engine row is stamped.
  std::string stamp() const;

  // The order sync registers itself here (null to remove it): while one is
  // set the engine leaves the periodic book reads to it and starts the
  // account jobs through it.
  void order_sync(OrderSyncPort* sync) { order_sync_ = sync; }
  OrderSyncPort* order_sync() const { return order_sync_; }

  // ---- notices (the notices part) and the alerts journal (alerts.cpp)
  void notify(const std::string& level, const std::string& text, const Json& detail = nullptr,
              const std::optional<std::string>& problem = std::nullopt, const std::string& strategy = "",
              const std::string& account = "") {
    notices_.notify(level, text, detail, problem, strategy, account);
  }
  // Writes the alert's row whole; `received_at` defaults to now.
  void _record(const Json& env, const Json& seq, const std::string& source, bool replay, const std::string& result,
               const std::string& reason, const Json& detail,
               const std::optional<std::string>& received_at = std::nullopt);
  void _update_alert(const std::string& alert_id, const std::string& result, const std::string& reason,
                     const Json& detail);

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
  Json delete_strategy(const std::string& sid) { return registry_.delete_strategy(sid, pair_block); }
  using Holding = StrategyRegistry::Holding;
  // (held, pending) of one strategy, account and instrument.
  std::pair<std::int64_t, std::int64_t> book_qty(const std::string& sid, const std::string& acct,
                                                 const std::string& inst_key) {
    return registry_.book_qty(sid, acct, inst_key);
  }
  std::map<std::string, Holding> holdings(const std::string& sid, const std::string& acct) {
    return registry_.holdings(sid, acct);
  }

  // ---- paper orders a restart left working (paper_orphans.cpp)
  // Closes the paper rows still working that the restored exchange does not
  // hold; a row sent without its id recorded takes the id of the exchange's
  // order of its tag instead, for the next book read to apply.
  int paper_orphans();
  bool adopt_by_tag(const OrderRow& o, const brokers::BrokerDriver& d,
                    const std::map<std::pair<std::string, std::string>, std::string>& by_tag);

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
  // The window settings as the decision reads them (engine.cpp).
  bool _in_window(std::string_view acct_mode, std::string_view purpose, const DateTime& now,
                  const InstRef& inst = {});

  // ---- acknowledgements (the notices part)
  boost::asio::awaitable<void> _ack(std::string source, Json ack) {
    return notices_.ack(std::move(source), std::move(ack));
  }

  // ---- order rules shared by planning and the journal (order_rules.cpp)
  // "NRML" or "MIS": the strategy's product, else the global one.
  std::string _product(const Json& env, const Json& cfg);
  // The freeze quantity of an instrument in units, 0 when none is known.
  std::int64_t freeze_limit(const Instrument& inst);

  // ---- orders rows (orders.cpp)
  // Writes the named columns and updated_at of one orders row, then tells
  // the listeners ("order", {order_ref, columns..., updated_at}).
  void _set(const std::string& order_ref, const Json& fields);

  // ---- signal intake and decision
  // What one alert's decision ends in: its acknowledgement, or a manual job
  // to run after the engine lock is released.
  using Decision = std::variant<Json, ManualJob>;

  // The one entry of every alert (intake.cpp): decides it under `lock`, runs
  // a manual job after the lock, captures and acknowledges the outcome.
  boost::asio::awaitable<Json> on_message(Json env, Json seq, std::string source, bool replay = false,
                                          bool trusted = false);
  // The checks of one alert in their fixed order (decide.cpp). It never
  // suspends: from the pending row on, a decision's writes and its orders
  // commit as one transaction, and the groups start only after that commit.
  Decision _decide(const Json& env, const Json& seq, const std::string& source, bool replay, bool trusted);
  // Runs a manual job and records its outcome on the alert (manual.cpp).
  boost::asio::awaitable<Json> _run_manual(ManualJob job);
  // The manual operation itself; its result map {result, reason, ...}.
  boost::asio::awaitable<Json> _manual(Json env, DateTime now, std::string source);
  // Snapshots and out-of-step warnings (snapshots.cpp).
  Json _snapshot(const Json& env, const AckBuilder& done, const std::string& source = "");
  void _warn_out_of_step(const std::string& kind, const Json& per_account);
  // Whether an account may trade live now: paper, non-live and missing rows
  // always may; a live one needs a valid or expiring session.
  bool logged_in(const std::optional<Json>& acct_row);
  bool logged_in(const Json* acct_row);

  // ---- account plans, risk limits
  // A signal's target per instrument key: the instrument and signed units.
  using Target = std::map<std::string, std::pair<Instrument, std::int64_t>>;

  // One account's plan (plans.cpp): the per-account result map. It never
  // suspends, so nothing runs between its reads and its journal write.
  Json _plan_account(const Json& env, const Strategy& s, const Json& cfg, const Json& mapping,
                     const std::vector<Leg>& legs, const Target& target, bool close_to_flat, const DateTime& now,
                     std::optional<double> late_entry);
  Instrument _inst_from_book(const std::string& sid, const std::string& ref, const std::string& key);
  // The instrument of `key` from the text its book row stored, or from the key
  // itself. Every plan reads each held position's text, so parsed ones are kept.
  Instrument book_instrument(const std::string& key, const std::string& stored);
  // The body's target against the strategy's whole book, over all accounts.
  Json _difference(const std::string& sid, const Json& body);
  // The word of the first risk limit the opening orders reach, "" when none (risk.cpp).
  std::string _risk_check(const Strategy& s, const Json& cfg, const std::string& ref,
                          const std::vector<Planned>& opening);

  // ---- order execution and book tracking
  // Order journal and group execution (execute.cpp).
  std::vector<OrderRow> _journal(const std::string& alert_id, const Strategy& s, const std::string& ref,
                                 const std::vector<Planned>& planned, const std::string& product);
  // The instrument's stored text. A decision journals the same contract for
  // each of its accounts, so the last one written is kept.
  const std::string& inst_text(const Instrument& inst);
  void _spawn(boost::asio::awaitable<void> op);
  // Starts the task from the loop's next turn. A task runs at once up to its
  // first wait, and on the paper exchange that is a whole placement and fill:
  // started inline it would run inside the caller's lock and before its answer.
  void _spawn_next_turn(boost::asio::awaitable<void> op);
  boost::asio::awaitable<void> _execute_group(std::string group_id, std::optional<double> late_entry = std::nullopt);
  std::vector<OrderRow> _working(const std::string& ref);
  // A working order already handed to the broker ("new" does not count).
  bool has_working(const std::string& ref);
  // Start-up step for live rows a stopped process left behind: "new" never
  // reached the broker and fails; "sent" may have, so it becomes "unknown"
  // and the book reads look for it by tag. Returns the rows changed.
  int resume_orders();

  // Quotes and limit prices (quotes.cpp).
  boost::asio::awaitable<Quote> _quote(std::string ref, Instrument inst, Json alert_ref);
  Decimal _limit(const Instrument& inst, Side side, const Quote& q, double pct);
  double _buffer(const Instrument& inst);
  std::vector<std::string> _preferred(const std::string& first = "");

  // Placing a new order (place.cpp).
  boost::asio::awaitable<void> _send_new(OrderRow row, std::optional<double> late_entry = std::nullopt);
  brokers::Send _order_sender(const std::string& ref, bool urgent = false);
  bool _expired(const Instrument& inst);
  void _after_failure(const OrderRow& row);

  // Order-book reads and polling, applying the book and fills (book.cpp).
  boost::asio::awaitable<std::vector<OrderState>> fetch_book(std::string ref,
                                                             const brokers::BrokerDriver* d = nullptr);
  std::optional<std::vector<OrderState>> recent_book(const std::string& ref, double max_age_s);
  brokers::Send _read_sender(const std::string& ref);
  boost::asio::awaitable<std::optional<std::vector<OrderState>>> poll_account(std::string ref, bool always = false);
  boost::asio::awaitable<void> _apply_book(std::string ref, const brokers::BrokerDriver& d,
                                           std::vector<OrderState> book);
  bool _lost_too_long(const OrderRow& w);
  boost::asio::awaitable<void> _give_up_lost(OrderRow w);
  void _apply_fill(const OrderRow& w, std::int64_t delta, const std::optional<Decimal>& avg);

  // Group completion and entry rejection (groups.cpp).
  boost::asio::awaitable<void> _group_maybe_done(std::string group_id);
  boost::asio::awaitable<void> _entry_rejected(std::vector<OrderRow> entries);

  // Cancel and reprice (cancel.cpp). Neither sets the status; the book read
  // after the call does. A row still "new" is cancelled without a broker call.
  // With `read_later` the cancel reads no book: it adds the account for the
  // caller's one read after all its cancels.
  boost::asio::awaitable<void> _cancel(OrderRow o, std::string why, std::set<std::string>* read_later = nullptr);
  boost::asio::awaitable<void> _reprice(OrderRow o, double pct, std::int64_t step);

  // Expiry settlement (settle.cpp): positions of expired contracts leave the
  // book without an order, booked like a fill under a settlement tag. An
  // absent price closes at the row's own average (no profit or loss).
  std::optional<Settlement> _book_settle(const std::string& strategy, const std::string& account_ref,
                                         const std::string& inst_key, const std::optional<Decimal>& price,
                                         const std::string& tag, const std::string& reason);
  Json _settle_msg(const Json& env, const Json& seq, const std::string& source, bool replay, const AckBuilder& done);
  // The daily sweep of open positions whose contract expired before today.
  int settle_expired();

  // ---- exits, manual operations, money checks
  // The engine tick (tick.cpp): nothing on the standby; see the steps there.
  boost::asio::awaitable<void> tick();
  // Square-off and strategy close (close.cpp). Returns the orders journalled.
  // `user` is the signed-in user who asked (see `ui_actor`).
  boost::asio::awaitable<int> close_strategy(std::string sid, std::optional<std::string> account_ref = std::nullopt,
                                             std::string why = "ui", bool only_unheld = false,
                                             std::optional<std::set<std::string>> only_keys = std::nullopt,
                                             std::string user = "");
  boost::asio::awaitable<void> _square_off_check(DateTime now);
  // The keys of held positions the stored target no longer holds; absent
  // without a stored target.
  std::optional<std::set<std::string>> unheld_keys(const std::string& sid);

  // Manual operation gates and account jobs (manual_gates.cpp).
  bool zentrovia_manual();
  bool _manual_allowed(const std::string& source, const std::string& client);
  // Why a live account cannot take a manual operation now; "" when it can.
  std::string _manual_live_block(const Json& row);
  // The strategies holding a position in the account that `want` names.
  std::vector<std::string> _manual_sids(const std::string& ref, const Json& want, const std::string& client);
  Json _manual_resync(const Json& env, const std::optional<std::string>& ref, const std::string& client);
  Json _manual_refresh_funds(const Json& env, const std::optional<std::string>& ref, const std::string& client);
  // Manual square-off of one instrument across its holders (manual_square_off.cpp).
  boost::asio::awaitable<Json> _manual_square_off(Json env, Json b, std::string ref, std::string client);
  // Manual modify of a working manual order, sent within the operation (manual_modify.cpp).
  boost::asio::awaitable<Json> _manual_modify(Json b, std::string ref);

  // Manual order execution (manual_orders.cpp): sends journalled rows one
  // after another, each at exactly `price` when one is given.
  boost::asio::awaitable<void> _execute_manual(std::vector<OrderRow> orders, std::optional<Decimal> price);
  // Outside orders and positions (outside.cpp): an order found by broker id
  // (the row, or absent with the reason word), adopted when only the broker
  // knows it.
  boost::asio::awaitable<std::pair<std::optional<OrderRow>, std::string>> _outside_order(std::string ref,
                                                                                         Json order_id);
  boost::asio::awaitable<int> _adopt_outside_orders(std::string ref);
  boost::asio::awaitable<int> _adopt_outside_positions(std::string ref, std::optional<Instrument> only = std::nullopt);
  // Plan confirmation and position adoption (confirm.cpp): "not_found",
  // "rejected", "expired" or "traded". `user` as for close_strategy.
  boost::asio::awaitable<std::string> confirm(std::string key, bool accept, std::string user = "");
  boost::asio::awaitable<void> adopt(std::string sid, std::string ref, Instrument inst, std::int64_t qty,
                                     std::string avg, std::string user = "");
  // Mark-to-market (mtm.cpp): the record of the book rows within the
  // filters, or of `rows`; stored as kv "mtm_last" by an unfiltered call.
  boost::asio::awaitable<Json> mtm(std::optional<std::string> strategy = std::nullopt,
                                   std::optional<std::string> account_ref = std::nullopt,
                                   std::optional<Json> rows = std::nullopt);
  // One price per instrument key: the accounts (preferred first), then the
  // paper market, then today's last alert price; unpriced keys are absent.
  boost::asio::awaitable<std::map<std::string, Price>> prices_for(std::vector<Instrument> insts);
  // Money limits (money.cpp). The six money amounts of a strategy's
  // effective settings; std::invalid_argument for one that is no finite number.
  static Json _money_cfg(const Json& cfg);
  // Values every strategy with a money rule per account and stops, closes
  // and reports the pairs that reach one.
  boost::asio::awaitable<void> money_check(DateTime now);

  // Logins and logged-out positions (logins.cpp). Starts the retry of the
  // account's exits that failed for want of a login; only on the event loop.
  void on_login(const std::string& ref);
  // Warns once a day per live account that holds positions without a
  // login; the refs warned.
  std::vector<std::string> check_logged_out_positions();
  // Sends again, once each, today's exits that failed for want of a login;
  // the first order ref of each exit sent. Never suspends.
  boost::asio::awaitable<std::vector<std::string>> _retry_exits(std::string ref);

 private:
  friend struct test::EnginePeer;
  // The manual operations' and the manual square-off's steps (manual.cpp,
  // manual_square_off.cpp).
  struct ManualSteps;
  struct SquareOffSteps;

  // ---- collaborators and state (see each area for its users)
  Store& store;
  Settings& settings;
  Accounts& accounts;
  Clock& clock;
  KeyRing& keyring;
  brokers::PaperVenue& paper_;
  // Serialises signal decisions, strategy close and confirm; not re-entrant.
  net::AsyncMutex lock;
  Notices notices_;
  MarketCalendar calendar_;
  StrategyRegistry registry_;
  bool kill_all_ = false;
  std::set<std::string> _urgent_sent;
  std::optional<DateTime> _money_at;
  net::TaskGroup _tasks;
  net::KeyedMutex _poll_locks;
  std::map<std::string, double> _noavg;
  std::function<double()> mono;
  net::KeyedMutex _manual_locks;
  std::vector<BookListener> book_listeners;
  std::map<std::string, BookRead> book_reads;
  net::KeyedMutex _book_call_locks;
  std::map<std::string, double> _book_call_at;
  std::map<std::string, std::pair<double, std::vector<OrderState>>> _last_book;
  std::function<std::string()> pair_block = [] { return std::string(); };
  UpdateRequest update_request;
  // Set by the tick.
  std::optional<std::string> _settled_day;
  std::optional<double> _lo_checked;
  // Strategies warned today about an unreadable square_off_at ("<day>:<sid>").
  std::set<std::string> _square_off_warned;
  // Parsed instruments of held positions' stored texts (plans.cpp).
  std::unordered_map<std::string, Instrument> book_instruments_;
  // The last instrument text written (execute.cpp).
  std::optional<std::pair<Instrument, std::string>> inst_text_;
  OrderSyncPort* order_sync_ = nullptr;
  // The executor the engine's tasks run on; on_login starts nothing off it.
  boost::asio::any_io_executor ex_;
  // Money warnings already given today: "<day>:<sid>" for unreadable money
  // settings, "<day>:<sid>:<ref>" for a pair with unpriced positions.
  std::set<std::string> _money_warned;
  // One strategy's part of the money check (money.cpp).
  boost::asio::awaitable<void> money_check_strategy(const Row& srow, const std::string& today, const DateTime& now);
  // The tick's timing settings, read once per tick (tick.cpp).
  struct Timing {
    double entry_timeout_s;
    double exit_step_s;
    std::vector<std::pair<double, std::string>> steps;  // percentage, as the setting writes it
  };
  Timing tick_timing();
  // The unusable timing settings last warned about.
  std::string _timing_warned;
  // Handles one open row; true when it called out or gave a notice. Its
  // cancel's account goes into `read_later` for the tick's read after its rows.
  boost::asio::awaitable<bool> tick_row(OrderRow o, const Timing& timing, DateTime now,
                                        std::set<std::string>* read_later = nullptr);
  // Marks a row still "new" cancelled; false when placing took it first (cancel.cpp).
  bool cancel_unsent(const OrderRow& o);
  // A strategy's working rows on one account, oldest first (close.cpp).
  std::vector<OrderRow> _working_of(const std::string& sid, const std::string& acct);
  // Group executions a decision started; they run once its transaction has
  // committed (null outside a decision: groups start at once).
  std::vector<std::pair<std::string, std::optional<double>>>* deferred_groups_ = nullptr;
  // Account rows, roles and settings as decisions read them. A decision's
  // transaction keeps every other writer out and never suspends, so one read
  // serves all of its plans; the rows are kept for later decisions while the
  // store's version of the accounts table stays the same. Outside a decision
  // each call reads the store.
  struct DecisionReads {
    bool deciding = false;
    std::uint64_t rows_version = 0;
    // Shared, so that a plan keeps its row while a later read starts afresh.
    std::map<std::string, std::shared_ptr<const Json>> rows;
    // The roles document and the settings sections, read once a decision.
    std::optional<Json> roles;
    std::map<std::string, std::shared_ptr<const Json>, std::less<>> sections;
    // Whether any stored key starts with a prefix: most days no money stop
    // or failed exit is stored, and one look spares each plan its own read.
    std::map<std::string, bool, std::less<>> key_prefixes;
  };
  DecisionReads decision_reads_;
  // The account's row, null when there is none.
  std::shared_ptr<const Json> account_row(const std::string& ref);
  std::string account_role(const std::string& ref);
  // A settings section as Settings::shared_section gives it.
  std::shared_ptr<const Json> setting(const std::string& name);
  // False only when no stored key starts with `prefix`.
  bool key_may_exist(const std::string& prefix);
  // Each strategy's order count. Counting walks every order a strategy ever
  // had, so the counts are kept: rows added since (newer rowids) are counted
  // on top of them, and any rollback or removal of the newest rows makes each
  // strategy count afresh. The first use counts every strategy in one pass.
  struct OrdersMark {
    std::int64_t newest = -1;
    std::uint64_t rollbacks = 0;
  };
  std::map<std::string, std::int64_t> order_counts_;
  // Whether order_counts_ holds every strategy (absent ones have none).
  bool counts_whole_ = false;
  bool counts_started_ = false;
  OrdersMark counted_at_;
  // The store's version of the orders table the counts stand for.
  std::uint64_t counted_version_ = 0;
  // Brings the kept counts up to the table's newest rows.
  void recount_orders();
  OrdersMark orders_mark();
  // The strategy's orders as the tags number them (execute.cpp).
  std::int64_t count_orders(const std::string& sid);
  void start_group(const std::string& group_id, std::optional<double> late_entry);
  // Decision steps from the pending row to the outcome, inside its transaction.
  Json decide_signal(const Json& env, const Json& seq, const std::string& source, bool replay,
                     const AckBuilder& done);
  // The strategy's last applied sequence number and, when the body has one,
  // its stored target (decide.cpp).
  void remember_target(const std::string& sid, const Json& env, const Json& seq);
  // The strategies a "*" alert of a source (and client, when named) reaches.
  std::vector<std::string> source_strategies(const std::string& source, const std::string& client);
  // Today's last alert price of every priced target item and leg.
  void remember_prices(const envelope::Items& items);
  // Steps of one account's plan (plans.cpp).
  struct PlanDraft {
    std::vector<Planned> planned;
    Json diffs;  // the differences no order covers
  };
  // The orders that take the account's book, with what its working orders
  // still add, to the target scaled by `mult`.
  PlanDraft draft_orders(const Strategy& s, const std::string& ref, const std::vector<Leg>& legs,
                         const Target& target, bool close_to_flat, double mult);
  // The gates in their order: drops the opening orders a gate stops; the
  // refusal word when nothing is left or an order is outside its window.
  std::string opening_gates(const Strategy& s, const Json& cfg, const std::string& ref, const Json& row,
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
                    std::optional<double> late_entry);
  // An alert whose decision or manual run failed: logged, recorded on its
  // row and answered; `partial` holds what the decision reached.
  Json record_failure(const Json& env, const Json& seq, const std::string& source, bool replay,
                      const AckBuilder& done, const std::exception& e, const Json& partial);

  // A row that escaped placing with an unexpected error (execute.cpp).
  void fail_unplaced(const OrderRow& row, const std::string& error);

  // A row still "new" or "sent" marked failed, told to the listeners; false
  // when the row had moved on (place.cpp).
  bool mark_failed(const std::string& order_ref, const std::string& message);
  // Marks a priced row sent and places it, recording the broker's answer on
  // the row (place.cpp). `quiet` (manual orders): no notices, and an
  // accepted order keeps the broker's message. True when the broker answered,
  // so a book read should follow.
  boost::asio::awaitable<bool> _place_marked(OrderRow row, const brokers::BrokerDriver& od, brokers::Account acct,
                                             Order order, brokers::MasterRow sym, bool quiet);
  // One manual row at exactly `price` (manual_orders.cpp).
  boost::asio::awaitable<void> place_at(OrderRow row, Decimal price);
  // Writes one broker order book entry as an orders row of the strategy
  // "manual" (outside.cpp); the row, or absent with the reason word.
  boost::asio::awaitable<std::pair<std::optional<OrderRow>, std::string>> _adopt_order(std::string ref,
                                                                                       std::string broker,
                                                                                       OrderState st);
  // The account's broker order book, reused when at most 5 s old and not
  // empty; an error when it cannot be read (outside.cpp).
  boost::asio::awaitable<std::vector<OrderState>> outside_book(std::string ref);
  // The book row `adopt` writes, with the realized amount given (confirm.cpp).
  void write_adopted(const std::string& sid, const std::string& ref, const Instrument& inst, std::int64_t qty,
                     const std::string& avg, const std::string& realized, const std::string& user = "");
  // The give-up of a lost order, before its group is checked (book.cpp).
  void mark_lost(const OrderRow& w);

  // Calls every listener in order; an ordinary error of one is skipped.
  void emit(const std::string& event, const Json& data) { notices_.emit(event, data); }
  // A kv value, or `fallback` when it is missing or not of fallback's kind.
  Json kv_of_kind(const std::string& key, const Json& fallback);
};

}  // namespace executor
