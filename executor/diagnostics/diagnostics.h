// The executor's own health, per India day: the warnings and errors its
// components log and the exceptions that end the process, one entry per
// place in the code, masked; the engine's problem counts; and the report
// frame that goes to the signal service after a new error, once a day from
// 15:50 and on request. The day record survives a restart on the same day.
//
// Collecting runs on any thread (inside the logging library's own lock, or
// in the terminate handler); everything else runs on the event loop. One
// plain mutex guards the day record: nothing under it logs, waits or
// queries.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/core/json.h"
#include "executor/core/util.h"

namespace spdlog::sinks {
class sink;
}

namespace executor {
class AccountRows;
class AccountSessions;
class Settings;
class Store;

namespace diagnostics {
inline constexpr std::size_t KEEP_TRACES = 10;
inline constexpr std::size_t TRACE_LINES = 30;
inline constexpr std::size_t TRACE_LINE_CHARS = 400;
inline constexpr std::size_t TOP_ERRORS = 60;
inline constexpr std::size_t MSG_CHARS = 300;
inline constexpr std::size_t PROBLEM_CHARS = 200;
inline constexpr int URGENT_GAP_S = 600;
inline constexpr std::chrono::minutes DAILY_AT{15 * 60 + 50};
inline constexpr double SAVE_EVERY_S = 60;
inline constexpr double TICK_EVERY_S = 30;
inline constexpr const char* KV = "diagnostics_today";
inline constexpr const char* LOGGER = "executor.diagnostics";
}  // namespace diagnostics

// One line, secrets masked, at most `n` characters (the cut comes last and
// never splits a character).
std::string _mask(std::string_view s, std::size_t n = diagnostics::MSG_CHARS);

// What the diagnostics need of the signal-service link.
struct DiagnosticsLink {
  // "websocket", "rest", or "" when not delivered; may raise.
  std::function<boost::asio::awaitable<std::string>(Json)> send_report;
  // This executor's identity; may raise.
  std::function<Json()> identity;
};

class Diagnostics {
 public:
  enum class Level { warning, error, critical, crash };
  struct ErrorEntry {
    std::string where;
    Level level = Level::warning;
    std::string logger;
    std::int64_t n = 0;
    std::string first, last, sample;
  };
  struct TraceEntry {
    std::string at, where, error;
    std::vector<std::string> trace;
  };
  struct ProblemEntry {
    std::int64_t n = 0;
    std::string last, sample;
  };
  using Clock = std::function<DateTime()>;

  // `clock`: the time with its zone (tests); none is India time now.
  Diagnostics(Store& store, Settings& settings, AccountRows& rows, AccountSessions& sessions, DiagnosticsLink link,
              Clock clock = {});
  ~Diagnostics();
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;

  // Starts collecting the watched loggers' warnings and the process's
  // crashes (the terminate handler is wrapped once per process, chained).
  void install();
  // Stops collecting; the terminate handler stays, passing crashes on.
  void uninstall();

  // One log record: its place ("module:function:line"), level, logger and
  // message; `exc` the caught exception it reports, if any.
  void record(std::string_view place, Level level, std::string_view logger, std::string_view message,
              const std::exception* exc = nullptr);
  // One exception that ends the process; `where` is "main thread" or
  // "thread <name>".
  void crash(const std::exception& e, const std::string& where);
  // The same, for an exception of no known type.
  void crash_unknown(const std::string& where);

  // Writes the day record to the store.
  void save();
  // From the terminate handler: saves only when neither the record's nor
  // the store's lock is held, so a crash inside either cannot hang.
  bool save_if_free();

  // Engine listener: counts "notice" events that carry a problem code.
  void on_event(const std::string& kind, const Json& d);
  // Broker name -> {"accounts", "logged_in", "feed_drops", "auto_login_failed"}.
  Json _brokers(const std::string& day);
  // The "diagnostics" report frame; sends and marks nothing.
  Json frame(const std::string& why = "manual");
  bool enabled() const;
  // {"sent": true, "channel"} or {"sent": false, "reason": "off" | "not_connected"}.
  boost::asio::awaitable<Json> send(std::string why = "manual");
  boost::asio::awaitable<void> tick();
  // tick() every 30 s until cancelled.
  boost::asio::awaitable<void> run();

  // Today's map of send reason -> "at" of the frame last delivered for it.
  Json sent();
  const std::optional<Json>& pending() const { return pending_; }
  bool urgent() const { return urgent_; }
  std::string day();
  std::string started_at() const { return started_at_; }
  DateTime now() const;
  // The stored form of the day record.
  Json stored();

  static const char* level_name(Level level);

 private:
  void _add(const std::string& where, Level level, std::string_view logger, std::string msg, const std::string& at,
            std::vector<std::string> trace);
  void _fresh(const std::string& day);
  void _roll();
  void _load();
  Json stored_locked() const;
  void mark_saved();

  Store& store_;
  Settings& settings_;
  AccountRows& rows_;
  AccountSessions& sessions_;
  DiagnosticsLink link_;
  Clock clock_;
  std::string started_at_;
  std::shared_ptr<spdlog::sinks::sink> sink_;
  bool installed_ = false;

  std::mutex lock_;
  std::string day_;
  std::map<std::string, ErrorEntry> errors_;
  std::deque<TraceEntry> traces_;
  std::map<std::string, ProblemEntry> problems_;
  std::map<std::string, std::string> sent_;

  std::optional<Json> pending_;
  std::atomic<bool> urgent_{false};
  std::chrono::steady_clock::time_point saved_{};
  // The record as loaded, until the first tick has compared it.
  std::optional<Json> loaded_;
};

}  // namespace executor
