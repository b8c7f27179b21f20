// Broker accounts at work: the one path by which a broker call leaves the
// process (the gateway), the login flow, symbol masters, quotes, profiles,
// funds and the broker's own book. The accounts' state (rows, roles,
// sessions, driver accounts, health, changes, the list) has its own owners
// (AccountOwners), which the rest of the executor is handed one by one; this
// class owns the broker client and its background work, makes its parts
// over them with the owners each needs, and hands the parts out: callers
// call the part that owns what they ask. Everything runs on the server's
// one event loop.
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

  // ---- the parts, each called for what it owns (see each header)
  // The one path of a broker call: the order gate, the recorder, the pacing.
  Gateway& gateway() { return gateway_; }
  // The symbol masters: loads, the day's cache files, tokens to instruments.
  Masters& masters() { return masters_; }
  // The broker's login: its address, the callback, the completion.
  LoginFlow& login() { return login_; }
  // The account's broker profile and the raw replies it was read from.
  Profiles& profiles() { return profiles_; }
  // Quotes, funds, the broker's own book and an instrument's symbol row.
  Reads& reads() { return reads_; }
  // Wall-clock time for login ages, master retries, stamps and "today"
  // (tests replace it).
  WallClock& wall() { return wall_; }

  // The extra trusted CAs of the broker client; other broker connections
  // (order streams) trust them too.
  const std::string& extra_ca_file() const { return extra_ca_file_; }

  // Server stop: cancels the background work, waits until it has ended, and
  // closes the broker client.
  awaitable<void> stop();
  // Cancels the background work and closes the client without waiting.
  void close();

 private:
  friend struct test::AccountsTestPeer;

  WallClock& wall_;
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
