// Broker accounts at work: the one path by which a broker call leaves the
// process (the gateway), the login flow, symbol masters, quotes, profiles,
// funds and the broker's own book. The accounts' state (rows, roles,
// sessions, driver accounts, health, changes, the list) has its own owners
// (AccountOwners), which the rest of the executor is handed one by one; this
// class gives its parts the owners they need when it makes them. Everything
// runs on the server's one event loop.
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
#include "executor/accounts/account_owners.h"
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
  // `owners` hold the accounts' state; its parts get the ones they need.
  Accounts(Store& store, AccountOwners& owners, boost::asio::any_io_executor ex, std::string extra_ca_file = {},
           brokers::PaperVenue& paper = brokers::paper_venue());
  ~Accounts();
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  static constexpr std::size_t PROFILE_RAW_MAX = Profiles::RAW_MAX;

  // ---- hooks outside code sets
  // Empty while order calls may go out, else a lower-case clause saying why
  // not; asked before every order call.
  void set_order_gate(Gateway::OrderGate gate);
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

  DateTime now() const;
  // Today's India date, "YYYY-MM-DD".
  std::string today() const;

  // ---- outbound calls
  awaitable<Response> send(std::string ref, Request req, bool ordering = false, bool urgent = false);
  // The Send a driver gets for reads of one account.
  brokers::Send read_send(const std::string& ref);

  // ---- pacing
  RateLimiter& limiter(const std::string& ref);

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

  // ---- profiles
  awaitable<Json> refresh_profile(std::string ref, std::optional<Json> login_replies = std::nullopt);
  void save_profile_raw(const std::string& ref, const Json& replies, const std::string& source = "profile");
  Json profile_raw(const std::string& ref);

  // ---- funds and broker book
  // The account's funds read now; the outcome is kept as its health record.
  awaitable<Json> funds(std::string ref);
  awaitable<Json> broker_book(std::string ref);

  // Server stop: cancels the background work, waits until it has ended, and
  // closes the broker client.
  awaitable<void> stop();
  // Cancels the background work and closes the client without waiting.
  void close();

 private:
  friend struct test::AccountsTestPeer;

  WallClock& wall_;
  DriverAccounts& drivers_;
  std::string extra_ca_file_;
  // The one client for broker calls and master downloads; never follows redirects.
  std::unique_ptr<net::HttpClient> http_;
  // Background work (master downloads) that must not outlive this object.
  std::unique_ptr<net::TaskGroup> tasks_;
  Gateway gateway_;
  Masters masters_;
  Profiles profiles_;
  LoginFlow login_;
  Reads reads_;
};

}  // namespace executor
