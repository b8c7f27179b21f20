// The IIFL Capital driver's big reads: both contract files of 60,000 rows
// each (target under 400 ms) and a positions reply of 1,000 rows (under 5 ms).
#include <benchmark/benchmark.h>

#include <string>

#include "executor/brokers/registry.h"
#include "executor/core/json.h"

namespace bench_iifl {

namespace brokers = executor::brokers;
using executor::Json;

// A contract file with the broker's columns: options of three underlyings
// over nine expiries, a future every hundredth row.
std::string contract_file(const std::string& segment, int rows) {
  // The ten columns here must stay in step with the ten fields joined for each row in the loop.
  std::string out =
      "Exchange,Instrument ID,Trading Symbol,Underlying Instrument Symbol,Option Type,Expiry,Strike Price,"
      "Lot Size,Tick Size,Instrument Name\n";
  const char* names[] = {"NIFTY", "BANKNIFTY", "FINNIFTY"};
  for (int i = 0; i < rows; ++i) {
    const std::string name = names[i % 3];
    // 18 is even, so the day also settles the month: odd rows fall on odd days in March, even rows
    // on even days in April. That makes 18 distinct expiries, nine a month, and days from 10 to 27
    // never need a leading zero.
    const std::string expiry = std::to_string(10 + i % 18) + "-" + (i % 2 ? "Mar" : "Apr") + "-2025 14:30";
    const bool fut = i % 100 == 0;
    const std::string kind = fut ? "XX" : i % 2 ? "CE" : "PE";
    // A future carries -1 for its strike. Options move up 50 every six rows, so row 7 gets
    // 20050.00, and start again at 20000.00 after 12,000 rows.
    const std::string strike = fut ? "-1" : std::to_string(20000 + (i / 6) % 2000 * 50) + ".00";
    // Row 7 of NSEFO starts NSEFO,40007,BANKNIFTY25MAR20050.00CE,BANKNIFTY,CE and has a lot size
    // of 50.
    out += segment + "," + std::to_string(40000 + i) + "," + name + "25MAR" + (fut ? "FUT" : strike + kind) + "," +
           name + "," + kind + "," + expiry + "," + strike + "," + std::to_string(25 + i % 3 * 25) + ",0.05," + name +
           " " + expiry + "\n";
  }
  return out;
}

void BM_IiflParseMaster(benchmark::State& state) {
  const brokers::BrokerDriver& d = brokers::get("iifl");
  const std::string nse = contract_file("NSEFO", static_cast<int>(state.range(0)));
  const std::string bse = contract_file("BSEFO", static_cast<int>(state.range(0)));
  std::size_t rows = 0;
  // One timed pass reads both files, so its time and the rows counter cover the two together. The
  // files repeat the same instrument ids and differ in the segment.
  for (auto _ : state) rows = d.parse_master("", nse).size() + d.parse_master("", bse).size();
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_IiflParseMaster)->Arg(60000)->Unit(benchmark::kMillisecond);

void BM_IiflParsePositions(benchmark::State& state) {
  const brokers::BrokerDriver& d = brokers::get("iifl");
  Json rows = Json::array();
  // The overnight quantity cycles through -50, -25, 0, 25 and 50, so short, flat and long
  // positions all occur. The day values are totals, not prices: 5062.50 over 50 bought is 101.25
  // each.
  for (int i = 0; i < state.range(0); ++i)
    rows.push_back({{"exchange", i % 2 ? "NSEFO" : "BSEFO"}, {"instrumentId", std::to_string(35000 + i)},
                    {"tradingSymbol", "NIFTY25MAR" + std::to_string(20000 + i) + "CE"}, {"product", "NORMAL"},
                    {"overnightQuantity", std::to_string(i % 5 * 25 - 50)}, {"overnightPrice", "101.35"},
                    {"buyQuantity", "75"}, {"sellQuantity", "25"}, {"dayBuyQuantity", "50"},
                    {"daySellQuantity", "25"}, {"dayBuyValue", "5062.50"}, {"daySellValue", "2540.25"}});
  const executor::Response resp{200, Json{{"status", "Ok"}, {"message", "Success"}, {"result", rows}}, "", {}};
  std::size_t out = 0;
  for (auto _ : state) out = d.parse_positions(resp).size();
  state.counters["rows"] = static_cast<double>(out);
}
BENCHMARK(BM_IiflParsePositions)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace bench_iifl
