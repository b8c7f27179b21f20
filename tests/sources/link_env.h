// A signal-service link over a data folder, with a recording engine behind
// it and simulated time: sleeps are recorded and pass at once, and the
// monotonic clock advances by what was slept (plus what a test adds).
#pragma once
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "executor/core/signing.h"
#include "executor/core/util.h"
#include "executor/net/loop.h"
#include "executor/sources/signal_source.h"
#include "executor/sources/sources.h"
#include "executor/store/settings.h"
#include "executor/store/sql/sql.h"
#include "tests/support/accounts_env.h"
#include "tests/support/recording_engine.h"

namespace executor::test {

struct SimulatedTime {
  std::vector<double> sleeps;
  double now = 1000;
  // A sleep that starts while this is set lasts until it is cleared: the
  // test looks at the link during its wait.
  bool hold = false;
  // One-second waits (the pair loop's beats) counted; from beat_limit on
  // they last until the limit is raised or the waiting task is cancelled.
  int beats = 0;
  int beat_limit = -1;

  LinkTiming timing() {
    return {[this](double s) -> boost::asio::awaitable<void> {
              sleeps.push_back(s);
              while (s == 1 && beat_limit >= 0 && beats >= beat_limit) co_await net::sleep_for(0.005);
              if (s == 1) ++beats;
              now += s;
              bool held = hold;
              // A real pause, short, so the loop never spins the test's loop.
              do co_await net::sleep_for(0.002);
              while (held && hold);
            },
            [this] { return now; }};
  }
};

struct LinkEnv {
  explicit LinkEnv(const std::string& ca_file = {})
      : settings(env.store),
        engine(env.store, keyring),
        link(engine, {env.rows, env.roles}, env.store, settings, env.vault, clock, keyring, LinkOptions{ca_file, time.timing()}) {}

  AccountsEnv env;
  Settings settings;
  Clock clock;
  KeyRing keyring;
  SimulatedTime time;
  RecordingEngine engine;
  SignalSource link;

  // Switches the source on with these keys ({"key", "client", "label"}).
  void configure(const std::string& address, const Json& keys, const Json& extra = Json::object()) {
    Json c{{"enabled", true}, {"address", address}, {"keys", keys}};
    for (auto& [k, v] : extra.items()) c[k] = v;
    settings.update(Json{{"sources", {{"zentrovia", c}}}});
  }
  void set_secret(const std::string& key, const std::string& secret) {
    env.store.kv().put("src_secret:zentrovia:" + key, env.vault.seal(Json{{"secret", secret}}));
  }
  std::vector<Row> traffic(const std::string& kind) {
    return env.store.sql().q("SELECT * FROM traffic WHERE kind=? ORDER BY rowid", {kind});
  }
  template <typename T>
  T run(boost::asio::awaitable<T> op) {
    return env.run(std::move(op));
  }
};

}  // namespace executor::test
