// Core as the server builds it, on the test's own event loop, with a plain
// fake broker beside it and the stream window held open whatever the hour:
// the order sync with the real engine behind it, for stream tests of the
// brokers' own drivers.
#pragma once
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <string>

#include "executor/accounts/accounts.h"
#include "executor/brokers/kit/request.h"
#include "executor/server/core.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"
#include "executor/sync/sync.h"
#include "executor/store/sql/sql.h"
#include "tests/support/book_sync_peer.h"
#include "tests/support/fake_broker.h"
#include "tests/support/scoped_env.h"
#include "tests/support/support.h"

namespace executor::test {

struct CoreEnv {
  CoreEnv() { core.settings().update(Json{{"timing", {{"stream_test_until", "2099-01-01T00:00:00+05:30"}}}}); }
  ~CoreEnv() {
    run(io, core.stop());
    brokers::kit::clear_host_overrides();
  }
  CoreEnv(const CoreEnv&) = delete;
  CoreEnv& operator=(const CoreEnv&) = delete;

  // A live account logged in today with these sealed credentials and session.
  void add_account(const std::string& ref, const std::string& broker, const std::string& client_code,
                   const Json& creds, Json session) {
    session["_at"] = iso();
    core.store().sql().upsert("accounts",
                             Json{{"account_ref", ref},
                                  {"broker", broker},
                                  {"label", ref},
                                  {"client_code", client_code},
                                  {"multiplier", 1.0},
                                  {"enabled", 1},
                                  {"mode", "live"},
                                  {"creds", core.vault().seal(creds)},
                                  {"session", core.vault().seal(session)},
                                  {"session_day", core.wall_clock().today()},
                                  {"kill", 0},
                                  {"risk", "{}"},
                                  {"draft", 0},
                                  {"profile", nullptr},
                                  {"created_at", iso()}},
                             "account_ref");
  }
  // Runs the loop until `done` holds; false after `seconds`.
  bool until(const std::function<bool()>& done, double seconds = 15) {
    for (int i = 0; i < seconds * 100 && !done(); ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  // How many GET requests for `path` the fake broker has had.
  int reads_of(const std::string& path) {
    int n = 0;
    for (const auto& r : fake.requests()) n += r.method == "GET" && r.path() == path;
    return n;
  }
  std::string status(const std::string& ref) { return BookSyncTestPeer(core.sync()).streams()[ref].value("status", ""); }

  ScopedEnv no_lookups{"EXECUTOR_METADATA_URL", ""};
  ScopedEnv no_echo{"EXECUTOR_IP_ECHO_URL", ""};
  TempDir dir;
  TempDir data;
  FakeBroker fake{dir.path(), false};
  boost::asio::io_context io;
  Core core{io.get_executor(), data.str()};
};

}  // namespace executor::test
