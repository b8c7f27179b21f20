// The HTTP server's connection slots: which newcomer is let in under the
// caps (in all, per address, the loopback reserve, an address's fair
// share), which idle keep-alive connection gives its slot way to it, and the
// pace a transfer must keep to hold its slot. The server's sockets, TLS and
// sessions stay in http_server.cpp; nothing here names a network type.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fmt/core.h>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace executor::net {

struct ServerOptions;

// A connection as the slots and the server's stop see it.
struct Conn {
  bool idle = true;
  std::function<void()> close;   // set while the stream exists
  std::function<void()> cancel;  // ends the connection's task wherever it waits (the server sets it)
  // What giving the slot way to a newcomer needs (Admission::make_room).
  bool afar = false;             // the client is outside loopback
  const size_t* held = nullptr;  // the open connections of its address
  // Kept open after an answer: only such a connection is idle in that sense,
  // a new one's first request is most likely on its way.
  bool answered = false;
  std::chrono::steady_clock::time_point idle_since;
  // Set while the session runs: ends the wait for a next request and gives
  // true when nothing of one has arrived, else marks the connection busy.
  std::function<bool()> give_way;
  bool leaving = false;  // gave its slot way; closing
};

// Clears Conn::close before the stream it points at goes away.
struct CloseHook {
  CloseHook(Conn& c, std::function<void()> f) : conn(c) { conn.close = std::move(f); }
  ~CloseHook() { conn.close = nullptr; }
  Conn& conn;
};

// Clears Conn::give_way before the session it points into ends.
struct GiveWayHook {
  GiveWayHook(Conn& c, std::function<bool()> f) : conn(c) { conn.give_way = std::move(f); }
  ~GiveWayHook() { conn.give_way = nullptr; }
  Conn& conn;
};

// A warning that may come in floods (refused connections, failed accepts):
// the first goes out, the rest within PERIOD_S are counted and told with
// the next one after it. The server's accept loop has one too.
class RareWarning {
 public:
  static constexpr double PERIOD_S = 10;
  template <typename... Args>
  void warn(fmt::format_string<Args...> text, Args&&... args) {
    if (hold()) return;
    say(fmt::format(text, std::forward<Args>(args)...));
  }

 private:
  // True (and counted) within the period of the last one said; else the
  // caller says this one.
  bool hold();
  // With the count of those held since the last.
  void say(const std::string& line);

  bool said_ = false;
  std::chrono::steady_clock::time_point last_{};
  std::size_t held_ = 0;
};

// What a connection over the caps is answered before it is closed.
struct Refusal {
  int status = 0;  // 429 for its address's cap, 503 for the server's
  std::string_view detail;
};

// The open connections and their counts: the server asks it whether a
// newcomer fits, enters the ones let in and has them leave when their task
// ends. Used on the server's loop alone.
class Admission {
 public:
  // Keeps `opt`, which outlives it.
  explicit Admission(const ServerOptions& opt) : opt_(opt) {}

  // Fixes the total cap, when the server listens: ServerOptions'
  // max_connections, or what the open-file limit leaves room for.
  void fix_total();
  // Nothing when a connection from `client` fits under the caps (an idle one
  // of outside loopback may have given its slot way for it), else the
  // answer it is refused with; refusals are logged, rarely.
  std::optional<Refusal> admit(const std::string& client);
  // Counts a connection let in from `client`, and gives the id it leaves by.
  uint64_t enter(std::shared_ptr<Conn> conn, const std::string& client);
  void leave(uint64_t id, const std::string& client);
  // The open connections, by the order they came in.
  const std::map<uint64_t, std::shared_ptr<Conn>>& open() const { return conns_; }

  // Up to half the slots, an address takes what it likes (to max_per_client);
  // past it, no more than half of what is left, and always one.
  static size_t fair_share(size_t taken, size_t slots);

 private:
  bool make_room();

  const ServerOptions& opt_;
  std::map<uint64_t, std::shared_ptr<Conn>> conns_;
  uint64_t next_id_ = 0;
  size_t max_connections_ = 0;                          // set by fix_total()
  std::unordered_map<std::string, size_t> per_client_;  // open connections by client address
  size_t from_afar_ = 0;                                // open connections of clients not in loopback
  size_t leaving_ = 0;  // connections that gave their slots way and are closing
  RareWarning refusal_warning_;
};

// When a transfer that has moved n bytes is given up: it must keep moving at
// `rate` bytes a second once `grace_s` has passed, and end within `within_s`,
// all counted from its start. For a body that arrives (body_min_rate) and
// an answer that goes out (answer_min_rate) alike.
class Pace {
 public:
  Pace(double grace_s, double rate, double within_s);
  std::chrono::steady_clock::time_point deadline(size_t moved) const;

 private:
  std::chrono::steady_clock::time_point start_;
  double within_s_, grace_s_, rate_;
};

// An answer's pace, from the server's options.
Pace answer_pace(const ServerOptions& opt);

}  // namespace executor::net
