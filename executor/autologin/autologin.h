// Automatic daily broker login: on trading days, inside the daily window,
// eligible accounts log themselves in whenever their session is missing,
// has ended, ends before the window closes, or predates the window. Failed
// tries are retried within limits, approvals in the broker's app are
// awaited, fresh logins are re-checked, and accounts the user logged out by
// hand are left alone.
//
// The day state lives in kv "autologin_state": account ref -> that
// account's record of the day. Everything runs on the server's one event
// loop; `_busy` keeps the scheduler's pass and log-in-now off the same
// account, so two attempts for one account never overlap.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executor/core/json.h"
#include "executor/core/util.h"

namespace executor {
struct AccountRow;
class AccountRows;
class AccountSessions;
class DriverAccounts;
class LoginFlow;
class Profiles;
class Settings;
class Store;
class WallClock;

// One account's record of one India day.
struct DayState {
  std::string day;                     // YYYY-MM-DD
  std::int64_t tries = 0;              // automatic attempts made this day
  std::optional<bool> ok;              // outcome of the last attempt; none before one and while awaiting approval
  std::string error;                   // text of the last failure
  std::optional<std::string> next_at;  // no automatic attempt before this time
  std::optional<std::string> last_at;  // when the last attempt began
  bool gave_up = false;                // no more automatic attempts this day
  std::vector<std::string> confirm_at; // re-checks still due, earliest first
  std::optional<std::string> done_at;  // the day's successful login
  std::optional<bool> waiting;         // awaiting approval in the broker's app; absent until the first wait

  static DayState fresh(std::string day);
  // A stored record; anything that is no map reads as fresh, a field of the
  // wrong type as its fresh value.
  static DayState from_json(const Json& v, std::string day);
  Json to_json() const;
};

// An ISO-8601 time text as a time; none for empty or unreadable text.
std::optional<DateTime> _dt(const Json& s);
std::optional<DateTime> _dt(std::string_view s);
// "HH:MM" (further fields ignored) as minutes after midnight; `fallback`
// when `s` is missing, no text, or no valid time of day.
int _t(const Json& s, const char* fallback);

// The accounts' owners and parts the automatic login calls: the rows, their
// sessions and driver accounts, the login flow, the profile reads and the
// accounts' wall clock.
struct AutoLoginSources {
  AccountRows& rows;
  AccountSessions& sessions;
  DriverAccounts& drivers;
  LoginFlow& login;
  Profiles& profiles;
  const WallClock& wall;
};

class AutoLogin {
 public:
  // The key of the day state in the key-value table.
  static constexpr const char* KV = "autologin_state";

  // Posts a notice: level, text, problem code (none for most), account ref.
  using Notify = std::function<void(const std::string& level, const std::string& text,
                                    const std::optional<std::string>& problem, const std::string& account)>;
  // Waits the given seconds (the loop's pause; tests replace it).
  using Sleep = std::function<boost::asio::awaitable<void>(double)>;

  AutoLogin(const AutoLoginSources& accounts, Settings& settings, Store& store, Notify notify);

  // True for an account row this executor must not log in automatically;
  // never, until the executor pair replaces it.
  std::function<bool(const AccountRow&)> skip = [](const AccountRow&) { return false; };

  // The effective settings section "auto_login".
  Json cfg() const;
  // The account's record of `day`: the stored one when it belongs to that
  // day, else a fresh one (not stored until something saves it).
  DayState state(const std::string& ref, const std::string& day) const;
  // Replaces the account's entry of the stored map.
  void _save(const std::string& ref, const DayState& st);
  // Forgets the account's record, whatever its day; writes only when there
  // was one.
  void reset(const std::string& ref);

  // Whether the account row takes part in automatic login.
  bool eligible(const AccountRow& r) const;
  // Monday to Friday in India time, and not a listed holiday.
  bool trading_day(const DateTime& now) const;
  // The day's state for the interface, or null for an account that does not
  // take part. `now` defaults to the accounts' clock.
  Json status(const AccountRow& r, const std::optional<DateTime>& now = std::nullopt) const;

  // One automatic login of row `r`, recorded into `st` and saved; true when
  // the account is logged in with a session that passed the checks. The
  // caller marks the account busy for its whole length.
  boost::asio::awaitable<bool> attempt(AccountRow r, std::string reason, DateTime now, DayState& st, DateTime until_dt);
  // Log in now: one attempt for each eligible, idle account (of `refs` when
  // not empty) that is not approve-in-app and, unless `force`, not validly
  // logged in; account ref -> entry.
  boost::asio::awaitable<Json> run_now(std::string who = "ui", std::vector<std::string> refs = {},
                                       bool force = false);

  // The background loop: a pass, then 20 s of sleep, for ever; a failed
  // pass is logged and the next one comes.
  boost::asio::awaitable<void> run(Sleep sleep = {});
  // One pass over the accounts at `now` (default: the accounts' clock).
  boost::asio::awaitable<void> tick(std::optional<DateTime> now = std::nullopt);
  // Why the account needs a login, or none. `sess` as AccountSessions::session_info
  // gives it.
  static std::optional<std::string> _needs(const Json& sess, const DayState& st, const DateTime& start_dt,
                                           const DateTime& until_dt);

  // Whether an attempt (or a re-check leading to one) runs for the account.
  bool busy(const std::string& ref) const { return _busy.contains(ref); }

  static constexpr double PAUSE_S = 20.0;

 private:
  struct Limits;
  // The moment and the day's window of one pass.
  struct Window {
    DateTime now;
    std::string day;
    DateTime start_dt, until_dt;
  };

  const Json& all() const;
  bool eligible(const AccountRow& r, const Json& cfg) const;
  // Numbers of the section; a bad value counts as its fall-back (each
  // distinct bad value warned about once).
  std::optional<double> minutes(const Json* v, const char* key) const;
  void warn_bad(const char* key, const Json& v) const;
  std::int64_t max_tries(const Json& cfg) const;
  Limits limits(const Json& cfg) const;
  std::string label_of(const AccountRow& r) const;

  std::string check_new_login(const std::string& ref, const Json& check, const DateTime& now, const DateTime& until_dt,
                              const std::string& old_token, const std::string& old_at);
  bool succeeded(const std::string& ref, const std::string& label, const DateTime& now, DayState& st,
                 const Limits& lim);
  bool awaiting_approval(const std::string& ref, const std::string& label, const std::string& said,
                         const DateTime& now, DayState& st, const Limits& lim);
  bool failed(const std::string& ref, const std::string& label, const std::string& error, bool stop,
              const DateTime& now, DayState& st, const Limits& lim);

  boost::asio::awaitable<void> tick_account(const AccountRow& row, const Window& w);
  bool settled_by_hand(const std::string& ref, DayState& st, const Json& sess, const Window& w);

  AutoLoginSources accounts_;
  Settings& settings_;
  Store& store_;
  Notify notify_;
  std::set<std::string> _busy;
  mutable std::set<std::string> warned_;
  // The stored map and the key-value table's version it was read at.
  mutable std::optional<std::pair<std::uint64_t, Json>> all_;
};

}  // namespace executor
