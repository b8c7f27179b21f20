// Committed single-row inserts into `orders`: each one is on disk (WAL,
// synchronous FULL) when it returns, as the order journal needs.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "executor/store/store.h"
#include "executor/store/sql/sql.h"

namespace {

namespace fs = std::filesystem;

// The random number keeps runs from sharing a database, where the same order_ref values would come
// up again.
fs::path scratch_dir() {
  fs::path dir = fs::temp_directory_path() / ("zexec-bench-store-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  return dir;
}

void BM_OrderInsertCommitted(benchmark::State& state) {
  fs::path dir = scratch_dir();
  {
    // The inner block closes the store before its directory is removed.
    executor::Store store((dir / "executor.db").string());
    int64_t n = 0;
    for (auto _ : state) {
      // No transaction is opened around the insert, so each row commits by itself. n makes each
      // order_ref different (ORD0, ORD1) and is also the row count for the rate below.
      store.sql().x(
          "INSERT INTO orders(order_ref,alert_id,strategy,account_ref,inst_key,side,qty,price,product,purpose,"
          "status,created_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)",
          {"ORD" + std::to_string(n++), "AL1", "S1", "A1", "NFO:NIFTY26JAN24000CE", "buy", 75, "101.5", "NRML", "open",
           "new", "2026-01-05T09:15:00.000+05:30"});
    }
    state.counters["inserts_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  }
  fs::remove_all(dir);
}
// Wall-clock time also counts the waits for the disk, which CPU time would leave out.
BENCHMARK(BM_OrderInsertCommitted)->UseRealTime()->MinTime(2.0);

}  // namespace
