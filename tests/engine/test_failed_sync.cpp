// A book read whose shared sync fails: its rows are committed but not known
// to be on disk, so nothing of them is told then; once a sync works (or at
// the next start, when the process went first) each fill is told, and each
// group's end (a refused entry's notice and acknowledgement, a partial
// entry's warning) runs, once. A second read of the account commits while
// the first one's sync is out, and is told by a sync of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "executor/accounts/live_switch.h"
#include "executor/brokers/registry.h"
#include "executor/net/loop.h"
#include "executor/store/sql/sql.h"
#include "tests/support/broker_venue.h"
#include "tests/support/engine_env.h"
#include "tests/support/file_layer.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_driver.h"

namespace executor {
namespace test_failed_sync {

namespace fs = std::filesystem;

const std::string KEY = "NFO|NIFTY|FUT|2026-03-26|";
const std::string INST = R"({"exch": "NFO", "symbol": "NIFTY", "type": "FUT", "expiry": "2026-03-26", "lot_size": 75})";

// A disk whose syncs fail while `failing` is set; every write reaches it.
class FailingSyncs : public test::FileLayer {
 public:
  FailingSyncs() : FileLayer("failing-syncs", false) {}
  std::atomic<bool> failing{false};

 protected:
  int sync(File& f, int flags) override { return failing ? SQLITE_IOERR_FSYNC : FileLayer::sync(f, flags); }
};

OrderState entry(const std::string& id, const std::string& status, std::int64_t filled) {
  OrderState e;
  e.broker_order_id = id;
  e.status = *broker_status(status);
  e.qty = 75;
  e.filled_qty = filled;
  if (filled > 0) e.avg_price = dec("100.5");
  return e;
}

// What one run of the engine told.
struct Told {
  std::size_t rejected = 0, partial = 0, acks = 0, fills = 0;
  bool operator==(const Told&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Told& t) {
  return os << "{rejected " << t.rejected << ", partial " << t.partial << ", acks " << t.acks << ", fills " << t.fills
            << "}";
}

Told told(test::EngineEnv& env) {
  Told t;
  for (const Json& n : env.rec.of("notice")) {
    const std::string text = n["text"];
    if (text.find("Entry rejected on L1") != std::string::npos) ++t.rejected;
    if (text.find("Partial entry for") != std::string::npos) ++t.partial;
  }
  t.acks = env.rec.acks.size();
  t.fills = env.rec.of("fill").size();
  return t;
}

class FailedSync : public ::testing::Test {
 protected:
  FailedSync() {
    {
      test::FileLayer::AsDefault opening(disk);
      env = std::make_unique<test::EngineEnv>();
    }
    setup(*env);
    env->add_strategy("s1", Json{{"code", "ABCD"}, {"name", "s1"}, {"settings", Json{{"partial", "alert"}}}});
    env->add_traded_alert("a1", 7, "L1");
    // A refused entry, a partly filled one and a whole fill: three groups.
    order("o1", "B1", "g1", "a1");
    order("o2", "B2", "g2", "a2");
    order("o3", "B3", "g3", "a3");
  }
  static void setup(test::EngineEnv& e) {
    e.add_live("L1");
    e.record();
    e.placement().set_mono([&e] { return e.mono_s; });
  }
  void order(const std::string& ref, const std::string& id, const std::string& group, const std::string& alert) {
    env->add_order(ref, "s1", "L1", KEY, "buy", 75,
                   Json{{"inst", INST},
                        {"tag", "T" + ref},
                        {"group_id", group},
                        {"alert_id", alert},
                        {"price", "100"},
                        {"status", "open"},
                        {"broker_order_id", id}});
  }
  // The book read whose sync fails.
  void read_on_failing_disk() {
    disk.failing = true;
    const brokers::BrokerDriver& d = env->acc_env.drivers.order_driver("L1");
    env->run(env->tracking()._apply_book(
        "L1", d, {entry("B1", "rejected", 0), entry("B2", "cancelled", 25), entry("B3", "complete", 75)}));
    // Committed: a restart reads the rows as the read left them.
    EXPECT_EQ(env->store.sql().one("SELECT status FROM orders WHERE order_ref='o1'")->at("status"), "rejected");
    EXPECT_EQ(env->store.sql().one("SELECT applied_qty FROM orders WHERE order_ref='o3'")->at("applied_qty"), 75);
    // Not known to be on disk: nothing told.
    EXPECT_EQ(told(*env), Told{});
  }
  // A start on the files as the disk holds them now, the way the server
  // starts: the rows a stopped run left settled, and what it owed run.
  std::unique_ptr<test::EngineEnv> restart(test::EngineEnv& from) {
    const fs::path dir = from.acc_env.dir.path();
    auto again = std::make_unique<test::EngineEnv>("", [dir](const fs::path& into) {
      for (const auto& f : fs::directory_iterator(dir))
        if (f.is_regular_file() && !f.path().filename().string().ends_with("-shm"))
          fs::copy_file(f.path(), into / f.path().filename(), fs::copy_options::overwrite_existing);
    });
    setup(*again);
    again->engine.placement().resume_orders();
    again->run(again->engine.placement().tasks().join());
    return again;
  }

  FailingSyncs disk;
  std::unique_ptr<test::EngineEnv> env;
};

TEST_F(FailedSync, WhatItCommittedIsToldOnceTheDiskSyncsAgainAndNotAgainAfterARestart) {
  read_on_failing_disk();
  disk.failing = false;
  env->run(env->placement().tasks().join());
  const Told once{.rejected = 1, .partial = 1, .acks = 1, .fills = 2};
  ASSERT_EQ(told(*env), once);
  EXPECT_EQ(env->rec.acks[0].second["t"], "ack_update");
  EXPECT_EQ(env->store.sql().one("SELECT result FROM alerts WHERE id='a1'")->at("result"), "rejected");
  // The groups stay handled: a book read again or a group's check tells nothing.
  env->run(env->tracking()._apply_book("L1", env->acc_env.drivers.order_driver("L1"), {}));
  for (const char* g : {"g1", "g2", "g3"}) env->run(env->tracking()._group_maybe_done(g));
  EXPECT_EQ(told(*env), once);
  auto again = restart(*env);
  EXPECT_EQ(told(*again), Told{});
}

TEST_F(FailedSync, AStartAfterTheProcessWentRunsTheGroupEndsOnce) {
  read_on_failing_disk();
  // The process goes with the disk still failing; the files kept the commit.
  auto again = restart(*env);
  // The fills are in the store for the reports' start; the ends run here.
  EXPECT_EQ(told(*again), (Told{.rejected = 1, .partial = 1, .acks = 1, .fills = 0}));
  EXPECT_EQ(again->store.sql().one("SELECT result FROM alerts WHERE id='a1'")->at("result"), "rejected");
  auto third = restart(*again);
  EXPECT_EQ(told(*third), Told{});
}

// A disk whose first sync made off the test's thread (the store's own
// syncing thread) is held until `open`, then fails; every other sync works.
class HeldSync : public test::FileLayer {
 public:
  HeldSync() : FileLayer("held-sync", false) {}
  void open() {
    std::lock_guard guard(mu_);
    opened_ = true;
    cv_.notify_all();
  }
  bool holding() {
    std::lock_guard guard(mu_);
    return holding_;
  }

 protected:
  int sync(File& f, int flags) override {
    if (std::this_thread::get_id() == test_thread_ || held_once_.exchange(true)) return FileLayer::sync(f, flags);
    std::unique_lock guard(mu_);
    holding_ = true;
    // Bounded, so that code that never opens it fails the test's checks
    // instead of hanging.
    cv_.wait_for(guard, std::chrono::seconds(10), [this] { return opened_; });
    holding_ = false;
    return SQLITE_IOERR_FSYNC;
  }

 private:
  const std::thread::id test_thread_ = std::this_thread::get_id();
  std::atomic<bool> held_once_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool opened_ = false, holding_ = false;
};

// The test broker with the average price of each filled entry.
struct PricedDriver : test::TestDriver {
  using TestDriver::TestDriver;
  std::vector<OrderState> parse_order_book(const Response& resp) const override {
    std::vector<OrderState> out = TestDriver::parse_order_book(resp);
    for (OrderState& e : out)
      if (e.filled_qty > 0) e.avg_price = dec("100.5");
    return out;
  }
};

std::vector<std::string> filled(test::EngineEnv& env) {
  std::vector<std::string> refs;
  for (const Json& f : env.rec.of("fill")) refs.push_back(f["order_ref"]);
  return refs;
}

TEST(TwoReads, TheSecondCommitsWhileTheFirstsSyncIsOutAndEachFillIsToldOnceBehindASyncAfterIt) {
  test::ScopedEnv live{LIVE_ENV, std::nullopt};
  test::TempDir dir;
  test::Venue venue(dir, {});
  HeldSync disk;
  std::unique_ptr<test::EngineEnv> env;
  {
    test::FileLayer::AsDefault opening(disk);
    env = std::make_unique<test::EngineEnv>();
  }
  brokers::install_driver("testbroker",
                          std::make_unique<PricedDriver>("testbroker", "Test broker", venue.fake.origin()));
  env->acc_env.add("L1", "testbroker", Json::object(), Json{{"access_token", "t1"}});
  env->record();
  env->add_strategy("s1");
  for (const std::string n : {"1", "2"})
    env->add_order("o" + n, "s1", "L1", KEY, "buy", 75,
                   Json{{"inst", INST},
                        {"tag", "To" + n},
                        {"group_id", "g" + n},
                        {"alert_id", "a" + n},
                        {"price", "100"},
                        {"status", "open"},
                        {"broker_order_id", "B" + n}});
  // The first read finds o1 filled, the second o2 as well.
  bool first_sync_out = false;
  venue.reading = [&] {
    venue.book = Json::array({Json{{"id", "B1"}, {"status", "complete"}, {"qty", 75}, {"filled", 75}},
                              Json{{"id", "B2"},
                                   {"status", venue.reads == 1 ? "open" : "complete"},
                                   {"qty", 75},
                                   {"filled", venue.reads == 1 ? 0 : 75}}});
    if (venue.reads != 2) return;
    first_sync_out = disk.holding();
    disk.open();
  };
  // Syncs on the loop's thread the log's first sync apart: the next go to the
  // store's syncing thread.
  env->run(net::finished_elsewhere([&](net::Finish done) { env->store.sync_log_apart(std::move(done)); }));

  auto applied = [&](const std::string& ref) {
    return env->store.sql().one("SELECT applied_qty FROM orders WHERE order_ref=?", {ref})->at("applied_qty");
  };
  auto reads = [&]() -> boost::asio::awaitable<void> {
    auto read = [](OrderTracking& t) -> boost::asio::awaitable<void> { co_await t.read_and_apply("L1"); };
    net::Task first = net::spawn(co_await boost::asio::this_coro::executor, read(env->tracking()));
    while (!disk.holding() && !first.done()) co_await net::next_turn();
    co_await read(env->tracking());
    // The first sync failed: o1 is committed and not told; o2 is told by the
    // second read's own sync, which covers both.
    EXPECT_EQ(applied("o1"), 75);
    EXPECT_EQ(filled(*env), std::vector<std::string>{"o2"});
    co_await first.wait();
  };
  env->run(reads());
  EXPECT_TRUE(first_sync_out) << "the second read waited for the first one's sync";
  env->run(env->placement().tasks().join());
  EXPECT_EQ(filled(*env), (std::vector<std::string>{"o2", "o1"}));
  EXPECT_EQ(env->store.sql().q("SELECT * FROM fills").size(), 2u);
  // Read again, nothing is told twice.
  env->run(env->tracking().read_and_apply("L1", true));
  env->run(env->placement().tasks().join());
  EXPECT_EQ(filled(*env), (std::vector<std::string>{"o2", "o1"}));
}

}  // namespace test_failed_sync
}  // namespace executor
