// The Alice Blue driver's big read: an NFO contract file of 100,000 rows
// (target under 350 ms).
#include <benchmark/benchmark.h>

#include <string>

#include "executor/brokers/registry.h"

namespace bench_aliceblue {

namespace brokers = executor::brokers;

// An NFO contract file with the broker's columns: options of three
// underlyings over nine expiries, a future every hundredth row.
std::string nfo_file(int rows) {
  std::string out =
      "Exch,Exchange Segment,Symbol,Token,Instrument Type,Option Type,Strike Price,Instrument Name,"
      "Formatted Ins Name,Trading Symbol,Expiry Date,Lot Size,Tick Size\n";
  const char* names[] = {"NIFTY", "BANKNIFTY", "FINNIFTY"};
  for (int i = 0; i < rows; ++i) {
    const std::string name = names[i % 3];
    const std::string expiry = "2025-0" + std::to_string(1 + i % 9) + "-" + std::to_string(10 + i % 18);
    const bool fut = i % 100 == 0;
    const std::string kind = fut ? "XX" : i % 2 ? "CE" : "PE";
    const std::string strike = fut ? "-1" : std::to_string(20000 + (i / 6) % 2000 * 50) + ".00";
    out += "NFO,nse_fo," + name + "," + std::to_string(40000 + i) + "," + (fut ? "FUTIDX" : "OPTIDX") + "," + kind +
           "," + strike + "," + name + "," + name + " " + expiry + " " + strike + " " + kind + "," + name + "25JAN" +
           (fut ? "FUT" : strike.substr(0, strike.size() - 3) + kind) + "," + expiry + "," +
           std::to_string(25 + i % 3 * 25) + ",0.05\n";
  }
  return out;
}

void BM_AliceBlueParseMaster(benchmark::State& state) {
  const brokers::BrokerDriver& ab = brokers::get("aliceblue");
  const std::string file = nfo_file(static_cast<int>(state.range(0)));
  std::size_t rows = 0;
  for (auto _ : state) rows = ab.parse_master("", file).size();
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_AliceBlueParseMaster)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace bench_aliceblue
