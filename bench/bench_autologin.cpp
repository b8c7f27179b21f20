// Automatic login over 100 eligible live accounts that are logged in for the
// day (sessions saved after the window opened, records of the day stored,
// re-checks spent), on the engine tests' harness. Targets: one scheduler
// pass with nothing due under 20 ms; the automatic-login status of all 100
// rows, as the dashboard's state builds them (row read, then status), under
// 10 ms.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "executor/brokers/registry.h"
#include "executor/autologin/autologin.h"
#include "tests/support/engine_env.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_driver.h"

namespace {

using executor::AutoLogin;
using executor::DateTime;
using executor::DayState;
using executor::Json;

constexpr int ACCOUNTS = 100;

struct World {
  executor::test::ScopedEnv live{"EXECUTOR_ALLOW_LIVE", "1"};
  executor::test::EngineEnv env;  // Monday 2026-03-02 10:00 India time
  std::unique_ptr<AutoLogin> al;
  DateTime now = DateTime::from_local(2026, 3, 2, 10, 0);

  World() {
    auto& d = executor::test::install_test_driver("benchauto", "Bench broker", "http://127.0.0.1:1");
    executor::brokers::LoginMethod automatic;
    automatic.id = "auto";
    automatic.auto_ = true;
    d.login_methods = {automatic};
    al = std::make_unique<AutoLogin>(
        env.acc_env.autologin_accounts, env.settings, env.store,
        [](const std::string&, const std::string&, const std::optional<std::string>&, const std::string&) {});
    const DateTime saved = DateTime::from_local(2026, 3, 2, 8, 0, 5);
    const DateTime ends = DateTime::from_local(2026, 3, 3, 6, 0);
    env.store.transaction([&] {
      for (int i = 0; i < ACCOUNTS; ++i) {
        const std::string ref = "L" + std::to_string(i);
        env.acc_env.add(ref, "benchauto", Json{{"api_key", "key-" + ref}},
                        Json{{"access_token", "tok-" + ref}, {"_at", executor::iso(saved)},
                             {"expires_at", executor::iso(ends)}},
                        Json{{"created_at", executor::iso(saved - std::chrono::hours(24 * 30) + std::chrono::seconds(i))}});
      }
    });
    for (int i = 0; i < ACCOUNTS; ++i) {
      DayState st = DayState::fresh("2026-03-02");
      st.tries = 1;
      st.ok = true;
      st.last_at = executor::iso(saved);
      st.done_at = executor::iso(saved);
      al->_save("L" + std::to_string(i), st);
    }
    env.time.set(now);
  }
};

World& world() {
  static World w;
  return w;
}

void BM_TickNothingDue(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) w.env.run(w.al->tick(w.now));
  state.counters["accounts"] = ACCOUNTS;
}
BENCHMARK(BM_TickNothingDue)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_StatusOfAllRows(benchmark::State& state) {
  World& w = world();
  std::size_t shown = 0;
  for (auto _ : state) {
    for (int i = 0; i < ACCOUNTS; ++i) {
      const auto row = w.env.acc_env.rows.get("L" + std::to_string(i));
      const Json s = row ? w.al->status(*row) : Json();
      shown += !s.is_null();
    }
  }
  benchmark::DoNotOptimize(shown);
  state.counters["accounts"] = ACCOUNTS;
}
BENCHMARK(BM_StatusOfAllRows)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
