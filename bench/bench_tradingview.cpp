// One TradingView webhook call handled to its end: size check, parse, secret
// hash, conversion, alert id and its traffic row, with a recording engine
// behind it and the database on tmpfs. Target: under 200 us a call for a
// 2 KiB message.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <random>
#include <string>

#include "executor/core/json.h"
#include "executor/core/util.h"
#include "executor/sources/tradingview.h"
#include "executor/store/store.h"
#include "tests/support/recording_engine.h"

namespace {

namespace fs = std::filesystem;
using executor::Json;

const std::string SECRET = "bench secret of some length";

fs::path scratch_dir() {
  // tmpfs where there is one: the figure is the handling's, not the disk's.
  fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  fs::path dir = base / ("zexec-bench-tv-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  return dir;
}

// A message of exactly `size` bytes.
std::string message(size_t size) {
  Json p{{"secret", SECRET},    {"strategy", "L1"},    {"action", "buy"},
         {"contracts", "1"},    {"position", "long"},  {"position_size", "1"},
         {"ticker", "NIFTY1!"}, {"price", "22015.35"}, {"comment", std::string()}};
  p["comment"] = std::string(size - p.dump().size(), 'x');
  return p.dump();
}

void BM_Handle2KiB(benchmark::State& state) {
  fs::path dir = scratch_dir();
  {
    executor::Store store((dir / "executor.db").string());
    executor::Clock clock;
    executor::test::RecordingEngine engine;
    executor::TradingViewSource tv(engine, store, clock);
    Json inst{{"exch", "NFO"}, {"symbol", "NIFTY"}, {"type", "FUT"}, {"expiry", "2026-03-26"}, {"lot_size", 75}};
    tv.save(Json{{"id", "tv_bench"}, {"secret", SECRET}, {"tickers", {{"NIFTY1!", {{"inst", inst}}}}}});
    const std::string raw = message(2048);
    boost::asio::io_context io;
    auto loop = [&]() -> boost::asio::awaitable<void> {
      for (auto _ : state) {
        auto handling = tv.handle("tv_bench", raw, "127.0.0.1");
        Json out = co_await std::move(handling);
        if (!out["ok"].get<bool>()) state.SkipWithError("the call was refused");
        engine.calls.clear();
      }
    };
    auto done = boost::asio::co_spawn(io, loop(), boost::asio::use_future);
    io.run();
    done.get();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_Handle2KiB)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

}  // namespace
