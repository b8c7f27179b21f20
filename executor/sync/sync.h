// The order sync: decides when each broker account's order book and funds
// are read, and keeps the state of the accounts' order-update streams.
// Streams only ever ask for prompt book reads; they carry no order state.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executor/brokers/base.h"
#include "executor/core/json.h"
#include "executor/core/models.h"
#include "executor/core/util.h"
#include "executor/net/connection_error.h"
#include "executor/net/loop.h"

namespace spdlog {
class logger;
}

namespace executor {

class AccountRows;
class AccountSessions;
struct AccountRow;
class BrokerClient;
class CallRecorder;
class DriverAccounts;
class Gateway;
class Profiles;
class Reads;
class Settings;
class Store;
class BookSync;

namespace net {
class WebSocket;
}
namespace test {
struct BookSyncTestPeer;
}
namespace mqtt {
class Mqtt;
}


// What the order sync needs of the engine. The engine implements this; tests
// put a recording engine behind it.
class SyncEngine {
 public:
  virtual ~SyncEngine() = default;
  // Reads the account's order book and applies it; `always` reads it even
  // without working orders. Serialised per account by the engine. The book
  // read, shared with the engine rather than copied (a poll costs nothing
  // that grows with the day's orders); none when the read failed (the engine
  // records why) or there was nothing to read.
  virtual boost::asio::awaitable<std::shared_ptr<const brokers::BookCopy>> poll_account(std::string ref,
                                                                                        bool always) = 0;
  // The engine's record {ok, at, error} of the account's last book read, or
  // an empty map when it keeps none.
  virtual Json book_reads(const std::string& ref) const = 0;
  // Whether the account has an order in a working status other than "new".
  virtual bool has_working(const std::string& ref) = 0;
  // Registers the order sync (null to remove it): while one is set the
  // engine leaves the periodic book reads to it.
  virtual void book_sync(BookSync* sync) = 0;
};

// The accounts' owners and parts the order sync calls: the rows it steps over
// and their sessions, the drivers of an account, the one path of broker calls
// (its reads and their recorder), the client whose extra CAs order streams
// trust, the funds reads and the profiles.
struct SyncSources {
  AccountRows& rows;
  AccountSessions& sessions;
  DriverAccounts& drivers;
  Gateway& gateway;
  BrokerClient& client;
  Reads& reads;
  Profiles& profiles;
};

// The order books a resync read, by account; absent where the read failed.
using ResyncBooks = std::map<std::string, std::optional<std::vector<OrderState>>>;

// What the order sync needs of the state reporter: the outcome of a resync
// and of a funds refresh, sent to the signal service. Errors raise.
class SyncReporter {
 public:
  virtual ~SyncReporter() = default;
  // Sends the accounts' snapshots and the resync report; returns `result`
  // with each record's "sent" (and the counts sent) added.
  virtual boost::asio::awaitable<Json> resync(std::vector<std::string> refs, std::string resync_id, Json result,
                                              ResyncBooks books, bool hard) = 0;
  virtual boost::asio::awaitable<void> funds_refresh(std::string refresh_id, Json result) = 0;
};

namespace sync {

// A stream closed because it stopped answering heartbeats; the message says why.
class Stale : public net::ConnectionError {
 public:
  using net::ConnectionError::ConnectionError;
};

inline constexpr double STEP_S = 0.25;
inline constexpr std::pair<double, double> ACTIVE_RANGE{0.5, 60.0};
inline constexpr std::pair<double, double> IDLE_RANGE{1.0, 600.0};
inline constexpr double CONNECTED_IDLE_S = 30;
inline constexpr double FAILED_IDLE_S = 60;
inline constexpr double FUNDS_MARKET_S = 60;
inline constexpr double FUNDS_IDLE_S = 300;
inline constexpr double FUNDS_REFRESH_COOLDOWN_S = 10;
inline constexpr double RESYNC_COOLDOWN_S = 60;
inline constexpr double REOPEN_WAIT_S = 8;
inline constexpr std::array<double, 8> BACKOFF_S{1, 2, 5, 5, 10, 10, 30, 60};
inline constexpr double STABLE_S = 60;
inline constexpr double MIN_BEAT_S = 1.0;
inline constexpr double PONG_TIMEOUT_S = 5;
inline constexpr int STALE_MISSES = 2;
inline constexpr std::array<std::string_view, 9> AUTH_WORDS{
    "401", "403", "unauthor", "invalid token", "forbidden", "log in again", "session has expired",
    "session expired", "authentication failed"};
inline constexpr double NEVER_FUNDS = -1000000000.0;
// Engine.IO heartbeat values, in milliseconds, when the open packet names none.
inline constexpr double EIO_PING_INTERVAL_MS = 25000;
inline constexpr double EIO_PING_TIMEOUT_MS = 20000;
// The longest heartbeat value taken from a server, so that no timer overflows.
inline constexpr double EIO_MAX_S = 86400;

// Whether a broker's text says that it refused the login. "401" and "403"
// count only as whole numbers, so an order id or a byte count holding those
// digits does not end a valid login.
bool _is_auth(std::string_view text);
// `text` with every secret of at least 4 characters replaced by "***".
std::string _mask(std::string text, const std::vector<std::string>& secrets);
// A number, a truth value or a text holding a number; none otherwise.
std::optional<double> _number(const Json& v);
// `v` as a number held within `lo_hi`; `fallback` when it is no number.
double _clamp(const Json& v, std::pair<double, double> lo_hi, double fallback);
// The order sync's logger ("executor.sync").
std::shared_ptr<spdlog::logger> logger();
// An error text as results keep it: its first 200 characters.
std::string _cut_error(std::string_view text);
// Whether a result record's "ok" is true.
bool _ok(const Json& rec);
// A resync or funds-refresh row of the traffic journal (no platform).
void _journal(Store& store, const std::string& kind, const std::string& status, Json detail);
// Whether the account's adapter has an order-update stream; no adapter has none.
bool supports_stream(const brokers::BrokerDriver* driver);
// The Engine.IO version of a stream protocol: 3, 4, or 0 for every other kind.
int _eio(std::string_view protocol);
// Whether a stream message is kept by a capture: protocol pings and empty
// messages are not.
bool _captured(const brokers::StreamMessage& raw);

}  // namespace sync

// An account's read intervals, in seconds.
struct SyncCfg {
  double active_s = 1.0;
  double idle_s = 5.0;
  bool custom = false;
  Json to_json() const;
};

class BookSync {
 public:
  using Mono = std::function<double()>;
  using Sleep = std::function<boost::asio::awaitable<void>(double)>;

  // `mono` and `sleep` default to the machine's monotonic clock and the event
  // loop's timer; tests pass their own.
  BookSync(SyncEngine& engine, const SyncSources& accounts, Settings& settings, Store& store, Clock& clock,
           boost::asio::any_io_executor ex, Mono mono = {}, Sleep sleep = {});
  ~BookSync();
  BookSync(const BookSync&) = delete;
  BookSync& operator=(const BookSync&) = delete;

  double mono() const { return mono_(); }
  // The state reporter; null (the default) reports nothing.
  void set_reporter(SyncReporter* reports) { reports_ = reports; }

  // ---- scheduler
  // Registers with the engine, then steps every STEP_S until cancelled.
  boost::asio::awaitable<void> run();
  // One pass over the account rows; starts reads and stream tasks, never waits.
  void step();
  // Unregisters from the engine and cancels every task; the owner then
  // awaits join() so that none outlives this object. It also ends run() at
  // its next wake-up, which may come without the cancellation (a wake-up
  // already queued when its task was cancelled): a step then would start
  // reads no join waits for.
  void stop();
  boost::asio::awaitable<void> join();

  // ---- intervals and window
  SyncCfg defaults() const;
  SyncCfg cfg(const Json& row) const;
  SyncCfg cfg_of(const AccountRow& row) const;
  SyncCfg set_cfg(const std::string& ref, const Json& active_s, const Json& idle_s);
  bool in_window(const std::optional<DateTime>& now = std::nullopt) const;
  // The end of a test window still to come after `now`, the one moment
  // in_window turns that is not at a whole minute; none otherwise.
  std::optional<DateTime> window_turns_at(const DateTime& now) const;
  bool live(const std::string& ref) const;
  void nudge(const std::string& ref);
  bool reopen(const std::string& ref);

  // ---- operator resync and funds refresh (resync.cpp)
  // Enabled, non-draft accounts in store order; with a ref only that one
  // when it qualifies.
  std::vector<std::string> resync_scope(const std::optional<std::string>& account_ref = std::nullopt);
  // The id of a resync under way, absent when none runs.
  std::optional<std::string> resync_running() const;
  // Whole seconds before a resync of this scope may start; 0 when now.
  int resync_wait(const std::optional<std::string>& account_ref = std::nullopt);
  // Sets the scope's cooldown, records the resync as running and starts
  // full_resync as a task; returns at once.
  void start_resync(std::vector<std::string> refs, std::string resync_id, std::string who = "",
                    std::optional<std::string> account_ref = std::nullopt, bool hard = false);
  int funds_refresh_wait(const std::optional<std::string>& account_ref = std::nullopt);
  void start_funds_refresh(std::vector<std::string> refs, std::string refresh_id, std::string who = "",
                           std::optional<std::string> account_ref = std::nullopt);
  // The summary of the last resync that completed; absent before the first.
  const std::optional<Json>& resync_last() const { return resync_last_; }
  // Moves whenever resync_running() or resync_last() may read otherwise.
  std::uint64_t resync_version() const { return resync_version_; }
  // The same summary of the last funds refresh.
  const std::optional<Json>& funds_last() const { return funds_last_; }
  // Rereads each account's book, funds and (hard) profile, one after the
  // other; a hard resync reopens the streams first and waits briefly for
  // them. Returns the per-account results.
  boost::asio::awaitable<Json> full_resync(std::vector<std::string> refs, std::string resync_id, std::string who = "",
                                           bool hard = false);
  // Reads the funds of all `refs` at once; results by ref.
  boost::asio::awaitable<Json> funds_refresh(std::vector<std::string> refs, std::string refresh_id,
                                             std::string who = "");

  // ---- feed status (feed.cpp)
  // The account card's map: stream state, read intervals, label, postbacks.
  Json status(const std::string& ref);
  // The same of an account row already read.
  Json status_of(const AccountRow& row);
  // Moves whenever the in-memory state that status_of reads changes (a
  // stream's state, its doubt or parking, a postback's tally); the rest it
  // reads is the row, the store, the settings, the engine's book reads and
  // the clock's minute.
  std::uint64_t shown_version() const { return shown_; }
  // {kind, connected, since, detail, poll_active_s, poll_idle_s,
  // last_event_at}; absent for an unknown account.
  std::optional<Json> feed(const std::string& ref);

  // ---- postback addresses (postbacks.cpp)
  // "/postback/<broker>/<secret>"; the broker's secret is made on first use.
  std::string postback_path(const std::string& broker);
  // The account's own secret, made on first use.
  std::string postback_secret(const std::string& ref);
  // Counts one accepted postback for the account and nudges its book read.
  void pushed(const std::string& ref, const std::string& status = "");

 private:
  friend struct test::BookSyncTestPeer;

  std::string _why_off(const AccountRow& row) const;

  // ---- stream state
  void _set(const std::string& ref, const std::string& status, const Json& fields = Json::object());
  void _connected(const std::string& ref);
  std::string _count(const std::string& ref, const std::string& kind);
  void _park(const std::string& ref, const std::string& status, const std::string& reason,
             const Json& detail = nullptr);
  void _refused(const std::string& ref);
  void _log(const std::string& ref, const std::string& status, const Json& detail = nullptr);
  void _check_login(const std::string& ref);

  // ---- reads
  boost::asio::awaitable<void> _read(std::string ref);
  boost::asio::awaitable<void> _read_funds(std::string ref);
  // ---- streams
  // The account's stream task: connection attempts until cancelled or parked.
  boost::asio::awaitable<void> _stream(std::string ref);
  // Whether the broker's REST API still answers for this login.
  boost::asio::awaitable<bool> _rest_works(std::string ref);
  // One MQTT session of the account's stream; returns (true) only when the
  // broker refused the login, every other ending is an error.
  boost::asio::awaitable<bool> _mqtt_stream(std::string ref, const brokers::BrokerDriver& d, StreamSpec spec);
  // The NATS opening on a fresh websocket; sets the stream's ping text
  // (the NATS PING the heartbeat sends).
  boost::asio::awaitable<void> _nats_open(net::WebSocket& ws, StreamSpec& spec);
  // The kind of one NATS frame; answers the server's pings on the way.
  boost::asio::awaitable<std::string> _nats_kind(std::string ref, const brokers::BrokerDriver& d, net::WebSocket& ws,
                                                 std::string raw);
  // Sends one text frame on the stream's connection.
  using SendText = std::function<boost::asio::awaitable<void>(std::string)>;
  // The kind of one received frame ("order", "heartbeat", "auth_failed" or
  // the driver's own word). Answers the protocol's pings and handshake
  // through `send`, and takes an Engine.IO server's heartbeat timing into
  // `spec`. A heartbeat value of the wrong type fails the connection.
  boost::asio::awaitable<std::string> _message_kind(const std::string& ref, const brokers::BrokerDriver& d,
                                                    const SendText& send, StreamSpec& spec, int eio,
                                                    const brokers::StreamMessage& raw);
  // `_message_kind`, then the capture while the recorder is on.
  boost::asio::awaitable<std::string> _message(const std::string& ref, const brokers::BrokerDriver& d,
                                               const SendText& send, StreamSpec& spec, int eio,
                                               const brokers::StreamMessage& raw);

  void step_row(const AccountRow& row, bool window, double now, const SyncCfg& base);
  void stream_decision(const std::string& ref, const AccountRow& row, bool want);
  std::optional<double> read_every(const std::string& ref, const AccountRow& row, bool live_ok, bool window,
                                   const SyncCfg& base);
  SyncCfg cfg(const Json& row, const SyncCfg& base) const;
  // The intervals a stored risk text sets over `base`.
  static SyncCfg risk_cfg(const Json& risk, const SyncCfg& base);
  boost::asio::awaitable<Json> resync_one(const std::string& ref, bool hard);
  boost::asio::awaitable<void> await_reopened(const std::vector<std::string>& reopened);
  // After a hard resync: each account's session status and the brief of its
  // feed, added to its result.
  void add_session_and_feed(const std::vector<std::string>& refs, Json& results);
  // The books the resyncs under way read for `refs`; absent where none was.
  ResyncBooks books_of(const std::vector<std::string>& refs) const;
  boost::asio::awaitable<Json> funds_one(std::string ref);
  bool starting(const std::string& ref) const;
  Json postback_block(const std::string& ref, const brokers::BrokerDriver& d, const SyncCfg& c, Json& out);
  boost::asio::awaitable<void> resync_task(std::vector<std::string> refs, std::string resync_id, std::string who,
                                           bool hard);
  boost::asio::awaitable<void> funds_task(std::vector<std::string> refs, std::string refresh_id, std::string who);
  void set_running(const std::string& resync_id, const std::vector<std::string>& refs);
  void end_running(const std::string& resync_id, const std::vector<std::string>& refs);
  void off(const std::string& ref, const AccountRow& row);
  bool logged_in(const AccountRow& row);
  bool session_valid(const AccountRow& row) const;
  const brokers::BrokerDriver* driver_of(const std::string& broker);
  struct Attempt;
  boost::asio::awaitable<bool> attempt(const std::string& ref, Attempt& a);
  // The frames of one open stream connection until it fails or the broker
  // refuses the login (true).
  boost::asio::awaitable<bool> receive(const std::string& ref, const brokers::BrokerDriver& d,
                                       std::shared_ptr<net::WebSocket> ws, std::shared_ptr<StreamSpec> spec, int eio);
  boost::asio::awaitable<void> mqtt_receive(const std::string& ref, const brokers::BrokerDriver& d,
                                            mqtt::Mqtt& conn);
  boost::asio::awaitable<void> _mqtt_beat(std::string ref, std::shared_ptr<mqtt::Mqtt> conn, double keep);
  // The heartbeat of one connection; `spec` is shared with the receive loop,
  // which may change its timing.
  boost::asio::awaitable<void> _beat(std::string ref, std::shared_ptr<net::WebSocket> ws,
                                     std::shared_ptr<StreamSpec> spec, int eio);
  // The stale reason of an Engine.IO connection silent for longer than its
  // heartbeat allows; none while it is within.
  std::optional<std::string> silence(const std::string& ref, const StreamSpec& spec, int eio, double every);
  static boost::asio::awaitable<void> _close_stale(std::shared_ptr<net::WebSocket> ws);
  boost::asio::awaitable<std::string> engineio_kind(const std::string& ref, const brokers::BrokerDriver& d,
                                                    const SendText& send, StreamSpec& spec, int eio,
                                                    const std::string& text);
  void row_failed(const std::string& ref, const std::exception& e, double now);

  SyncEngine& engine_;
  SyncSources accounts_;
  Settings& settings_;
  Store& store_;
  Clock& clock_;

  std::map<std::string, Json> streams_;
  std::map<std::string, net::Task> _tasks;
  std::set<std::string> _reading;
  std::map<std::string, double> _last_read;
  std::set<std::string> _nudged;
  std::map<std::string, Json> _parked;  // the row's session when parked
  std::map<std::string, double> _rx;
  std::map<std::string, std::string> _stale_why;
  std::set<std::string> _doubt;
  std::map<std::string, double> _funds_at;
  std::set<std::string> _funds_reading;
  // Postback tallies {count, last_at, last_status}, by account.
  std::map<std::string, Json> postbacks_;
  std::uint64_t shown_ = 0;
  // Resyncs under way, in the order they started: id and account refs.
  std::vector<std::pair<std::string, std::vector<std::string>>> _running;
  std::map<std::string, double> _resync_until;  // scope ("*" or a ref) -> mono end of its cooldown
  std::map<std::string, double> _funds_until;
  // The state reporter; null when none is wired (nothing is reported).
  SyncReporter* reports_ = nullptr;
  // The order books read by the resyncs under way.
  ResyncBooks _books;
  struct FeedSince {
    std::string kind;
    bool connected = false;
    std::string since;
  };
  std::map<std::string, FeedSince> _feed_since;

  std::optional<Json> resync_last_;
  std::uint64_t resync_version_ = 0;
  std::optional<Json> funds_last_;
  // What the scheduler runs as an account's stream task; `_stream` unless a
  // test replaces it.
  std::function<boost::asio::awaitable<void>(std::string ref)> stream_task_;
  Mono mono_;
  Sleep sleep_;
  net::TaskGroup tasks_;
  bool stopped_ = false;
  std::map<std::string, double> failed_logged_;
};

}  // namespace executor
