// A data folder with a store, a vault and the accounts on one event loop,
// plus helpers to write account rows directly.
#pragma once
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "executor/accounts/account_owners.h"
#include "executor/accounts/accounts.h"
#include "executor/core/json.h"
#include "executor/autologin/autologin.h"
#include "executor/pair/pair.h"
#include "executor/reports/report_sources.h"
#include "executor/sync/sync.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"
#include "tests/support/scoped_env.h"
#include "tests/support/support.h"

namespace executor::test {

// Puts files into the data folder before the store opens there (what a
// power cut left of another one, say).
using Seed = std::function<void(const std::filesystem::path& folder)>;

// The accounts row of `ref` with every column as stored; none without one.
std::optional<Json> stored_row(Store& store, const std::string& ref);

struct AccountsEnv {
  // `ca_file`: trusted by the broker client (a FakeBroker's ca_file()).
  explicit AccountsEnv(const std::string& ca_file = {}, const Seed& seed = {});
  ~AccountsEnv();

  TempDir dir;
  // Whatever goes by the data folder (symbol-master day files among them)
  // stays in this test's own folder.
  ScopedEnv data{"EXECUTOR_DATA", dir.str()};
  boost::asio::io_context io;
  Store store;
  Vault vault;
  Settings settings{store};
  AccountOwners owners{store, vault, settings};
  AccountParts parts;
  // The owners and the parts, each by its own name.
  AccountRows& rows = owners.rows;
  AccountRoles& roles = owners.roles;
  AccountSessions& sessions = owners.sessions;
  DriverAccounts& drivers = owners.drivers;
  AccountHealth& health = owners.health;
  AccountChanges& changes = owners.changes;
  AccountList& list = owners.list;
  WallClock& wall = owners.wall;
  BrokerClient& client = parts.client;
  Gateway& gateway = parts.gateway;
  Masters& masters = parts.masters;
  Profiles& profiles = parts.profiles;
  LoginFlow& login = parts.login;
  Reads& reads = parts.reads;
  // The owners and parts the order sync, the reporter, the pair and the
  // automatic login call, filled as the server fills them.
  SyncSources sync_accounts{rows, sessions, drivers, gateway, client, reads, profiles};
  reports::ReportSources report_accounts{rows, roles, sessions, health, drivers, masters, profiles, reads};
  PairSources pair_accounts{rows, sessions, changes, profiles, login};
  AutoLoginSources autologin_accounts{rows, sessions, drivers, login, profiles, wall};

  // Writes an accounts row. `creds` and `session` are sealed (an empty
  // session is stored as null); `extra` sets or overrides other columns.
  void add(const std::string& ref, const std::string& broker, const Json& creds = Json::object(),
           const Json& session = Json::object(), const Json& extra = Json::object());
  // The row as stored (stored_row).
  std::optional<Json> stored(const std::string& ref) { return stored_row(store, ref); }
  // The opened credentials and session of a row.
  Json creds(const std::string& ref);
  Json session(const std::string& ref);

  template <typename T>
  T run(boost::asio::awaitable<T> op) {
    return test::run(io, std::move(op));
  }
};

}  // namespace executor::test
