// The tests' one view inside the accounts' parts and owners: the state a
// test sets up or checks that the public calls do not show (loaded masters,
// login tables, limiters, health records), and the internals of a
// RateLimiter.
#pragma once
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "executor/accounts/accounts.h"
#include "executor/net/http_client.h"
#include "executor/net/loop.h"

namespace executor::test {

struct AccountsTestPeer {
  explicit AccountsTestPeer(AccountParts& a) : acc(a) {}
  AccountParts& acc;

  // ---- the gateway
  std::map<std::string, std::unique_ptr<RateLimiter>>& limiters() { return acc.gateway.limiters_; }

  // ---- the masters
  std::map<std::string, std::shared_ptr<const Master>>& masters() { return acc.masters.masters_; }
  std::map<std::string, std::string>& master_day() { return acc.masters.day_; }
  std::map<std::string, std::string>& master_error() { return acc.masters.error_; }
  std::map<std::string, double>& master_failed_at() { return acc.masters.failed_at_; }
  std::set<std::string>& master_loading() { return acc.masters.loading_; }

  // ---- the login flow
  std::map<std::string, LoginEntry>& login_states() { return acc.login.login_states_; }
  std::map<std::string, LoginEntry>& pending_login() { return acc.login.pending_login_; }
  std::map<std::string, Json>& pending_state() { return acc.login.pending_state_; }
  std::map<std::string, double>& awaiting_notify() { return awaiting_notify(acc.login); }
  static std::map<std::string, double>& awaiting_notify(LoginFlow& login) { return login.awaiting_notify_; }

  // ---- the owners' state
  static std::map<std::string, Json>& health(AccountHealth& h) { return h.health_; }
  static std::map<std::string, std::string>& ended(AccountSessions& s) { return s.ended_; }

  // ---- a limiter's internals
  static std::optional<double> delay(RateLimiter& lim, double now) { return lim.delay(now); }
  static int& inflight(RateLimiter& lim) { return lim.inflight_; }
  // End times of the calls still counted in the window.
  static std::deque<double>& window(RateLimiter& lim) { return lim.ended_; }
  static double& last_start(RateLimiter& lim) { return lim.last_start_; }
  static double& slow_until(RateLimiter& lim) { return lim.slow_until_; }
  static const std::vector<std::pair<int, std::int64_t>>& waiting(const RateLimiter& lim) { return lim.waiting_; }
  // Whether a shared wake-up signal is in place.
  static bool signal_armed(const RateLimiter& lim) { return lim.changed_ != nullptr; }
};

}  // namespace executor::test
