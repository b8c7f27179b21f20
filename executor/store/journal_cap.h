// Failure rows of the public routes that need no sign-in (webhooks with an
// unknown id, bad body or wrong secret, notifier misses, failed login
// callbacks), capped per route and caller: anyone can send them as fast as
// the connection allows, and each would otherwise add a journal row. A
// window starts at a caller's first failure on a route; past MAX failures in
// it the rest are only counted, and one summary row per window tells how
// many were dropped. Each route also has a total per window over all its
// callers, so many addresses together write no more than a few; what that
// total drops is told in one summary row of its own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "executor/core/util.h"

namespace executor {
class Store;

class JournalCap {
 public:
  static constexpr int MAX = 30;
  static constexpr double WINDOW_S = 60;
  // Callers past this many with open windows share one window per route.
  static constexpr std::size_t CALLERS = 4096;
  // Failure rows one route writes per window from all its callers together:
  // four callers' worth, enough to show what is going on.
  static constexpr int ROUTE_MAX = 120;

  explicit JournalCap(Store& store, TimeSource now = system_seconds);

  // Where a route's summary rows go in the traffic journal.
  struct Route {
    std::string path;      // the route's pattern, e.g. "/hook/tv"
    std::string channel;   // traffic channel of its rows
    std::string platform;  // traffic platform of its rows
  };

  // One request's admission, asked at its first failure row and kept for
  // the rest, so a request that writes several rows counts once.
  class Gate {
   public:
    Gate(JournalCap* cap, Route route, std::string caller)
        : cap_(cap), route_(std::move(route)), caller_(std::move(caller)) {}
    // Whether the request may write its failure rows; without a cap, always.
    bool operator()();

   private:
    JournalCap* cap_;
    Route route_;
    std::string caller_;
    std::optional<bool> admitted_;
  };

  // Counts one failure of `caller` on `route`; true while its window has
  // seen at most MAX.
  bool admit(const Route& route, const std::string& caller);
  // Writes the summary row of every ended window that dropped rows and
  // forgets those windows; `all` writes the open windows' drops too (at stop).
  void flush(bool all = false);
  // Callers with an open window, for tests.
  std::size_t windows() const { return windows_.size(); }

 private:
  struct Window {
    double start = 0;
    int n = 0;
    std::int64_t dropped = 0;
    Route route;
  };
  // `caller` empty: the route's total.
  void summarise(const std::string& caller, Window& w);

  Store& store_;
  TimeSource now_;
  // (route, caller) -> its window.
  std::map<std::pair<std::string, std::string>, Window> windows_;
  // route -> the window of its total.
  std::map<std::string, Window> totals_;
};

}  // namespace executor
