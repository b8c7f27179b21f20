// What the signal-service link needs of the executor pair and its peer link:
// the pair answers the service's role frames and relayed frames and makes
// the trading-state and readiness frames; the link only carries them.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "executor/core/json.h"

namespace executor {

// Seconds between two checks for a changed trading state on the active side.
inline constexpr int CHANGE_CHECK_S = 2;

class PairPort {
 public:
  virtual ~PairPort() = default;

  // True while the service has made this executor the active one.
  bool active = false;
  // When this executor last became the active one; unset while standby.
  std::optional<std::string> active_since;
  // "taking_over" while a takeover runs, else "".
  std::string phase;

  // Whether this executor belongs to a pair (role and pair id set).
  virtual bool paired() = 0;
  // {"id", "role"} for the hello; null for a single executor.
  virtual Json hello() = 0;
  // Notes that the service was heard from (the pair's fence counts from it).
  virtual void heard() = 0;
  // The welcome's "pair" map.
  virtual void on_welcome(const Json& p) = 0;
  // The pair settings section.
  virtual Json cfg() = 0;
  // {"ready", "why", "logins": {"ok", "total"}, "state_age_s"}, in that order.
  virtual Json readiness() = 0;
  // The next {"t": "pair_state", "seq", "blob"} frame, or null.
  virtual Json state_frame(bool force = false) = 0;
  virtual void on_state(const Json& f) = 0;
  virtual void on_peer(const Json& f) = 0;
  virtual void note_role(const Json& f) = 0;
  virtual void become_standby(const std::string& reason) = 0;
  // Makes this executor the active one; user -> {"from_seq"} in key order.
  virtual boost::asio::awaitable<Json> takeover(std::string reason) = 0;
  // Why this executor cannot give way now; "" when it can.
  virtual std::string idle_reason() = 0;
};

class PeerLinkPort {
 public:
  virtual ~PeerLinkPort() = default;
  // {"t": "pair_info", "blob"}, or null when the peer link is off.
  virtual Json info_frame() = 0;
  virtual void on_info(const Json& f) = 0;
};

}  // namespace executor
