#include "executor/net/admission.h"

#include <algorithm>
#include <limits>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "executor/core/log.h"
#include "executor/core/util.h"
#include "executor/net/http_server.h"
#include "executor/net/loop.h"

namespace executor::net {

namespace {

std::shared_ptr<spdlog::logger> admission_logger() { return log::get("executor.http"); }

// Connections closing at once after giving way: each holds its descriptor
// for up to the close's drain of 2 s beyond the cap, out of the files kept
// for the rest of the process.
constexpr size_t MAX_GIVING_WAY = ServerOptions::FILES_RESERVED / 2;
// Idle connections a newcomer tries before it is refused.
constexpr int GIVE_WAY_TRIES = 4;

// The total cap when none is set: the open-file limit less a reserve.
size_t connections_allowed(const ServerOptions& opt) {
  if (opt.max_connections) return opt.max_connections;
#ifdef _WIN32
  // Sockets are no C runtime descriptors there: no such limit applies.
  return ServerOptions::MAX_CONNECTIONS;
#else
  rlimit lim{};
  size_t files = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) files = static_cast<size_t>(lim.rlim_cur);
  else if (lim.rlim_cur == RLIM_INFINITY) files = ServerOptions::MAX_CONNECTIONS + ServerOptions::FILES_RESERVED;
  const size_t room = files > 2 * ServerOptions::FILES_RESERVED ? files - ServerOptions::FILES_RESERVED : files / 2;
  return std::clamp<size_t>(room, 1, ServerOptions::MAX_CONNECTIONS);
#endif
}

}  // namespace

// ---- RareWarning ------------------------------------------------------------

bool RareWarning::hold() {
  const auto now = std::chrono::steady_clock::now();
  if (said_ && now - last_ < seconds_to_duration(PERIOD_S)) {
    ++held_;
    return true;
  }
  said_ = true;
  last_ = now;
  return false;
}

void RareWarning::say(const std::string& line) {
  if (held_ > 0)
    LOG_WARN(admission_logger(), "{} ({} more like it in the last {:.0f} s)", line, held_, PERIOD_S);
  else
    LOG_WARN(admission_logger(), "{}", line);
  held_ = 0;
}

// ---- Admission --------------------------------------------------------------

void Admission::fix_total() { max_connections_ = connections_allowed(opt_); }

// The connections that gave their slots way count no more: they only close.
std::optional<Refusal> Admission::admit(const std::string& client) {
  const size_t reserve = std::min(opt_.local_reserve, max_connections_ / 2);
  const size_t open = conns_.size() - leaving_, afar_open = from_afar_ - leaving_;
  const bool afar = !is_loopback(client);
  const auto it = per_client_.find(client);
  const size_t held = it == per_client_.end() ? 0 : it->second;
  if (held >= opt_.max_per_client || (afar && held >= fair_share(afar_open, max_connections_ - reserve))) {
    refusal_warning_.warn("refusing connections from {}: it has {} open, the most one client may", client, held);
    return Refusal{429, "Too many connections from this address; close some and try again."};
  }
  const bool full = open >= max_connections_;
  if ((full || (afar && afar_open + reserve >= max_connections_)) && !make_room()) {
    if (full)
      refusal_warning_.warn("refusing connections: {} are open, the most this server takes", open);
    else
      refusal_warning_.warn("refusing connections: {} from addresses outside loopback are open, the most they may "
                            "take ({} kept for loopback clients)", afar_open, reserve);
    return Refusal{503, "The server has too many connections open; try again shortly."};
  }
  return std::nullopt;
}

size_t Admission::fair_share(size_t taken, size_t slots) {
  if (2 * taken < slots) return std::numeric_limits<size_t>::max();
  return std::max<size_t>(1, (slots - std::min(taken, slots)) / 2);
}

// Frees a slot for a newcomer: an idle keep-alive connection from outside
// loopback, of the address that holds the most, the one idle longest,
// closes as any connection does (FIN, then what the client still sends is
// read), so that a request that crossed the close is not reset unseen. A
// loopback client's never gives way; one whose next request has begun to
// arrive is passed over. False when none can.
bool Admission::make_room() {
  if (leaving_ >= MAX_GIVING_WAY) return false;
  for (int tries = 0; tries < GIVE_WAY_TRIES; ++tries) {
    Conn* pick = nullptr;
    for (auto& [id, c] : conns_) {
      if (!c->afar || c->leaving || !c->answered || !c->idle || !c->give_way) continue;
      if (!pick || *c->held > *pick->held || (*c->held == *pick->held && c->idle_since < pick->idle_since))
        pick = c.get();
    }
    if (!pick) return false;
    if (pick->give_way()) {
      ++leaving_;
      return true;
    }
    // It was passed over as busy; the next scan takes the next.
  }
  return false;
}

uint64_t Admission::enter(std::shared_ptr<Conn> conn, const std::string& client) {
  // The count lives as long as a connection of its address does.
  size_t& held = per_client_[client];
  ++held;
  conn->held = &held;
  conn->afar = !is_loopback(client);
  from_afar_ += conn->afar;
  const uint64_t id = next_id_++;
  conns_.emplace(id, std::move(conn));
  return id;
}

void Admission::leave(uint64_t id, const std::string& client) {
  if (auto c = conns_.find(id); c != conns_.end()) {
    leaving_ -= c->second->leaving;
    from_afar_ -= c->second->afar;
    conns_.erase(c);
  }
  if (auto it = per_client_.find(client); it != per_client_.end() && --it->second == 0) per_client_.erase(it);
}

// ---- Pace -------------------------------------------------------------------

Pace::Pace(double grace_s, double rate, double within_s)
    : start_(std::chrono::steady_clock::now()), within_s_(within_s), grace_s_(grace_s), rate_(std::max(rate, 1.0)) {}

std::chrono::steady_clock::time_point Pace::deadline(size_t moved) const {
  return start_ + seconds_to_duration(std::min(within_s_, grace_s_ + static_cast<double>(moved) / rate_));
}

Pace answer_pace(const ServerOptions& opt) { return Pace(opt.answer_grace_s, opt.answer_min_rate, opt.read_timeout_s); }

}  // namespace executor::net
