// The broker login flow: browser logins and their callbacks, and one login
// attempt through the account's driver with the state a multi-step login
// carries between attempts.
#pragma once
#include <map>
#include <optional>
#include <string>

#include "executor/accounts/awaitable.h"
#include "executor/accounts/wall_clock.h"
#include "executor/brokers/base.h"
#include "executor/core/json.h"

namespace executor {

using brokers::BrokerError;
using brokers::LiveBlocked;

class AccountSessions;
class DriverAccounts;
class Gateway;
class Profiles;
namespace test {
struct AccountsTestPeer;
}

// Browser logins: how long a login state and a broker's pending login match
// a callback.
inline constexpr double LOGIN_STATE_S = 900.0;
inline constexpr double PENDING_LOGIN_S = 600.0;

// (account ref, wall-clock seconds) of a login in progress.
struct LoginEntry {
  std::string ref;
  double at = 0;
};

class LoginFlow {
 public:
  // The drivers give the driver accounts, the sessions store the finished one; the
  // gateway carries the login's calls; the profile is read after a login.
  LoginFlow(DriverAccounts& drivers, AccountSessions& sessions, Gateway& gateway, Profiles& profiles,
            const WallClock& wall);
  LoginFlow(const LoginFlow&) = delete;
  LoginFlow& operator=(const LoginFlow&) = delete;

  std::optional<std::string> login_url(const std::string& ref, const std::string& redirect_uri);
  // The account a broker's login callback belongs to.
  std::string callback_account(const std::string& broker, const Json& params);
  // One login attempt; the profile read after a finished login. The session
  // is journalled under `who`, named here because the row is written after
  // the broker's answer, when no request's acting user can be held.
  awaitable<Json> complete_login(std::string ref, Json params, std::string who = "ui");
  // What is kept of `src`'s logins now belongs to `dst` (a merge).
  void move_account(const std::string& src, const std::string& dst);
  // When (wall-clock seconds) a login of `ref` began waiting for the
  // broker's notification; none when it waits for none.
  std::optional<double> awaiting_notify(const std::string& ref) const;
  // The notification arrived: `ref` waits no longer.
  void notify_arrived(const std::string& ref) { awaiting_notify_.erase(ref); }

 private:
  friend struct test::AccountsTestPeer;

  // Notes a login of `ref` in progress at `broker` (browser start, or a step
  // that continues on the broker's page).
  void note_pending(const std::string& broker, const std::string& ref, double at);

  DriverAccounts& drivers_;
  AccountSessions& sessions_;
  Gateway& gateway_;
  Profiles& profiles_;
  const WallClock& wall_;
  // Issued state token to its login.
  std::map<std::string, LoginEntry> login_states_;
  // Broker name to its latest login in progress.
  std::map<std::string, LoginEntry> pending_login_;
  // Broker name to every account whose login at that broker is in progress
  // (ref to start time), so that a callback without a state is matched only
  // when exactly one account of the broker can be its origin.
  std::map<std::string, std::map<std::string, double>> pending_refs_;
  // Account ref to the state its next login step continues from.
  std::map<std::string, Json> pending_state_;
  // Account ref to when its login began waiting for an approval in the broker's app.
  std::map<std::string, double> awaiting_notify_;
};

}  // namespace executor
