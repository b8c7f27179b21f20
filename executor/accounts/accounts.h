// Broker accounts: the one object the rest of the executor holds for account
// rows, sealed credentials and daily sessions, the one path by which a broker
// call leaves the process, the login flow, symbol masters, quotes, profiles,
// funds and the account list. A facade: each kind of state has one owner
// among its parts (book, gateway, masters, login flow, profiles, reads),
// which get their collaborators when they are made; this class makes them
// and forwards. Everything runs on the server's one event loop.
#pragma once
#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/accounts/awaitable.h"
#include "executor/accounts/account_book.h"
#include "executor/accounts/gateway.h"
#include "executor/accounts/live_switch.h"
#include "executor/accounts/login.h"
#include "executor/accounts/masters.h"
#include "executor/accounts/profiles.h"
#include "executor/accounts/rate_limiter.h"
#include "executor/accounts/reads.h"
#include "executor/accounts/wall_clock.h"
#include "executor/brokers/base.h"
#include "executor/core/json.h"
#include "executor/core/models.h"
#include "executor/core/util.h"

namespace executor {

class Store;
class Vault;
namespace test {
struct AccountsTestPeer;
}


class Accounts {
 public:
  // Touches neither the database nor the network. `ex` is the event loop;
  // `extra_ca_file` adds trusted CAs to the broker client (private
  // deployments, tests); `paper` is the exchange the paper accounts trade on.
  Accounts(Store& store, Vault& vault, boost::asio::any_io_executor ex, std::string extra_ca_file = {},
           brokers::PaperVenue& paper = brokers::paper_venue());
  ~Accounts();
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  static constexpr std::size_t PROFILE_RAW_MAX = Profiles::RAW_MAX;

  // ---- hooks outside code sets
  // Empty while order calls may go out, else a lower-case clause saying why
  // not; asked before every order call.
  void set_order_gate(Gateway::OrderGate gate);
  // Called with the ref after a session was stored or moved by a merge.
  void set_on_session_saved(AccountBook::SessionHook hook);
  // Captures broker calls while its window is open; null for none.
  void set_recorder(CallRecorder* recorder);
  // The recorder set above, or null.
  CallRecorder* recorder() const { return gateway_.recorder(); }
  // The extra trusted CAs of the broker client; other broker connections
  // (order streams) trust them too.
  const std::string& extra_ca_file() const { return extra_ca_file_; }
  // Wall-clock seconds since the epoch for login ages, master retries,
  // stamps and "today" (tests replace it).
  void set_wall(TimeSource source);
  // The machine identity found at start-up (five texts).
  void set_detected(Json identity);
  // The identity set last; an empty map before the first.
  const Json& detected() const;
  // The broker ended the session whose sealed text is `sealed`: the account
  // shows as expired while its row holds that session.
  void mark_session_ended(const std::string& ref, std::string sealed);

  DateTime now() const;
  // Today's India date, "YYYY-MM-DD".
  std::string today() const;

  // The opened credentials and session of an accounts row; an empty map when
  // the column is empty or does not open.
  Json creds_of(const Json& row) const;
  Json session_of(const Json& row) const;
  Json creds_of(const AccountRow& row) const;
  Json session_of(const AccountRow& row) const;

  // The one account book: the rows' reads and writes for every other part.
  AccountBook& book() { return book_; }

  // ---- registry and roles
  Json roles();
  std::string role(const std::string& ref);
  // The role `roles` (as `roles()` gives it) assigns to `ref`.
  static std::string role_in(const Json& roles, const std::string& ref);
  std::string main_label(const std::string& ref);
  // Stores the service's assignment; the refs whose role changed, sorted.
  std::vector<std::string> set_roles(const Json& accounts, const Json& main = nullptr, const std::string& at = "");
  std::string callback_mode(const std::string& ref);
  std::optional<AccountRow> get(const std::string& ref);
  std::optional<Json> get_row(const std::string& ref);

  // ---- outbound calls
  awaitable<Response> send(std::string ref, Request req, bool ordering = false, bool urgent = false);
  // The Send a driver gets for reads of one account.
  brokers::Send read_send(const std::string& ref);

  // ---- pacing
  RateLimiter& limiter(const std::string& ref);

  // ---- driver accounts and session status
  brokers::Account account(const std::string& ref);
  Json machine();
  const brokers::BrokerDriver& driver(const std::string& ref);
  const brokers::BrokerDriver& order_driver(const std::string& ref);
  std::string mode(const std::string& ref);
  // {status, logged_in_at, valid_until, note} of an accounts row.
  Json session_info(const Json& row, const std::optional<DateTime>& now = std::nullopt);
  Json session_info(const AccountRow& row, const std::optional<DateTime>& now = std::nullopt);
  // The status alone; `may_trade` of it tells whether the session may trade.
  SessionStatus session_status(const Json& row, const std::optional<DateTime>& now = std::nullopt);
  SessionStatus session_status(const AccountRow& row, const std::optional<DateTime>& now = std::nullopt);
  // When the row's session may next change by the clock alone, and the
  // version of what the account list shows from memory (AccountBook).
  std::optional<DateTime> session_turns_at(const Json& row, const DateTime& now);
  std::uint64_t shown_version() const;
  const brokers::BrokerDriver& _read_driver(const std::string& ref);
  std::vector<std::string> price_accounts(const std::vector<std::string>& preferred);

  // ---- symbol masters
  awaitable<std::size_t> load_master(std::string broker);
  void want_master(const std::string& broker);
  // `token` may be text or a number.
  Json inst_for_token(const std::string& broker, const Json& token, const std::string& exch = "");
  awaitable<Json> inst_for_token_now(std::string broker, Json token, std::string exch = "");
  // Today's loaded master row of an instrument key; none when not loaded
  // (no load starts) or not listed.
  std::optional<MasterRow> master_row(const std::string& broker, std::string_view inst_key) const;
  awaitable<MasterRow> symbol(std::string ref, Instrument inst, const brokers::BrokerDriver* d = nullptr);
  // The day's cache file of a broker.
  std::string master_path(const std::string& broker, const std::string& day) const;

  // ---- quotes
  awaitable<std::map<std::string, Price>> quotes(std::vector<Instrument> insts, std::vector<std::string> preferred);

  // ---- login flow
  std::optional<std::string> login_url(const std::string& ref, const std::string& redirect_uri);
  std::string callback_account(const std::string& broker, const Json& params);
  // `who` is the actor of the broker_login row (the signed-in user, or "ui").
  awaitable<Json> complete_login(std::string ref, Json params, std::string who = "ui");
  // When a login of `ref` began waiting for the broker's notification
  // (wall-clock seconds), and its end once the notification arrived.
  std::optional<double> awaiting_notify(const std::string& ref) const { return login_.awaiting_notify(ref); }
  void notify_arrived(const std::string& ref) { login_.notify_arrived(ref); }
  void save_session(const std::string& ref, Json session, const std::string& who = "ui");
  std::optional<std::string> logged_out_at(const std::string& ref);
  void logout(const std::string& ref, const std::string& who = "ui");

  // ---- profiles
  awaitable<Json> refresh_profile(std::string ref, std::optional<Json> login_replies = std::nullopt);
  void save_profile_raw(const std::string& ref, const Json& replies, const std::string& source = "profile");
  Json profile_raw(const std::string& ref);

  // ---- save, merge, delete
  std::string save(const Json& data, bool by_admin = false);
  // The accounts whose stored credentials or session the vault's key does
  // not open, by ref.
  std::vector<std::string> unopened();
  std::optional<std::string> same_client(const std::string& ref);
  void merge_into(const std::string& src, const std::string& dst);
  void delete_(const std::string& ref);
  void drop_stale_drafts(int hours = 24);
  // AccountBook::restore_set_aside.
  std::vector<std::string> restore_set_aside();

  // ---- funds and broker book
  awaitable<Json> funds(std::string ref);
  // The account's last funds check (its health record); an empty map when
  // it was never checked.
  Json health(const std::string& ref) const;
  awaitable<Json> broker_book(std::string ref);

  // ---- account list and paper account
  Json list();
  std::string list_text(const AccountBook::RowMembers& more = {});
  void ensure_paper();

  // Server stop: cancels the background work, waits until it has ended, and
  // closes the broker client.
  awaitable<void> stop();
  // Cancels the background work and closes the client without waiting.
  void close();

 private:
  friend struct test::AccountsTestPeer;

  WallClock wall_;
  std::string extra_ca_file_;
  // The one client for broker calls and master downloads; never follows redirects.
  std::unique_ptr<net::HttpClient> http_;
  // Background work (master downloads) that must not outlive this object.
  std::unique_ptr<net::TaskGroup> tasks_;
  AccountBook book_;
  Gateway gateway_;
  Masters masters_;
  Profiles profiles_;
  LoginFlow login_;
  Reads reads_;
};

}  // namespace executor
