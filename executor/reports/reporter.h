// The state reports to the signal service: the one component that keeps the
// service's copy of this executor's accounts, orders, trades and positions
// current. It builds the report frames, splits the large ones, journals each
// frame once, and sends them on a schedule (sharing, tags, accounts, and once
// a minute full snapshots), as deltas moments after order and fill events,
// after each order-book read, and when the order sync asks (funds refresh,
// resync). Everything runs on the server's one event loop without locks; the
// reporter owns its tasks and `stop` ends them.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executor/core/decimal.h"
#include "executor/core/json.h"
#include "executor/core/models.h"
#include "executor/net/loop.h"
#include "executor/reports/report_sources.h"
#include "executor/sources/report_port.h"
#include "executor/sources/signal_source.h"
#include "executor/sync/sync.h"

namespace executor {

class Engine;
class Store;
class Settings;
struct AccountRow;
class SignalSource;
class BookSync;

namespace reports {

inline constexpr std::size_t MAX_FRAME = 48000;
inline constexpr double ORDERS_EVERY_S = 60;
inline constexpr double ACCOUNTS_EVERY_S = 300;
inline constexpr double CHECK_EVERY_S = 5;
inline constexpr double FLUSH_GATHER_S = 0.02;
inline constexpr double RECENT_FILL_S = 30.0;
// How old the engine's last book read of an account may be to stand in for a
// read of its own.
inline constexpr double RECENT_BOOK_S = 10;
// Unknown broker ids are looked up in the orders table this many at a time.
inline constexpr std::size_t ID_SLICE = 500;
inline constexpr std::size_t ALERT_CACHE_MAX = 5000;
inline constexpr std::size_t ERROR_TEXT_MAX = 200;
inline constexpr std::size_t MESSAGE_MAX = 300;
inline constexpr std::int64_t POSITION_HISTORY = 2000;
inline constexpr std::string_view POSITIONS_UNREAD = "the broker's positions could not be read";

// ---- frame helpers (frames.cpp)

// The frames to send for `frame`: itself, or its parts when its text is
// longer than MAX_FRAME and its first row list has two rows or more.
std::vector<Json> split_frame(const Json& frame);
// SHA-256 hex of the value's stored text with keys sorted at every level.
std::string _sig(const Json& value);
// The stored instrument fields a report row carries, non-empty ones only.
Json _inst(const Json& d);
// Money as plain decimal text; null for a value that is no number.
Json _money(const Json& v);
// A holder's name from a broker profile, tidied for display.
std::string nice_name(std::string_view v);
// The reported status of a broker book row.
std::string _broker_status(BrokerStatus status, std::int64_t filled, std::int64_t qty);
// The reported status of one of our own orders.
std::string _local_status(const std::string& status, std::int64_t filled, std::int64_t qty);
// Whether an order went to the paper exchange.
bool _simulated(const std::string& broker_order_id, const std::string& account_broker);
// The orders frame of one account: "accounts" only when complete.
Json orders_frame(std::string at, bool complete, Json rows, const std::string& ref);
// What the cycle compares of an accounts frame: its entries without their times.
std::string accounts_shape(const Json& frame);
// Runs of white space made one space, none at the ends.
std::string collapse_spaces(std::string_view s);
// Stored JSON text as a map; text that does not decode counts as {} and is
// logged with `what`.
Json stored_map(const Json& text, std::string_view what);

// Time as the schedule sees it (the link's kind: a sleep and a monotonic
// clock); tests replace both so nothing waits.
using ReportTiming = LinkTiming;

class Reporter final : public ReportPort, public SyncReporter {
 public:
  // Appends its listeners to the engine and its live hook to the signal
  // source; sends nothing.
  Reporter(Engine& engine, Store& store, Settings& settings, const ReportSources& accounts, SignalSource& signal,
           boost::asio::any_io_executor ex, ReportTiming timing = real_timing());
  ~Reporter() override;
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // The order sync, set by the composition root; may stay null.
  void set_sync(BookSync* sync) { sync_ = sync; }

  // ---- switches (reporter.cpp)
  Json cfg() const;
  bool enabled() const;
  bool connected() const override;
  std::string _channel() const;

  // ---- sending (reporter.cpp)
  boost::asio::awaitable<bool> send(Json frame, std::string log_key = "",
                                    std::optional<std::int64_t> count = std::nullopt) override;

  // ---- sharing, tags, mappings (identities.cpp)
  Json tags();
  Json _zentrovia_ids();
  Json tag_frame();
  Json sharing_frame();
  Json mappings();

  // ---- accounts (accounts.cpp)
  std::vector<AccountRow> account_rows();
  static std::string effective_mode(const AccountRow& r);
  bool _session_ok(const AccountRow& r);
  bool _reads_broker(const AccountRow& r);
  Json removed_accounts(const std::set<std::string>& listed, int days = 30);
  Json profile_frames();
  boost::asio::awaitable<Json> accounts_frame(bool with_funds);
  boost::asio::awaitable<void> funds_refresh(std::string refresh_id, Json result) override;

  // ---- orders (orders.cpp)
  std::string _today();
  std::string _now();
  std::vector<Json> _local_orders(const std::string& ref = "",
                                  const std::optional<std::set<std::string>>& refs = std::nullopt);
  Json local_order(const Json& o, const Json& ids, const AccountRow& acct);
  std::pair<std::string, std::string> _alert(const std::string& alert_id);
  std::string _clean(const std::string& text, const AccountRow& r);
  boost::asio::awaitable<std::vector<std::pair<Json, std::int64_t>>> orders_frames();
  boost::asio::awaitable<std::optional<Json>> _broker_extra(AccountRow r, std::vector<Json> local,
                                                            std::optional<std::vector<OrderState>> book = {});
  boost::asio::awaitable<void> _book_report(std::string ref, std::vector<OrderState> book);

  // ---- trades (trades.cpp)
  Json trades(const std::string& ref = "", std::int64_t since_id = 0);
  void _mark_fills(const std::string& ref, const Json& trades);

  // ---- positions (positions.cpp)
  Json paper_positions(const std::string& ref);
  boost::asio::awaitable<Json> positions_frame(AccountRow r);
  boost::asio::awaitable<Json> broker_positions(AccountRow r);
  void _fresh_positions(const std::string& ref, Json& rows);

  // ---- schedule (schedule.cpp)
  boost::asio::awaitable<void> periodic(bool force = false) override;
  boost::asio::awaitable<void> snapshots();
  boost::asio::awaitable<void> on_connect();
  boost::asio::awaitable<void> run();

  // ---- deltas (deltas.cpp)
  void _on_event(const std::string& kind, const Json& data);
  void _on_book(const std::string& ref, const std::vector<OrderState>& book);
  void _positions_soon(const std::string& ref);
  boost::asio::awaitable<void> _positions_task(std::string ref);
  boost::asio::awaitable<void> _flush();
  boost::asio::awaitable<void> _flush_once();

  // ---- resync (resync.cpp)
  boost::asio::awaitable<Json> resync(std::vector<std::string> refs, std::string resync_id, Json result,
                                      ResyncBooks books, bool hard) override;

  // Cancels the reporter's own tasks (flush, positions, book reports) and
  // waits for them.
  boost::asio::awaitable<void> stop();

  // Read-only views for tests.
  const std::map<std::string, std::string>& last() const { return _last; }

 private:
  // Sends a frame that goes whole and unjournalled by `send` (sharing, tags)
  // and journals it when it went.
  boost::asio::awaitable<void> send_direct(Json frame, std::string key, std::string sig, std::string kind,
                                           std::int64_t items);
  void keep(const std::string& key, std::string value) { _last[key] = std::move(value); }
  Json session_of(const AccountRow& r);
  Json account_entry(const AccountRow& row, bool manual);
  void add_funds(Json& entry, const std::string& ref);
  // Order rows, trades and positions of one account for a resync.
  boost::asio::awaitable<void> resync_account(const AccountRow& row, const Json& ids, ResyncBooks& books, Json& out);
  Json book_row(const AccountRow& r, const OrderState& s, const Json& codes, const Json& by_token,
                const std::string& stamp);
  Json position_inst(const std::string& broker, const Position& p, const Json* matched);
  std::optional<std::string> order_account(const std::string& order_ref);
  void start_flush();
  // The reported instrument of a stored instrument text; the day's orders
  // and fills share a few instruments, so each text is read once.
  const Json& inst_of(const Json& text);
  // The reported account row of `ref`, if it is one.
  std::optional<AccountRow> reported_row(const std::string& ref);
  // The account's positions frame sent: none when it has none, else whether it went;
  // `count` gets its number of positions.
  boost::asio::awaitable<std::optional<bool>> send_positions(AccountRow row, std::int64_t& count);
  // The account's trades snapshot sent and its fills marked: whether it went;
  // `count` gets its number of trades.
  boost::asio::awaitable<bool> send_trades(std::string ref, std::int64_t& count);

 public:
  Engine& engine;
  Store& store;
  Settings& settings;
  ReportSources accounts;
  SignalSource& signal;

 private:
  boost::asio::any_io_executor ex_;
  // The hooks left with the engine and the link hold this weakly: once the
  // reporter is gone (its owner replaced it), they do nothing.
  std::shared_ptr<Reporter*> self_;
  ReportTiming timing_;
  BookSync* sync_ = nullptr;
  std::unique_ptr<net::TaskGroup> tasks_;

  std::set<std::optional<std::string>> _dirty_orders;
  std::set<std::string> _dirty_fills;
  net::Task _flush_task;
  std::map<std::string, std::string> _last;
  double _orders_at = 0;
  double _accounts_at = 0;
  std::map<std::string, std::pair<std::string, std::string>> _alert_cache;
  std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> _extra_seen;
  std::map<std::string, net::Task> _book_tasks;
  std::map<std::string, std::map<std::string, std::string>> _book_seen;
  std::map<std::string, std::map<std::string, std::int64_t>> _pos_net;
  std::map<std::string, std::int64_t> _pos_fill_id;
  std::map<std::string, net::Task> _pos_tasks;
  std::set<std::string> _pos_again;
  std::map<std::string, Json, std::less<>> insts_;
};

}  // namespace reports
}  // namespace executor
