// The order sync's costs: an order frame pushed by the broker to the
// order-book request it leads to at the broker (p99 <= 260 ms: the wait for
// the next 0.25 s step plus at most 10 ms of ours), a received frame to its
// nudge (p99 < 1 ms), one scheduler step over 200 logged-in accounts
// (<= 5 ms), and the status and feed of 200 accounts (<= 20 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "executor/accounts/accounts.h"
#include "tests/sync/stream_env.h"

namespace {

using namespace executor;
using Steady = std::chrono::steady_clock;

double p99_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, samples.size() * 99 / 100)] * 1000;
}

// An engine whose book read is the account's order-book request.
class BrokerBookEngine : public test::RecordingEngine {
 public:
  BrokerBookEngine(Gateway& gateway, DriverAccounts& drivers) : gateway_(gateway), drivers_(drivers) {}
  boost::asio::awaitable<std::shared_ptr<const brokers::BookCopy>> poll_account(std::string ref, bool) override {
    co_await gateway_.send(ref, drivers_.driver(ref).order_book(drivers_.account(ref)));
    co_return std::make_shared<const brokers::BookCopy>();
  }

 private:
  Gateway& gateway_;
  DriverAccounts& drivers_;
};

void BM_FramePushedToBookRequest(benchmark::State& state) {
  test::SyncEnv env;
  test::TempDir dir;
  test::FakeBroker fake{dir.path(), false};
  std::atomic<double> asked{0};
  fake.on("GET", "/orders", [&](const test::Received&) {
    asked = std::chrono::duration<double>(Steady::now().time_since_epoch()).count();
    return test::Reply::json({{"data", Json::array()}});
  });
  fake.on_ws("/ws");
  auto d = std::make_unique<test::StreamDriver>(fake.origin());
  d->url = fake.ws_origin() + "/ws";
  brokers::install_driver("streamer", std::move(d));
  env.env.add("S", "streamer", Json::object(), {{"access_token", "t"}, {"_at", "2025-01-31T09:15:00.000+05:30"}},
              {{"session_day", "2025-01-31"}});
  BrokerBookEngine engine(env.env.gateway, env.env.drivers);
  BookSync sync{engine, env.env.sync_accounts, env.settings, env.env.store, env.clock, env.env.io.get_executor()};
  test::BookSyncTestPeer inside{sync};
  auto task = net::spawn(env.env.io.get_executor(), sync.run());
  const auto run_until = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
      env.env.io.restart();
      env.env.io.run_for(std::chrono::milliseconds(1));
    }
    return done();
  };
  if (!run_until([&] { return sync.live("S") && asked > 0; })) {
    state.SkipWithError("the stream did not connect");
    return;
  }
  const auto seconds = [] { return std::chrono::duration<double>(Steady::now().time_since_epoch()).count(); };
  const auto events = [&] { return inside.streams()["S"].value("events", 0); };
  std::vector<double> waits;
  std::vector<double> arrivals;
  int round = 0;
  for (auto _ : state) {
    // Frames come at any point of the step's period, not just after a read.
    const double spread = (++round * 97 % 250) / 1000.0;
    for (const double from = seconds(); seconds() - from < spread;) {
      env.env.io.restart();
      env.env.io.run_for(std::chrono::milliseconds(1));
    }
    asked = 0;
    const int before = events();
    const double pushed = seconds();
    fake.ws_push(R"({"type": "order"})");
    if (!run_until([&] { return events() > before; })) {
      state.SkipWithError("the frame did not arrive");
      break;
    }
    arrivals.push_back(seconds() - pushed);
    if (!run_until([&] { return asked > 0; })) {
      state.SkipWithError("no book read after the frame");
      break;
    }
    waits.push_back(asked - pushed);
    state.SetIterationTime(waits.back());
  }
  if (!waits.empty()) {
    state.counters["p99_ms"] = p99_ms(waits);
    state.counters["arrival_p99_ms"] = p99_ms(arrivals);
  }
  sync.stop();
  task.cancel();
  test::run(env.env.io, sync.join());
  run_until([&] { return task.done(); });
}
BENCHMARK(BM_FramePushedToBookRequest)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_FrameToNudge(benchmark::State& state) {
  test::SyncEnv env;
  test::StreamDriver d{""};
  StreamSpec spec;
  const test::BookSyncTestPeer::SendText send = [](std::string) -> boost::asio::awaitable<void> { co_return; };
  const brokers::StreamMessage frame = std::string(R"({"type": "order", "order_id": "250131000000001"})");
  std::vector<double> waits;
  for (auto _ : state) {
    env.inside.nudged().clear();
    d.seen.clear();
    const auto start = Steady::now();
    test::run(env.env.io, env.inside.message("S", d, send, spec, 0, frame));
    waits.push_back(std::chrono::duration<double>(Steady::now() - start).count());
    if (!env.inside.nudged().contains("S")) state.SkipWithError("no nudge");
  }
  state.counters["p99_ms"] = p99_ms(waits);
}
BENCHMARK(BM_FrameToNudge)->Iterations(10000)->Unit(benchmark::kMicrosecond);

void BM_StepOver200Accounts(benchmark::State& state) {
  test::SyncEnv env;
  for (int i = 0; i < 200; ++i) env.logged_in("A" + std::to_string(i));
  env.step();  // the first reads and stream tasks start
  for (auto _ : state) {
    env.now += sync::STEP_S;
    env.sync.step();
    state.PauseTiming();
    env.env.io.restart();
    env.env.io.poll();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StepOver200Accounts)->Iterations(400)->Unit(benchmark::kMillisecond);

// The account list with each account's status, then one round of state
// reports with each account's feed: 200 accounts, <= 20 ms in all.
void BM_StatusAndFeedFor200Accounts(benchmark::State& state) {
  test::SyncEnv env;
  std::vector<std::string> refs;
  for (int i = 0; i < 200; ++i) {
    refs.push_back("A" + std::to_string(i));
    env.logged_in(refs.back());
    if (i % 2) env.inside.streams()[refs.back()] = {{"status", "connected"}, {"reason", ""}, {"events", 3}};
  }
  // Arg 1: inside one read of the store, as the state snapshot reads them.
  const bool one_read = state.range(0) == 1;
  for (auto _ : state) {
    auto round = [&] {
      Json rows = env.env.list.list();
      for (Json& row : rows) row["sync"] = env.sync.status(row.value("account_ref", ""));
      for (const auto& ref : refs) benchmark::DoNotOptimize(env.sync.feed(ref));
      benchmark::DoNotOptimize(rows);
    };
    if (one_read)
      env.env.store.read(round);
    else
      round();
  }
}
BENCHMARK(BM_StatusAndFeedFor200Accounts)->Arg(0)->Arg(1)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
