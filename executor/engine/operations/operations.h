// The engine's operations over its parts: the tick (timeouts, reprices,
// square-off times, the daily sweeps), strategy closes and square-offs,
// mark-to-market and the money limits, the retries of exits that failed
// for want of a login, and the manual operations the signal service orders.
//
// The engine above hands it the parts it works through: the desk through
// its two ports and the decision side by name (the decider's switches and
// alerts journal, the reads and the calendar, and the decisions' lock,
// which a close journals under). The
// operations keep their daily warnings, the tick's marks and the order
// sync's registration to themselves.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executor/core/json.h"
#include "executor/core/models.h"
#include "executor/core/util.h"
#include "executor/engine/desk/trading_accounts.h"
#include "executor/engine/records/records.h"
#include "executor/ledger/strategies.h"
#include "executor/net/async_mutex.h"

namespace executor {

struct AccountRow;
class Clock;
class Decider;
class DecisionReads;
class MarketCalendar;
class Notices;
class OrderSyncPort;
class PlacementPort;
class Store;
class StrategyRegistry;
class TrackingPort;
// A price record as the accounts' quotes give it (accounts/reads.h).
struct Price;
// A valuation of book rows (operations/valuation.h).
struct Valuation;
// Where a contract's reference stands for the marks (ledger/marks.h).
enum class RefStanding;

// The signed units a working order still adds to its position once filled.
std::int64_t still_to_fill(const OrderRow& o);
// The position left to close once the working closing orders fill. It never
// crosses zero: a close only takes away what is held.
std::int64_t left_to_close(std::int64_t held, std::int64_t closing);

// The engine's decision side as the operations call it: the decider's
// switches, login rule and alerts journal, the settings, roles and trading
// windows as a decision reads them, the market calendar, and the lock
// decisions run under on the engine's loop (closes journal under it too).
struct DecisionSide {
  Decider& decider;
  DecisionReads& reads;
  MarketCalendar& calendar;
  net::AsyncMutex& lock;
  boost::asio::any_io_executor loop;
};

class Operations {
 public:
  // The words that mark an exit's broker message as a failure for want of a login.
  static constexpr std::array<std::string_view, 5> LOGIN_WORDS = {"log in", "login", "logged in", "session",
                                                                  "token"};
  // An update asked for by a person (who, anyway, India time now), answered
  // with the updater's result map; unset while this executor has no updater.
  using UpdateRequest = std::function<Json(const std::string& who, bool anyway, const DateTime& now)>;

  // The accounts' owners the operations call: rows, sessions, drivers,
  // quotes and the paper exchange.
  struct OperationAccounts {
    AccountRows& rows;
    AccountSessions& sessions;
    DriverAccounts& drivers;
    Reads& reads;
    brokers::PaperVenue& paper;
  };

  Operations(Store& store, Clock& clock, const OperationAccounts& accounts, Notices& notices, StrategyRegistry& registry,
             PlacementPort& placement, TrackingPort& tracking, const DecisionSide& decisions);
  Operations(const Operations&) = delete;
  Operations& operator=(const Operations&) = delete;

  // ---- hooks
  void set_update_request(UpdateRequest request) { update_request = std::move(request); }
  // The order sync registers itself here (null to remove it): while one is
  // set the periodic book reads are left to it and the account jobs start
  // through it.
  void order_sync(OrderSyncPort* sync) { order_sync_ = sync; }
  OrderSyncPort* order_sync() const { return order_sync_; }

  // ---- the tick (tick.cpp): nothing on the standby; see the steps there.
  boost::asio::awaitable<void> tick();
  // ---- square-off and strategy close (close.cpp). Returns the orders
  // journalled. `user` is the signed-in user who asked (see `ui_actor`);
  // `report`, when given, gets the journalled orders' references and the
  // legs left to settle with the broker. A leg whose contract has stopped
  // trading gets no order, on paper and live alike: it settles with the
  // broker, and a notice says so.
  struct CloseReport {
    // A leg left out: its account (reference and label) and the sentence of
    // why, "<contract> stopped trading at 15:30, its expiry day".
    struct Settling {
      std::string account_ref, account, leg;
      bool operator==(const Settling&) const = default;
    };
    std::vector<std::string> journalled{};
    std::vector<Settling> settling{};
    // The legs left out as the answers name them: one entry a sentence, in
    // order of first sight, with the labels of the accounts it concerns and
    // its count of legs, [{"accounts": [label, ...], "text", "legs"}].
    Json settles_with_broker() const;
  };
  boost::asio::awaitable<int> close_strategy(std::string sid, std::optional<std::string> account_ref = std::nullopt,
                                             std::string why = "ui", bool only_unheld = false,
                                             std::optional<std::set<std::string>> only_keys = std::nullopt,
                                             std::string user = "", CloseReport* report = nullptr);
  boost::asio::awaitable<void> _square_off_check(DateTime now);
  // The keys of held positions the stored target no longer holds; absent
  // without a stored target.
  std::optional<std::set<std::string>> unheld_keys(const std::string& sid);

  // ---- manual operations (manual.cpp): runs a manual job and records its
  // outcome on the alert; the operation itself gives its result map
  // {result, reason, ...}.
  boost::asio::awaitable<Json> run_manual(ManualJob job);
  boost::asio::awaitable<Json> _manual(Json env, DateTime now, std::string source);
  // Manual operation gates and account jobs (manual_gates.cpp).
  bool zentrovia_manual();
  bool _manual_allowed(const std::string& source, const std::string& client);
  // Why a live account cannot take a manual operation now; "" when it can.
  std::string _manual_live_block(const AccountRow& row);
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

  // ---- mark-to-market (mtm.cpp): the record of the book rows within the
  // filters, or of `rows`; kept as the LastMtm by an unfiltered call.
  // `value_rows` is its valuation of stored book rows, before the record is
  // made of it.
  boost::asio::awaitable<Valuation> value_rows(Json rows);
  boost::asio::awaitable<Json> mtm(std::optional<std::string> strategy = std::nullopt,
                                   std::optional<std::string> account_ref = std::nullopt,
                                   std::optional<Json> rows = std::nullopt);
  // One price per instrument key: the accounts (preferred first), then the
  // paper market, then today's last alert price; unpriced keys are absent.
  boost::asio::awaitable<std::map<std::string, Price>> prices_for(std::vector<Instrument> insts);
  // ---- money limits (money.cpp). The six money amounts of a strategy's
  // effective settings; std::invalid_argument for one that is no finite number.
  static Json _money_cfg(const Json& cfg);
  // Values every strategy with a money rule per account and stops, closes
  // and reports the pairs that reach one.
  boost::asio::awaitable<void> money_check(DateTime now);

  // ---- logins and logged-out positions (logins.cpp). Starts the retry of
  // the account's exits that failed for want of a login; only on the event
  // loop.
  void on_login(const std::string& ref);
  // Warns once a day per live account that holds positions without a
  // login; the refs warned.
  std::vector<std::string> check_logged_out_positions();
  // Sends again, once each, today's exits that failed for want of a login;
  // the first order ref of each exit sent. Never suspends.
  boost::asio::awaitable<std::vector<std::string>> _retry_exits(std::string ref);

 private:
  // The manual operations' and the manual square-off's steps (manual.cpp,
  // manual_square_off.cpp).
  struct ManualSteps;
  struct SquareOffSteps;

  Store& store;
  Clock& clock;
  OperationAccounts accounts;
  Notices& notices_;
  StrategyRegistry& registry_;
  PlacementPort& placement_;
  TrackingPort& tracking_;
  // Closes and money stops journal under the decision side's lock.
  DecisionSide decisions_;
  // The executor the engine's tasks run on; on_login starts nothing off it.
  boost::asio::any_io_executor ex_;
  std::set<std::string> _urgent_sent;
  std::optional<DateTime> _money_at;
  net::KeyedMutex _manual_locks;
  UpdateRequest update_request;
  // Set by the tick.
  std::optional<std::string> _settled_day;
  // The day and the time of the last sweep that failed.
  std::optional<std::pair<std::string, double>> _settle_failed;
  static constexpr double SETTLE_RETRY_S = 60.0;
  std::optional<double> _lo_checked;
  // Strategies warned today about an unreadable square_off_at ("<day>:<sid>").
  std::set<std::string> _square_off_warned;
  OrderSyncPort* order_sync_ = nullptr;
  // Money warnings already given today: "<day>:<sid>" for unreadable money
  // settings, "<day>:<sid>:<ref>" for a pair with unpriced positions.
  std::set<std::string> _money_warned;
  // The unusable timing settings last warned about.
  std::string _timing_warned;

  // One strategy's part of the money check (money.cpp).
  boost::asio::awaitable<void> money_check_strategy(const StrategyText& s, const std::string& today, const DateTime& now);
  // The tick's timing settings, read once per tick (tick.cpp).
  struct Timing {
    double entry_timeout_s;
    double exit_step_s;
    std::vector<std::pair<double, std::string>> steps;  // percentage, as the setting writes it
  };
  Timing tick_timing();
  // Handles one open row; true when it called out or gave a notice. Its
  // cancel's account goes into `read_later` for the tick's read after its rows.
  boost::asio::awaitable<bool> tick_row(OrderRow o, const Timing& timing, DateTime now,
                                        std::set<std::string>* read_later = nullptr);
  // One manual row at exactly `price` (manual_orders.cpp).
  boost::asio::awaitable<void> place_at(OrderRow row, Decimal price);

  std::string stamp() const;
  // An account's label as the notices name it; its ref when it has none.
  std::string account_label(const std::string& ref);
  // Where a manual operation's reference of the contract `inst_key` stands.
  RefStanding ref_standing(const std::string& inst_key);
  void notify(const std::string& level, const std::string& text, const Json& detail = nullptr,
              const std::optional<std::string>& problem = std::nullopt, const std::string& strategy = "",
              const std::string& account = "");
  void emit(const std::string& event, const Json& data);
};

}  // namespace executor
