// The m.Stock and Nuvama drivers' big reads: m.Stock's one JSON symbol
// master, 200,000 rows and about 40 MB (target under 600 ms and under 120 MB
// at its peak above the file itself), and a Nuvama order book of 2,000 rows
// (target under 5 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "bench/brokers/peak_memory.h"
#include "executor/brokers/registry.h"
#include "executor/core/json.h"

namespace bench_mstock_nuvama {

using executor::Json;
namespace brokers = executor::brokers;

// A master in the broker's layout, wrapped in its envelope: nine rows in ten
// are NFO options and futures of three indexes, the rest NSE equities, each
// row with the columns the file carries beside the ones read.
std::string master(int rows) {
  std::string out = R"({"status":true,"message":"SUCCESS","data":[)";
  const char* names[] = {"NIFTY", "BANKNIFTY", "FINNIFTY"};
  const char* months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP"};
  for (int i = 0; i < rows; ++i) {
    if (i) out += ",\n";
    const std::string common = R"("isin":"","freeze_qty":"1800",)";
    if (i % 10 == 9) {
      out += "{" + common + R"("token":")" + std::to_string(1000 + i) + R"(","symbol":"EQ)" + std::to_string(i) +
             R"(","name":"EQ)" + std::to_string(i) +
             R"(-EQ","expiry":"","strike":"","lotsize":"1","instrumenttype":"EQ","exch_seg":"NSE","tick_size":"0.05"})";
      continue;
    }
    const std::string name = names[i % 3];
    const std::string day = std::to_string(10 + i % 18);
    const bool fut = i % 100 == 0;
    const std::string strike = std::to_string(20000 + (i / 6) % 2000 * 50);
    out += "{" + common + R"("token":")" + std::to_string(40000 + i) + R"(","symbol":")" + name + R"(","name":")" +
           name + "25" + months[i % 9] + (fut ? "FUT" : strike + (i % 2 ? "CE" : "PE")) + R"(","expiry":")" + day +
           months[i % 9] + R"(2025","strike":")" + (fut ? "" : strike + ".000000") + R"(","lotsize":")" +
           std::to_string(25 + i % 3 * 25) + R"(","instrumenttype":")" + (fut ? "FUTIDX" : "OPTIDX") +
           R"(","exch_seg":"NFO","tick_size":"0.05"})";
  }
  return out + "]}";
}

void BM_MStockParseMaster(benchmark::State& state) {
  const brokers::BrokerDriver& ms = brokers::get("mstock");
  const std::string file = master(static_cast<int>(state.range(0)));
  std::size_t rows = 0;
  double peak_mb = 0;
  for (auto _ : state) {
    const bench_memory::PeakMemory peak;
    rows = ms.parse_master("", file).size();
    peak_mb = std::max(peak_mb, peak.mb_above_start());
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["file_mb"] = static_cast<double>(file.size()) / (1024.0 * 1024.0);
  state.counters["peak_mb_above_input"] = peak_mb;
}
BENCHMARK(BM_MStockParseMaster)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(3);

// A full Nuvama order book: every row with the members the broker sends.
executor::Response nuvama_book(int rows) {
  Json ord = Json::array();
  for (int i = 0; i < rows; ++i)
    ord.push_back({{"ordID", std::to_string(241226000000 + i)}, {"exc", "NFO"}, {"sym", "NIFTY"},
                   {"trdSym", "NIFTY24DEC" + std::to_string(24000 + i % 40 * 50) + (i % 2 ? "CE" : "PE")},
                   {"sts", i % 3 ? "complete" : "open"}, {"ntQty", "75"}, {"flQty", i % 3 ? "75" : "0"},
                   {"avgPrc", "101.25"}, {"prc", "101.5"}, {"trsTyp", i % 2 ? "BUY" : "SELL"},
                   {"rmk", "API/ent" + std::to_string(i)}, {"rjRsn", ""}, {"prdCode", "NRML"}, {"ordTyp", "LIMIT"},
                   {"ordTim", "26/12/2024 09:15:00"}, {"exchOrdID", std::to_string(1100000000000000LL + i)}});
  Json body = {{"appID", "a1"}, {"config", Json::object()}, {"data", {{"ord", std::move(ord)}}}};
  std::string text = body.dump();
  return executor::Response{200, std::move(body), std::move(text), {}};
}

void BM_NuvamaParseOrderBook(benchmark::State& state) {
  const brokers::BrokerDriver& nv = brokers::get("nuvama");
  const executor::Response resp = nuvama_book(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nv.parse_order_book(resp));
}
BENCHMARK(BM_NuvamaParseOrderBook)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace bench_mstock_nuvama
