// The diagnostics' cost where it is paid: a warning through the sink while
// four threads log and the loop builds frames and saves, and one preview
// frame over a full day (500 places, 10 traces, 20 accounts).
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "executor/accounts/accounts.h"
#include "executor/brokers/paper/venue.h"
#include "executor/core/log.h"
#include "executor/diagnostics/diagnostics.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"
#include "executor/store/sql/sql.h"

namespace {

namespace fs = std::filesystem;
using namespace executor;

// A scratch data folder with the parts a Diagnostics needs. The members are declared in dependency
// order, since each is built from references to earlier ones and they are destroyed in reverse.
struct Day {
  fs::path dir;
  boost::asio::io_context io;
  std::unique_ptr<Store> store;
  std::unique_ptr<Vault> vault;
  std::unique_ptr<Settings> settings;
  std::unique_ptr<AccountOwners> owners;
  std::unique_ptr<AccountParts> parts;
  std::unique_ptr<Diagnostics> diag;

  Day() {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/bench_diagnostics_XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("no temporary folder");
    dir = tmpl;
    store = std::make_unique<Store>((dir / "executor.db").string());
    vault = std::make_unique<Vault>(dir.string());
    settings = std::make_unique<Settings>(*store);
    owners = std::make_unique<AccountOwners>(*store, *vault, *settings);
    parts = std::make_unique<AccountParts>(*store, *owners, io.get_executor(), std::string(), brokers::paper_venue());
    diag = std::make_unique<Diagnostics>(*store, *settings, owners->rows, owners->sessions, DiagnosticsLink{});
  }
  ~Day() {
    // Released by hand because members are otherwise destroyed only after this body, when the
    // folder is already gone.
    diag.reset();
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the program.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void SinkWarningUnderLoad(benchmark::State& state) {
  log::to_file("/dev/null");
  Day day;
  // Argument 0: the same load without the diagnostics' sink, the logging
  // library's own cost to compare with.
  if (state.range(0)) day.diag->install();
  for (auto _ : state) {
    std::atomic<bool> done{false};
    // One vector per thread, sized before the threads start, so the writers need no lock between
    // them.
    std::vector<std::vector<double>> took(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([t, &took] {
        auto l = log::get("executor.bench");
        // Room for every sample up front, so that no reallocation disturbs the threads while they
        // are being timed.
        took[t].reserve(20000);
        for (int i = 0; i < 20000; ++i) {
          const auto t0 = bench::Steady::now();
          // 50 message numbers in each of 4 threads give 200 distinct texts, each repeated 400
          // times per thread.
          LOG_WARN(l, "warning {} of thread {}", i % 50, t);
          took[t].push_back(std::chrono::duration<double, std::micro>(bench::Steady::now() - t0).count());
        }
      });
    // Runs for both arguments, so the two cases differ only in the installed sink.
    std::thread loop([&] {
      while (!done.load()) {
        benchmark::DoNotOptimize(day.diag->frame("preview"));
        day.diag->save();
      }
    });
    // The writers are joined before done is set, so frames and saves go on until the last sample
    // is taken. The loop thread must then be joined before day, which it uses, goes away.
    for (auto& t : threads) t.join();
    done = true;
    loop.join();
    // Merges 4 x 20,000 samples, so the percentiles cover the threads together. The counters are
    // assigned anew in each iteration, so the reported figures are those of the last one.
    std::vector<double> all;
    for (auto& v : took) all.insert(all.end(), v.begin(), v.end());
    state.counters["p50_us"] = bench::quantile(all, 0.5);
    state.counters["p99_us"] = bench::quantile(all, 0.99);
  }
  day.diag->uninstall();
}
BENCHMARK(SinkWarningUnderLoad)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

void PreviewFrameOfAFullDay(benchmark::State& state) {
  Day day;
  const std::runtime_error caught("book read failed");
  // Place i is recorded i % 4 + 1 times, so keys repeat 1 to 4 times: 1,250 calls for 500 places.
  for (int i = 0; i < 500; ++i)
    for (int k = 0; k <= i % 4; ++k)
      day.diag->record("module:function:" + std::to_string(i), Diagnostics::Level::warning, "executor", "message");
  // Ten further keys, each recorded once at error level with the caught exception attached.
  for (int i = 0; i < 10; ++i) day.diag->record("trace:f:" + std::to_string(i), Diagnostics::Level::error, "executor", "x", &caught);
  // Odd rows are zerodha and even ones upstox, ten of each, with an empty credentials object
  // sealed by this folder's own vault.
  for (int i = 0; i < 20; ++i)
    day.store->sql().upsert("accounts",
                            Json{{"account_ref", "A" + std::to_string(i)},
                                 {"broker", i % 2 ? "zerodha" : "upstox"},
                                 {"label", "a"},
                                 {"enabled", 1},
                                 {"mode", "live"},
                                 {"creds", day.vault->seal(Json::object())},
                                 {"risk", "{}"},
                                 {"draft", 0},
                                 {"kill", 0},
                                 {"created_at", iso()}},
                            "account_ref");
  for (auto _ : state) benchmark::DoNotOptimize(day.diag->frame("preview"));
}
BENCHMARK(PreviewFrameOfAFullDay)->Unit(benchmark::kMillisecond);

}  // namespace
