// A BookSync over real accounts and store, with a recording engine, a fake
// monotonic clock and a wall clock inside the stream window.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "executor/brokers/registry.h"
#include "executor/net/loop.h"
#include "executor/store/settings.h"
#include "executor/sync/sync.h"
#include "executor/store/sql/sql.h"
#include "tests/support/accounts_env.h"
#include "tests/support/book_sync_peer.h"

namespace executor::test {

// Records book reads; an account in `hold` keeps its read in flight until
// it is taken out again.
class RecordingEngine : public SyncEngine {
 public:
  std::vector<std::string> polls;
  std::set<std::string> hold;
  std::set<std::string> working;
  std::set<std::string> broken;  // has_working fails, as a damaged orders table would
  std::map<std::string, Json> reads;
  BookSync* registered = nullptr;
  int registrations = 0;

  boost::asio::awaitable<std::shared_ptr<const brokers::BookCopy>> poll_account(std::string ref, bool always) override {
    EXPECT_TRUE(always);
    polls.push_back(ref);
    while (hold.contains(ref)) co_await net::sleep_for(0.001);
    co_return std::make_shared<const brokers::BookCopy>();
  }
  Json book_reads(const std::string& ref) const override {
    auto it = reads.find(ref);
    return it == reads.end() ? Json::object() : it->second;
  }
  bool has_working(const std::string& ref) override {
    if (broken.contains(ref)) throw std::runtime_error("database disk image is malformed");
    return working.contains(ref);
  }
  void book_sync(BookSync* sync) override {
    registered = sync;
    ++registrations;
  }
  int polls_of(const std::string& ref) const {
    return static_cast<int>(std::count(polls.begin(), polls.end(), ref));
  }
};

// Friday 2025-01-31, 10:00 India time: a trading day inside the window.
inline constexpr double WALL_IN_WINDOW = 1738297800.0;

struct SyncEnv {
  // `ca_file`: extra CAs the broker clients trust (a test broker's own).
  explicit SyncEnv(const std::string& ca_file = {}) : env(ca_file) {
    env.wall.set([this] { return wall; });
    // Scheduler tests keep the stream state in their own hands.
    inside.set_stream_task([](std::string) -> boost::asio::awaitable<void> { co_await net::sleep_for(3600); });
  }
  // As the owner does: no task outlives the BookSync.
  ~SyncEnv() {
    sync.stop();
    env.run(sync.join());
  }
  AccountsEnv env;
  Settings settings{env.store};
  double wall = WALL_IN_WINDOW;
  Clock clock{[this] { return wall; }};
  RecordingEngine engine;
  double now = 1000.0;
  BookSync sync{engine, env.sync_accounts, settings, env.store, clock, env.io.get_executor(), [this] { return now; }};
  BookSyncTestPeer inside{sync};
  // Another sync of these accounts, whose waits go through `sleep` (tests
  // that follow its waits or its end).
  BookSync sync_with(BookSync::Sleep sleep) {
    return BookSync(
        engine, env.sync_accounts, settings, env.store, clock, env.io.get_executor(), [this] { return now; },
        std::move(sleep));
  }

  // A zerodha account logged in today.
  void logged_in(const std::string& ref, const Json& extra = Json::object(), const std::string& token = "t") {
    Json cols = {{"session_day", "2025-01-31"}};
    cols.update(extra);
    env.add(ref, "zerodha", Json::object(), {{"access_token", token}, {"_at", "2025-01-31T09:15:00.000+05:30"}},
            cols);
  }
  // One scheduler step, then the tasks it started run until they wait.
  void step() {
    sync.step();
    env.io.restart();
    env.io.poll();
  }
  // Steps every STEP_S from now until `ref` is read again; the seconds it
  // took, or -1 when no read came within `limit` seconds.
  double next_read(const std::string& ref, double limit = 120) {
    const int before = engine.polls_of(ref);
    for (double waited = 0; waited <= limit; waited += sync::STEP_S, now += sync::STEP_S) {
      step();
      if (engine.polls_of(ref) > before) return waited;
    }
    return -1;
  }
  // Installs `d` under its name, lets the scheduler run real stream tasks
  // and adds account `ref` of that broker, logged in today.
  template <typename D>
  D* streaming(const std::string& ref, std::unique_ptr<D> d) {
    D* raw = d.get();
    const std::string broker = d->name;
    brokers::install_driver(broker, std::move(d));
    inside.set_stream_task([this](std::string r) { return inside.stream(std::move(r)); });
    env.add(ref, broker, Json::object(), {{"access_token", "tok"}, {"_at", "2025-01-31T09:15:00.000+05:30"}},
            {{"session_day", "2025-01-31"}});
    return raw;
  }
  // Runs the loop until `done` holds; false after `seconds`.
  bool until(const std::function<bool()>& done, double seconds = 15) {
    for (int i = 0; i < seconds * 100 && !done(); ++i) {
      env.io.restart();
      env.io.run_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  std::vector<Row> journal(const std::string& ref) {
    return env.store.sql().q(
        "SELECT status, detail, platform FROM traffic WHERE kind='stream' AND source=? ORDER BY id", {ref});
  }
};

}  // namespace executor::test
