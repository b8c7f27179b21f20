// The traffic recorder's cost to its callers: on() with the window closed
// (asked before every broker call and stream message), and one "rest"
// capture of a 6,000-character JSON reply with its file append, while the
// window is open. Report the p50 and p99 from the repetitions.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "executor/accounts/accounts.h"
#include "executor/accounts/recorder.h"
#include "executor/core/util.h"
#include "executor/store/store.h"
#include "executor/store/settings.h"
#include "executor/store/vault.h"
#include "bench/bench_util.h"

namespace {

using namespace executor;

std::filesystem::path temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "bench_recorder.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

struct World {
  std::filesystem::path dir = temp_dir();
  boost::asio::io_context io;
  Store store{(dir / "executor.db").string()};
  Vault vault{dir.string()};
  Settings settings{store};
  AccountOwners owners{store, vault, settings};
  AccountParts parts{store, owners, io.get_executor(), std::string()};
  Recorder rec{settings, dir.string(), &owners.rows};
  ~World() { std::filesystem::remove_all(dir); }
};

// A broker's order-book reply of about 6,000 characters.
Response book_reply() {
  Json rows = Json::array();
  for (int i = 0; rows.dump().size() < 5900; ++i)
    rows.push_back(object_of("order_id", "2412190000" + std::to_string(i), "status", "COMPLETE", "tradingsymbol",
                             "NIFTY24DEC24000CE", "quantity", 75, "price", 101.5, "tag", "zx1"));
  return Response{200, object_of("status", "success", "data", rows), ""};
}

void BM_OnClosed(benchmark::State& state) {
  World w;
  w.rec.on();
  for (auto _ : state) benchmark::DoNotOptimize(w.rec.on());
}
BENCHMARK(BM_OnClosed);

void BM_RestCapture(benchmark::State& state) {
  World w;
  w.rec.set(1);
  const Request req{"GET", "https://api.kite.trade/orders"};
  const Response resp = book_reply();
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (w.rec.on()) w.rec.rest("A1", req, resp, 12.5, false, "");
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["p50_us"] = bench::quantile(us, 0.50);
  state.counters["p99_us"] = bench::quantile(us, 0.99);
}
BENCHMARK(BM_RestCapture)->Iterations(5000);

}  // namespace
