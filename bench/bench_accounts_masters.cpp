// A broker-size symbol master (150,000 rows) from the day's cache file into
// the token index: load_master reading the file, then the first reverse
// lookup building the index. Reports the time and the peak memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "executor/accounts/accounts.h"
#include "executor/brokers/registry.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"

namespace {

namespace fs = std::filesystem;
using namespace executor;

constexpr int ROWS = 150000;
constexpr const char* BROKER = "benchbroker";

class BenchDriver : public brokers::BrokerDriver {
 public:
  BenchDriver() {
    name = BROKER;
    label = "Bench";
  }
};

template <typename T>
T run(boost::asio::io_context& io, awaitable<T> op) {
  auto fut = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.restart();
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    if (io.run_one() == 0) io.restart();
  return fut.get();
}

// Stock futures and options, shaped like a broker's rows.
void write_day_file(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  gzFile gz = gzopen(path.c_str(), "wb");
  if (!gz) throw std::runtime_error("cannot write " + path);
  std::string buf = "[";
  for (int i = 0; i < ROWS; ++i) {
    // 100 underlyings of 1,500 contracts: 6 futures, then calls and puts
    // on 3 expiries over a strike ladder.
    std::string under = "STOCK" + std::to_string(100 + i / 1500);
    int j = i % 1500, k = j - 6;
    bool fut = j < 6;
    const char* type = fut ? "FUT" : k % 2 ? "PE" : "CE";
    std::string expiry = "2025-0" + std::to_string(1 + (fut ? j : k % 6 / 2)) + "-27";
    std::string strike = fut ? "" : std::to_string(10000 + k / 6 * 50);
    std::string token = std::to_string(35000 + i);
    Json row = {{"inst_key", "NFO|" + under + "|" + type + "|" + expiry + "|" + strike},
                {"broker_symbol", under + expiry.substr(2, 2) + expiry.substr(5, 2) + strike + type},
                {"broker_token", token},
                {"exch_token", token},
                {"lot_size", 75},
                {"tick", "0.05"},
                {"freeze_qty", 1800}};
    if (i) buf += ", ";
    buf += dumps(row);
    if (buf.size() > (1 << 16)) {
      gzwrite(gz, buf.data(), static_cast<unsigned>(buf.size()));
      buf.clear();
    }
  }
  buf += "]";
  gzwrite(gz, buf.data(), static_cast<unsigned>(buf.size()));
  gzclose(gz);
}

long max_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Page faults of the whole process so far (first touches of new memory).
long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

long rss_kb() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void BM_MasterFromDayFile(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / ("bench-accounts-masters-" + std::to_string(getpid()));
  fs::create_directories(dir);
  setenv("EXECUTOR_DATA", dir.c_str(), 1);
  brokers::install_driver(BROKER, std::make_unique<BenchDriver>());
  boost::asio::io_context io;
  long baseline_peak = 0, kept = 0;
  double load_ms = 0, index_ms = 0;
  long faults = 0;
  {
    Store store((dir / "executor.db").string());
    Vault vault(dir.string());
    Settings settings(store);
    AccountOwners owners(store, vault, settings);
    // Fresh parts for every load, so that the previous master and its index
    // are freed before the next load starts.
    std::optional<AccountParts> parts;
    owners.wall.set([] { return DateTime::from_local(2025, 1, 31, 10).timestamp(); });
    auto fresh = [&] {
      parts.reset();
      parts.emplace(store, owners, io.get_executor());
    };
    fresh();
    std::string path = parts->masters.path(BROKER, owners.wall.today());
    write_day_file(path);
    const long before = rss_kb();
    baseline_peak = max_rss_kb();

    for (auto _ : state) {
      state.PauseTiming();
      fresh();
      state.ResumeTiming();
      long faults_before = minor_faults();
      auto t0 = std::chrono::steady_clock::now();
      std::size_t n = run(io, parts->masters.load(BROKER));
      auto t1 = std::chrono::steady_clock::now();
      Json hit = parts->masters.inst_for_token(BROKER, "35001", "NFO");
      auto t2 = std::chrono::steady_clock::now();
      load_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
      index_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
      faults += minor_faults() - faults_before;
      if (n != ROWS || hit.empty()) {
        state.SkipWithError(("the master did not load: " + std::to_string(n) + " rows").c_str());
        break;
      }
    }
    kept = rss_kb() - before;
    state.counters["file_mb"] = static_cast<double>(fs::file_size(path)) / (1 << 20);
  }
  state.counters["peak_rss_mb"] = static_cast<double>(max_rss_kb()) / 1024;
  state.counters["peak_growth_mb"] = static_cast<double>(max_rss_kb() - baseline_peak) / 1024;
  state.counters["kept_mb"] = static_cast<double>(kept) / 1024;
  state.counters["rows"] = ROWS;
  // Of the time per load: reading the file into a master, then the index.
  state.counters["file_ms"] = load_ms / static_cast<double>(state.iterations());
  state.counters["index_ms"] = index_ms / static_cast<double>(state.iterations());
  state.counters["page_faults"] = static_cast<double>(faults) / static_cast<double>(state.iterations());
  fs::remove_all(dir);
}
BENCHMARK(BM_MasterFromDayFile)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
