// The INDstocks driver's two hot reads: the derivatives master (150,000 rows
// in INDstocks' columns; target under 400 ms) and an order book of 2,000
// rows (target under 5 ms).
#include <benchmark/benchmark.h>

#include <string>

#include "executor/brokers/registry.h"
#include "executor/core/json.h"

namespace bench_indstocks {

using executor::Json;
namespace brokers = executor::brokers;

// A derivatives master in INDstocks' column layout: index and stock options
// of both exchanges with a future now and then, expiries and strikes
// repeating as a real master's do.
std::string fno_master(int rows) {
  // Both row layouts below must fill these 17 columns; the future's leaves strike and option type
  // empty but keeps their commas.
  std::string out =
      "EXCH,SEGMENT,SECURITY_ID,INSTRUMENT_NAME,EXPIRY_CODE,TRADING_SYMBOL,LOT_UNITS,CUSTOM_SYMBOL,EXPIRY_DATE,"
      "STRIKE_PRICE,OPTION_TYPE,TICK_SIZE,EXPIRY_FLAG,SEM_EXCH_INSTRUMENT_TYPE,SERIES,SYMBOL_NAME,FREEZE_QTY\n";
  const char* names[] = {"NIFTY", "BANKNIFTY", "SENSEX", "RELIANCE"};
  for (int i = 0; i < rows; ++i) {
    const std::string id = std::to_string(30000 + i);
    const std::string name = names[i % 4];
    const std::string exch = name == "SENSEX" ? "BSE" : "NSE";
    const std::string kind = name == "RELIANCE" ? "STK" : "IDX";
    const std::string expiry = std::to_string(10 + i % 18) + "-" + (i % 2 ? "Jan" : "Feb") + "-2025";
    // Futures fall on rows 7, 57, 107 and so on, 3,000 of them in 150,000 rows. Those row numbers
    // leave 3 or 1 when divided by 4, so the futures alternate between RELIANCE and BANKNIFTY.
    if (i % 50 == 7) {
      out += exch + ",D," + id + ",FUT" + kind + ",1," + name + "-Jan2025-FUT,75," + name + " FUT," + expiry +
             ",,,5,M,FUT,NA," + name + ",1800\n";
      continue;
    }
    // Eight neighbouring rows share a strike, two for each name. Row 8 moves on to 20050, and row
    // 16,000 is back at 20000.
    const std::string strike = std::to_string(20000 + (i / 8) % 2000 * 50);
    const char* type = i % 2 ? "CE" : "PE";
    // Row 9 gives NSE,D,30009,OPTIDX,1,BANKNIFTY-Jan2025-20050-CE, then the lot of 75. The strike
    // stands bare in the two symbol texts and takes .00 only in its own column.
    out += exch + ",D," + id + ",OPT" + kind + ",1," + name + "-Jan2025-" + strike + "-" + type + ",75," + name + " " +
           strike + " " + type + "," + expiry + "," + strike + ".00," + type + ",5,M,OP,NA," + name + ",1800\n";
  }
  return out;
}

void BM_IndStocksParseMaster(benchmark::State& state) {
  const brokers::BrokerDriver& d = brokers::get("indstocks");
  // The text is made once, outside the timed loop, and each pass parses the same string.
  const std::string csv = fno_master(static_cast<int>(state.range(0)));
  std::size_t rows = 0;
  for (auto _ : state) rows = d.parse_master("https://api.indstocks.com/market/instruments?source=fno", csv).size();
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_IndStocksParseMaster)->Arg(150000)->Unit(benchmark::kMillisecond);

void BM_IndStocksParseOrderBook(benchmark::State& state) {
  const brokers::BrokerDriver& d = brokers::get("indstocks");
  Json rows = Json::array();
  for (int i = 0; i < state.range(0); ++i) {
    // The sum is done in 64 bits, as these 15-digit ids do not fit in 32.
    const std::string id = std::to_string(250130000000000LL + i);
    // Every third row, from row 0 on, is REJECTED with nothing traded; the rest are SUCCESS with
    // all 75 traded. A book of 2,000 thus holds 667 rejected orders. Prices come both as a number
    // and as a text.
    rows.push_back({{"id", id}, {"status", i % 3 ? "SUCCESS" : "REJECTED"}, {"requested_qty", 75},
                    {"traded_qty", i % 3 ? 75 : 0}, {"traded_price", 101.25}, {"requested_price", "101.50"},
                    {"txn_type", i % 2 ? "BUY" : "SELL"}, {"remarks", "ent" + std::to_string(i)},
                    {"trading_symbol", "NIFTY-Jan2025-24500-CE"}, {"name", "NIFTY"}, {"security_id", 35001 + i},
                    {"exchange", "NSE"}, {"segment", "DERIVATIVE"}, {"product", "MARGIN"}, {"order_type", "LIMIT"},
                    {"status_message", "RMS: margin exceeds"}, {"extra_info", ""}, {"created_at", 1738207800000LL}});
  }
  const executor::Response resp{200, Json{{"status", "success"}, {"data", rows}}, "", {}};
  // The parsed book is handed to DoNotOptimize so that the call cannot be optimised away.
  for (auto _ : state) benchmark::DoNotOptimize(d.parse_order_book(resp));
}
BENCHMARK(BM_IndStocksParseOrderBook)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace bench_indstocks
