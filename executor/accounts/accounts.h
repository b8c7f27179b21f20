// Broker accounts: the one owner of account rows, their sealed credentials
// and daily sessions, and the one path by which a broker call leaves the
// process (order gate, paper routing, live switch, per-login pacing). Also
// the login flow, symbol masters, quotes, profiles, funds and the account
// list. Everything runs on the server's one event loop.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "executor/brokers/base.h"
#include "executor/core/json.h"
#include "executor/core/models.h"
#include "executor/core/util.h"

namespace executor {

class Store;
class Vault;
namespace net {
class HttpClient;
class TaskGroup;
}  // namespace net

using brokers::BrokerError;
using brokers::LiveBlocked;
using brokers::Master;
using brokers::MasterRow;

template <typename T>
using awaitable = boost::asio::awaitable<T>;

// ---------------------------------------------------------------- constants

// Set to "0" (blanks around it ignored) to switch every real broker call off.
inline constexpr const char* LIVE_ENV = "EXECUTOR_ALLOW_LIVE";
// kv key prefix, followed by the account ref, marking a logout the user asked for.
inline constexpr std::string_view LOGOUT_KEY = "logged_out:";
// kv key prefix, followed by the account ref, of the kept raw profile replies.
inline constexpr std::string_view PROFILE_RAW_KEY = "profile_raw:";
// Waits before re-sending an order call the broker answered with 429.
inline constexpr std::array<double, 2> RETRY_429_WAITS = {1.0, 2.0};
// Order pacing per broker login.
inline constexpr int CLIENT_OPS_LIMIT = 10;
inline constexpr double OPS_WINDOW_S = 1.0;
inline constexpr double SLOW_AFTER_429_GAP_S = 0.25;
inline constexpr double SLOW_AFTER_429_FOR_S = 60.0;
// Symbol masters: a failed load is not retried in the background sooner
// than this; each download phase has this time limit.
inline constexpr double MASTER_RETRY_S = 1800.0;
inline constexpr double MASTER_TIMEOUT_S = 60.0;
// Browser logins: how long a login state and a broker's pending login match
// a callback.
inline constexpr double LOGIN_STATE_S = 900.0;
inline constexpr double PENDING_LOGIN_S = 600.0;
// A session ending within this many seconds is "expiring".
inline constexpr double EXPIRING_S = 3600.0;

// The time of day (India time) at which a broker ends every session made
// before it.
struct DailyReset {
  std::string_view broker;
  int hour;
  int minute;
};
inline constexpr std::array<DailyReset, 4> DAILY_RESET = {{
    {"zerodha", 6, 0},
    {"upstox", 3, 30},
    {"fyers", 6, 0},
    {"angelone", 5, 0},
}};

// ---------------------------------------------------------------- free functions

// False only while EXECUTOR_ALLOW_LIVE, trimmed, is exactly "0"; read on every call.
bool live_allowed();

// {"call": "METHOD url-without-query", "status", "body"}: the parsed JSON when
// there is one, else the text, cut to 4000 characters.
Json _reply_of(const Request& req, const Response& resp);

// Money as text with at most two decimal places (half even); anything that
// is not a number comes back as its own text.
std::string _money(const Json& v);
std::string _money(const Decimal& d);

// The "exp" claim of a JWT's payload, unchecked; absent when unreadable.
std::optional<std::int64_t> _jwt_exp(std::string_view tok);

// When a broker session ends, "YYYY-MM-DDTHH:MM:SS+05:30", or absent: the
// token's own expiry claim, else a stated validity, else the broker's next
// daily reset after the login. Texts without an offset are India time.
std::optional<std::string> token_expiry(std::string_view broker, const Json& sess,
                                        const std::optional<std::string>& logged_in_at,
                                        const std::optional<std::string>& session_day);

// ---------------------------------------------------------------- order pacing

// Hands out start permissions for the order calls of one broker login: at
// most `per_sec` calls counted in a one-second window (a call counts from its
// start until one window after its end), urgent calls first, arrival order
// within each class, and starts kept SLOW_AFTER_429_GAP_S apart for a while
// after a 429.
class RateLimiter {
 public:
  using ClockFn = std::function<double()>;
  using SleepFn = std::function<awaitable<void>(double)>;

  // `per_sec` is truncated and clamped to 1..CLIENT_OPS_LIMIT; `clock` and
  // `sleep` default to the monotonic clock and the event loop's sleep.
  explicit RateLimiter(double per_sec, ClockFn clock = {}, SleepFn sleep = {});
  ~RateLimiter() = default;
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Returns when the caller may start; the call then counts as in flight.
  // A waiter that is cancelled leaves no trace but its `waited` count.
  awaitable<void> acquire(bool urgent = false);
  // The admitted call has ended, well or not.
  void release();
  // The broker answered 429: start or extend slow mode.
  void slow_down();

  // How long the head of the queue must still wait; absent when only a
  // release can help.
  std::optional<double> _delay(double now);
  // Wakes every waiter.
  void _notify();
  awaitable<void> _wait_change();
  SleepFn _sleep_fn() const;

  int per_sec;
  ClockFn clock;
  SleepFn _sleep;
  std::deque<double> ended;
  int inflight = 0;
  double last_start = -1000000000.0;
  double slow_until = -1000000000.0;
  // Min-heap of (class, sequence): class 0 urgent, 1 ordinary.
  std::vector<std::pair<int, std::int64_t>> waiting;
  std::int64_t _seq = 0;
  // The shared wake-up: a timer that never fires by itself and is cancelled
  // to wake everyone waiting on it; null when no one has waited since the
  // last wake-up.
  std::shared_ptr<void> _changed;
  std::int64_t waited = 0;
};

// ---------------------------------------------------------------- collaborators

// What the outbound path needs of the traffic recorder.
class CallRecorder {
 public:
  virtual ~CallRecorder() = default;
  // True while a capture window is open.
  virtual bool on() = 0;
  // One broker REST call of account `ref`: the reply, or none with an error
  // text when the exchange failed; `ms` is the elapsed time.
  virtual void rest(const std::string& ref, const Request& req, const std::optional<Response>& resp, double ms,
                    bool ordering, const std::string& error) = 0;
};

// (account ref, wall-clock seconds) of a login in progress.
struct LoginEntry {
  std::string ref;
  double at = 0;
};

// The token index of one loaded master: (exchange, token) to the row of
// `built_from` that has it (the later row wins), hashed by token alone so
// that one table also answers for a token on any exchange. The values are
// laid out in accounts_masters.cpp.
struct TokenIndex {
  std::shared_ptr<const Master> built_from;
  brokers::RowIndex tokens;
};

// One priced instrument of `quotes`.
struct Price {
  std::optional<Decimal> ltp;
  std::optional<Decimal> bid;
  std::optional<Decimal> ask;
  std::string source;  // "<driver label> (<account label>)"
  bool operator==(const Price&) const = default;
};

// ---------------------------------------------------------------- accounts

class Accounts {
 public:
  // Touches neither the database nor the network. `ex` is the event loop;
  // `extra_ca_file` adds trusted CAs to the broker client (private
  // deployments, tests).
  Accounts(Store& store, Vault& vault, boost::asio::any_io_executor ex, std::string extra_ca_file = {});
  ~Accounts();
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  Store& store;
  Vault& vault;
  boost::asio::any_io_executor ex;
  // The one client for broker calls and master downloads; never follows redirects.
  std::unique_ptr<net::HttpClient> http;
  // Background work (master downloads) that must not outlive this object.
  std::unique_ptr<net::TaskGroup> tasks;

  // Limiter key (broker:CLIENT, or the ref) to its limiter, for the process's life.
  std::map<std::string, std::unique_ptr<RateLimiter>> limiters;
  // Broker name to its loaded master; a load puts a new object in place.
  std::map<std::string, std::shared_ptr<const Master>> masters;
  std::map<std::string, std::string> master_day;
  std::map<std::string, std::string> master_error;
  std::map<std::string, double> master_failed_at;
  std::map<std::string, TokenIndex> _token_idx;
  std::set<std::string> _master_loading;
  // Account ref to its last funds check.
  std::map<std::string, Json> health;
  // The machine identity found at start-up (five texts).
  Json detected = Json::object();
  std::map<std::string, LoginEntry> login_states;
  std::map<std::string, LoginEntry> pending_login;
  // Broker name to every account whose login at that broker is in progress
  // (ref to start time), so that a callback without a state is matched only
  // when exactly one account of the broker can be its origin.
  std::map<std::string, std::map<std::string, double>> pending_refs;
  std::map<std::string, Json> pending_state;
  std::map<std::string, double> awaiting_notify;
  CallRecorder* recorder = nullptr;
  // Account ref to the sealed session text the broker ended.
  std::map<std::string, std::string> ended;
  // Empty while order calls may go out, else a lower-case clause saying why not.
  std::function<std::string()> order_gate;
  // Called with the ref after a session was stored or moved by a merge.
  std::function<void(const std::string&)> on_session_saved;
  static constexpr std::size_t PROFILE_RAW_MAX = 40000;

  // Wall-clock seconds since the epoch: login ages, master retries, stamps
  // and "today". Tests replace it.
  TimeSource wall = system_seconds;
  DateTime now() const;
  // Today's India date, "YYYY-MM-DD".
  std::string today() const;

  // The opened credentials and session of an accounts row; an empty map when
  // the column is empty or does not open.
  Json creds_of(const Json& row) const;
  Json session_of(const Json& row) const;

  // ---- registry and roles
  Json roles();
  std::string role(const std::string& ref);
  std::string main_label(const std::string& ref);
  // Stores the service's assignment; the refs whose role changed, sorted.
  std::vector<std::string> set_roles(const Json& accounts, const Json& main = nullptr, const std::string& at = "");
  std::string callback_mode(const std::string& ref);
  std::optional<Json> get_row(const std::string& ref);

  // ---- outbound calls
  awaitable<Response> send(std::string ref, Request req, bool ordering = false, bool urgent = false);
  awaitable<Response> _send_once(std::string ref, Request req, bool ordering);
  // The Send a driver gets for reads of one account.
  brokers::Send read_send(const std::string& ref);

  // ---- pacing
  RateLimiter& limiter(const std::string& ref);

  // ---- driver accounts and session status
  brokers::Account account(const std::string& ref);
  Json machine();
  const brokers::BrokerDriver& driver(const std::string& ref);
  const brokers::BrokerDriver& order_driver(const std::string& ref);
  std::string mode(const std::string& ref);
  // {status, logged_in_at, valid_until, note} of an accounts row.
  Json session_info(const Json& row, const std::optional<DateTime>& now = std::nullopt);
  const brokers::BrokerDriver& _read_driver(const std::string& ref);
  std::vector<std::string> price_accounts(const std::vector<std::string>& preferred);

  // ---- symbol masters
  awaitable<std::size_t> load_master(std::string broker);
  void want_master(const std::string& broker);
  // `token` may be text or a number.
  Json inst_for_token(const std::string& broker, const Json& token, const std::string& exch = "");
  awaitable<Json> inst_for_token_now(std::string broker, Json token, std::string exch = "");
  awaitable<MasterRow> symbol(std::string ref, Instrument inst, const brokers::BrokerDriver* d = nullptr);
  // The day's cache file of a broker.
  std::string master_path(const std::string& broker, const std::string& day) const;

  // ---- quotes
  awaitable<std::map<std::string, Price>> quotes(std::vector<Instrument> insts, std::vector<std::string> preferred);

  // ---- login flow
  std::optional<std::string> login_url(const std::string& ref, const std::string& redirect_uri);
  std::string callback_account(const std::string& broker, const Json& params);
  awaitable<Json> complete_login(std::string ref, Json params);
  void save_session(const std::string& ref, Json session, const std::string& who = "ui");
  std::optional<std::string> logged_out_at(const std::string& ref);
  void logout(const std::string& ref, const std::string& who = "ui");

  // ---- profiles
  awaitable<Json> refresh_profile(std::string ref, std::optional<Json> login_replies = std::nullopt);
  void save_profile_raw(const std::string& ref, const Json& replies, const std::string& source = "profile");
  Json profile_raw(const std::string& ref);

  // ---- save, merge, delete
  std::string save(const Json& data);
  std::optional<std::string> same_client(const std::string& ref);
  void merge_into(const std::string& src, const std::string& dst);
  void delete_(const std::string& ref);
  void drop_stale_drafts(int hours = 24);

  // ---- funds and broker book
  awaitable<Json> funds(std::string ref);
  awaitable<Json> broker_book(std::string ref);

  // ---- account list and paper account
  Json list();
  void ensure_paper();

  // Server stop: cancels the background work, waits until it has ended, and
  // closes the broker client.
  awaitable<void> stop();
  // Cancels the background work and closes the client without waiting.
  void close();

 private:
  // One account's turn in `quotes`: prices what it can of `unpriced`.
  awaitable<void> price_from(std::string ref, const brokers::BrokerDriver& d, const std::vector<std::string>& order,
                             std::map<std::string, Instrument>& unpriced, std::map<std::string, Price>& result);
  std::string limiter_key(const std::optional<Json>& row, const std::string& ref) const;
  // A read Send for `ref` that appends the reply summary of every call that
  // returned to `replies` (a list), for the login and profile flows.
  brokers::Send _logged_send(const std::string& ref, std::shared_ptr<Json> replies);
  // Notes a login of `ref` in progress at `broker` (browser start, or a step
  // that continues on the broker's page).
  void _note_pending(const std::string& broker, const std::string& ref, double at);
};

}  // namespace executor
