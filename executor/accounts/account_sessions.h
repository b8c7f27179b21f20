// How each account's broker login stands: its status and when it ends,
// storing a finished login, the logouts the user asked for (kv
// "logged_out:<ref>"), logins the broker ended, and the accounts that can
// price instruments now.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/accounts/account_rows.h"
#include "executor/accounts/wall_clock.h"
#include "executor/core/json.h"
#include "executor/core/util.h"

namespace executor {

class Store;
class Vault;
namespace test {
struct AccountsTestPeer;
}

// kv key prefix, followed by the account ref, marking a logout the user asked for.
inline constexpr std::string_view LOGOUT_KEY = "logged_out:";

// How a broker login stands, as `session_info` reports it in "status".
enum class SessionStatus { valid, expiring, expired, logged_out };
std::string_view text(SessionStatus s);
// The status of a `session_info` map; a map without a known word is logged out.
SessionStatus status_of(const Json& session_info);
// The one rule for "this session may trade": valid or expiring.
bool may_trade(SessionStatus s);

// The "exp" claim of a JWT's payload, unchecked; absent when unreadable.
std::optional<std::int64_t> _jwt_exp(std::string_view tok);

// When a broker session ends, "YYYY-MM-DDTHH:MM:SS+05:30", or absent: the
// token's own expiry claim, else a stated validity, else the broker's next
// daily reset after the login. Texts without an offset are India time.
std::optional<std::string> token_expiry(std::string_view broker, const Json& sess,
                                        const std::optional<std::string>& logged_in_at,
                                        const std::optional<std::string>& session_day);

class AccountSessions {
 public:
  using SessionHook = std::function<void(const std::string&)>;

  AccountSessions(Store& store, Vault& vault, const WallClock& wall, AccountRows& rows);
  AccountSessions(const AccountSessions&) = delete;
  AccountSessions& operator=(const AccountSessions&) = delete;

  // Called with the ref after a session was stored or moved by a merge; its
  // failures are its own and never stop the change.
  void set_on_session_saved(SessionHook hook);
  // Calls that hook, which reports its own failures.
  void session_saved(const std::string& ref);
  // The broker ended the session `sealed` (the stored text) of `ref`: the
  // account shows as expired while its row holds that session.
  void mark_session_ended(const std::string& ref, std::string sealed);

  // {status, logged_in_at, valid_until, note} of an accounts row (a whole
  // stored row, as the account list reads it, or a typed one).
  Json session_info(const Json& row, const std::optional<DateTime>& now = std::nullopt);
  Json session_info(const AccountRow& row, const std::optional<DateTime>& now = std::nullopt);
  // The status alone; `may_trade` of it tells whether the session may trade.
  SessionStatus session_status(const AccountRow& row, const std::optional<DateTime>& now = std::nullopt);
  // Whether the row's session may trade now (a valid or expiring login).
  bool may_trade(const AccountRow& row) { return executor::may_trade(session_status(row)); }
  // The first moment from `now` on at which the row's session_info may
  // change by the clock alone (the login turning "expiring", then
  // "expired"); none when only a change to the row can change it. A login
  // without a stated end turns at India midnight, which is left to the
  // caller's look at each new minute.
  std::optional<DateTime> session_turns_at(const AccountRow& row, const DateTime& now);
  // Enabled broker accounts with a usable session, `preferred` first.
  std::vector<std::string> price_accounts(const std::vector<std::string>& preferred);

  void save_session(const std::string& ref, Json session, const std::string& who = "ui");
  std::optional<std::string> logged_out_at(const std::string& ref);
  void logout(const std::string& ref, const std::string& who = "ui");
  // Drops the user's logout mark of `ref` (a login came from elsewhere).
  void forget_logout(const std::string& ref);
  // Moves whenever what the account list shows of the sessions from memory
  // (a login the broker ended, a logout) changes.
  std::uint64_t shown() const { return shown_; }

 private:
  friend struct test::AccountsTestPeer;

  Store& store_;
  Vault& vault_;
  const WallClock& wall_;
  AccountRows& rows_;
  // Account ref to the sealed session text the broker ended.
  std::map<std::string, std::string> ended_;
  std::uint64_t shown_ = 0;
  // What a session's state is told from, by account ref, with the sealed
  // text, day and broker it was read from: the state is asked for every
  // dashboard refresh and before orders, and opening the text decrypts it.
  // No secret is kept.
  struct SessionFacts {
    bool read = false;
    std::optional<std::string> sealed, day;
    std::string broker;
    bool empty = true;
    Json logged_in_at;
    std::optional<std::string> until;
  };
  // The columns a session's state is told from.
  struct SessionColumns {
    const std::string& ref;
    const std::string& broker;
    std::optional<std::string> sealed, day;
  };
  static SessionColumns columns_of(const AccountRow& row);
  const SessionFacts& session_facts(const SessionColumns& row);
  Json session_info_of(const SessionColumns& row, const std::optional<DateTime>& now);
  std::map<std::string, SessionFacts> session_facts_;
  // The logouts asked for (each list asks per account, and so does the
  // auto-login's status beside it), kept while the key-value table holds.
  struct LoggedOut {
    std::optional<std::uint64_t> kv;
    std::map<std::string, std::optional<std::string>> at;
  };
  LoggedOut logged_out_;
  SessionHook on_session_saved_;
};

}  // namespace executor
