// A data folder with a store, a vault and the accounts on one event loop,
// plus helpers to write account rows directly.
#pragma once
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "executor/accounts/accounts.h"
#include "executor/core/json.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"
#include "tests/support/scoped_env.h"
#include "tests/support/support.h"

namespace executor::test {

// Puts files into the data folder before the store opens there (what a
// power cut left of another one, say).
using Seed = std::function<void(const std::filesystem::path& folder)>;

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
  Accounts acc;

  // Writes an accounts row. `creds` and `session` are sealed (an empty
  // session is stored as null); `extra` sets or overrides other columns.
  void add(const std::string& ref, const std::string& broker, const Json& creds = Json::object(),
           const Json& session = Json::object(), const Json& extra = Json::object());
  // The opened credentials and session of a row.
  Json creds(const std::string& ref);
  Json session(const std::string& ref);

  template <typename T>
  T run(boost::asio::awaitable<T> op) {
    return test::run(io, std::move(op));
  }
};

}  // namespace executor::test
