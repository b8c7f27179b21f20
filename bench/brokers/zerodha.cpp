// The Zerodha driver's two big reads: the NFO instrument dump (about 120,000
// rows a day, target under 400 ms) and a full order book (2,000 rows, target
// under 5 ms).
#include <benchmark/benchmark.h>

#include <string>

#include "executor/brokers/registry.h"
#include "executor/core/json.h"

namespace bench_zerodha {

using executor::Json;
namespace brokers = executor::brokers;

// An NFO dump with Kite's columns: options of three underlyings over weekly
// and monthly expiries, a future every hundredth row.
std::string nfo_dump(int rows) {
  std::string out =
      "instrument_token,exchange_token,tradingsymbol,name,last_price,expiry,strike,tick_size,lot_size,"
      "instrument_type,segment,exchange\n";
  const char* names[] = {"NIFTY", "BANKNIFTY", "FINNIFTY"};
  for (int i = 0; i < rows; ++i) {
    const std::string name = names[i % 3];
    const std::string expiry = "2025-0" + std::to_string(1 + i % 9) + "-" + std::to_string(10 + i % 18);
    const bool fut = i % 100 == 0;
    const std::string type = fut ? "FUT" : i % 2 ? "CE" : "PE";
    const std::string strike = fut ? "0.0" : std::to_string(20000 + (i / 6) % 2000 * 50) + ".0";
    out += std::to_string(10000000 + i) + "," + std::to_string(40000 + i) + "," + name + "25JAN" +
           (fut ? "" : strike.substr(0, strike.size() - 2)) + type + ",\"" + name + "\",0.0," + expiry + "," + strike +
           ",0.05," + std::to_string(25 + i % 3 * 25) + "," + type + ",NFO-OPT,NFO\n";
  }
  return out;
}

executor::Response order_book(int rows) {
  Json data = Json::array();
  for (int i = 0; i < rows; ++i)
    data.push_back({{"placed_by", "AB1234"},
                    {"order_id", std::to_string(250130000000000 + i)},
                    {"exchange_order_id", std::to_string(1100000000000000 + i)},
                    {"status", i % 4 ? "COMPLETE" : "OPEN"},
                    {"status_message", nullptr},
                    {"order_timestamp", "2025-01-30 09:15:00"},
                    {"variety", "regular"},
                    {"exchange", "NFO"},
                    {"tradingsymbol", "NIFTY25JAN23500CE"},
                    {"instrument_token", 12345678},
                    {"order_type", "LIMIT"},
                    {"transaction_type", i % 2 ? "BUY" : "SELL"},
                    {"validity", "DAY"},
                    {"product", "NRML"},
                    {"quantity", 75},
                    {"price", 123.45},
                    {"average_price", i % 4 ? 123.4 : 0},
                    {"filled_quantity", i % 4 ? 75 : 0},
                    {"tag", "ent" + std::to_string(i)}});
  return executor::Response{200, Json{{"status", "success"}, {"data", std::move(data)}}, "", {}};
}

void BM_ParseMasterNfo(benchmark::State& state) {
  const brokers::BrokerDriver& z = brokers::get("zerodha");
  const std::string dump = nfo_dump(static_cast<int>(state.range(0)));
  std::size_t rows = 0;
  for (auto _ : state) rows = z.parse_master("https://api.kite.trade/instruments/NFO", dump).size();
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ParseMasterNfo)->Arg(120000)->Unit(benchmark::kMillisecond);

void BM_ParseOrderBook(benchmark::State& state) {
  const brokers::BrokerDriver& z = brokers::get("zerodha");
  const executor::Response resp = order_book(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(z.parse_order_book(resp));
}
BENCHMARK(BM_ParseOrderBook)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace bench_zerodha
