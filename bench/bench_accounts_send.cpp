// What Gateway::send adds to a paper call: the order gate (set), the paper
// routing with its account check, the coroutine frame and the copies of the
// request. The exchange's own work is measured alone beside it; the
// overhead is the difference of the medians. Capture is off.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "executor/accounts/accounts.h"
#include "executor/brokers/paper/paper_exchange.h"
#include "executor/store/store.h"
#include "executor/core/util.h"
#include "executor/store/settings.h"
#include "executor/store/vault.h"
#include "executor/store/sql/sql.h"

namespace {

using namespace executor;

std::filesystem::path temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "bench_accounts_send.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// A read, or an order call the exchange answers without growing its book.
Request paper_request(bool ordering) {
  Request r{ordering ? "POST" : "GET", ordering ? "paper://cancel/P000" : "paper://margin",
            {{"X-Paper-Account", "P"}}};
  return r;
}

struct World {
  std::filesystem::path dir = temp_dir();
  boost::asio::io_context io;
  Store store{(dir / "executor.db").string()};
  Vault vault{dir.string()};
  Settings settings{store};
  AccountOwners owners{store, vault, settings};
  AccountParts parts{store, owners, io.get_executor()};

  World() {
    store.sql().upsert("accounts",
                       Json{{"account_ref", "P"},
                            {"broker", "paper"},
                            {"label", "Paper 1"},
                            {"mode", "paper"},
                            {"enabled", 1},
                            {"created_at", iso()}},
                       "account_ref");
    parts.gateway.set_order_gate([] { return std::string(); });
  }
  ~World() {
    parts.client.close();
    std::filesystem::remove_all(dir);
  }
};

awaitable<void> send_loop(Gateway& gateway, bool ordering, benchmark::State& state) {
  const Request req = paper_request(ordering);
  const std::string ref = "P";
  for (auto _ : state) {
    auto op = gateway.send(ref, req, ordering);
    Response r = co_await std::move(op);
    benchmark::DoNotOptimize(r);
  }
}

void BM_SendPaper(benchmark::State& state) {
  World w;
  boost::asio::co_spawn(w.io, send_loop(w.parts.gateway, state.range(0) != 0, state), boost::asio::detached);
  w.io.run();
}

void BM_ExchangeAlone(benchmark::State& state) {
  const Request req = paper_request(state.range(0) != 0);
  for (auto _ : state) {
    Response r = brokers::EXCHANGE.handle(req);
    benchmark::DoNotOptimize(r);
  }
}

// Arg: 0 read, 1 order call.
BENCHMARK(BM_SendPaper)->ArgName("order")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_ExchangeAlone)->ArgName("order")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
