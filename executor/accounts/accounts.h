// Broker accounts at work: the one path by which a broker call leaves the
// process (the gateway), the login flow, symbol masters, quotes, profiles,
// funds and the broker's own book. The accounts' state (rows, roles,
// sessions, driver accounts, health, changes, the list) has its own owners
// (AccountOwners); the parts here work over them and over the one broker
// client. Both are built together in one place (Core, test fixtures) and
// each caller is handed the part it calls. Everything runs on the server's
// one event loop.
#pragma once
#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

#include "executor/accounts/account_owners.h"
#include "executor/accounts/awaitable.h"
#include "executor/accounts/gateway.h"
#include "executor/accounts/live_switch.h"
#include "executor/accounts/login.h"
#include "executor/accounts/masters.h"
#include "executor/accounts/profiles.h"
#include "executor/accounts/rate_limiter.h"
#include "executor/accounts/reads.h"
#include "executor/accounts/wall_clock.h"
#include "executor/brokers/base.h"

namespace executor {

class Store;
namespace net {
class HttpClient;
class TaskGroup;
}  // namespace net

// The one client for broker calls and master downloads (it never follows
// redirects), and the background work (master downloads) that must not
// outlive it.
class BrokerClient {
 public:
  // `extra_ca_file` adds trusted CAs (private deployments, tests).
  BrokerClient(boost::asio::any_io_executor ex, std::string extra_ca_file = {});
  // Cancels the background work and closes the client.
  ~BrokerClient();
  BrokerClient(const BrokerClient&) = delete;
  BrokerClient& operator=(const BrokerClient&) = delete;

  net::HttpClient& http() { return *http_; }
  net::TaskGroup& tasks() { return *tasks_; }
  // The extra trusted CAs; other broker connections (order streams) trust
  // them too.
  const std::string& extra_ca_file() const { return extra_ca_file_; }

  // Server stop: cancels the background work, waits until it has ended, and
  // closes the client.
  awaitable<void> stop();
  // Cancels the background work and closes the client without waiting.
  void close();

 private:
  std::string extra_ca_file_;
  std::unique_ptr<net::HttpClient> http_;
  std::unique_ptr<net::TaskGroup> tasks_;
};

// The accounts' parts, made over the broker client with the owners each
// needs; each caller is handed the part it calls, never this struct.
struct AccountParts {
  // Touches neither the database nor the network. `ex` is the event loop;
  // `paper` is the exchange the paper accounts trade on. A merge of two
  // accounts moves the logins kept for the one that goes.
  AccountParts(Store& store, AccountOwners& owners, boost::asio::any_io_executor ex, std::string extra_ca_file = {},
               brokers::PaperVenue& paper = brokers::paper_venue())
      : client(ex, std::move(extra_ca_file)),
        gateway(owners.rows, client.http(), paper),
        masters(ex, client.http(), client.tasks(), owners.wall),
        profiles(owners.rows, owners.drivers, gateway, store, owners.wall),
        login(owners.drivers, owners.sessions, gateway, profiles, owners.wall),
        reads(owners.rows, owners.drivers, owners.sessions, owners.health, gateway, masters, owners.wall) {
    owners.changes.set_on_merged(
        [this](const std::string& src, const std::string& dst) { login.move_account(src, dst); });
  }
  // The background work is cancelled and the client closed before the
  // parts it works for go.
  ~AccountParts() { client.close(); }
  AccountParts(const AccountParts&) = delete;
  AccountParts& operator=(const AccountParts&) = delete;

  BrokerClient client;
  // The one path of a broker call: the order gate, the recorder, the pacing.
  Gateway gateway;
  // The symbol masters: loads, the day's cache files, tokens to instruments.
  Masters masters;
  // The account's broker profile and the raw replies it was read from.
  Profiles profiles;
  // The broker's login: its address, the callback, the completion.
  LoginFlow login;
  // Quotes, funds, the broker's own book and an instrument's symbol row.
  Reads reads;
};

}  // namespace executor
