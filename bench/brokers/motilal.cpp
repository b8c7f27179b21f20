// The Motilal Oswal driver's two big reads: the NSEFO master (100,000 rows,
// target under 400 ms) and a full order book (2,000 rows with the modify
// cache written for each, target under 5 ms).
#include <benchmark/benchmark.h>

#include <string>

#include "executor/brokers/motilal/motilal.h"
#include "executor/core/json.h"

namespace bench_motilal {

using executor::Json;
namespace brokers = executor::brokers;

// An NSEFO master with the broker's columns: index and stock options over
// several expiries (seconds after 1980 for most, date texts for some), a
// future every hundredth row, a row of another kind every fiftieth.
std::string nsefo_master(int rows) {
  std::string out =
      "ExchangeName,ScripCode,ScripShortName,InstrumentName,OptionType,StrikePrice,ExpiryDate,ScripName,MarketLot,"
      "TickSize,MaxQtyPerOrder\n";
  const char* names[] = {"NIFTY", "BANKNIFTY", "RELIANCE"};
  for (int i = 0; i < rows; ++i) {
    const std::string name = names[i % 3];
    const std::string token = std::to_string(35000 + i);
    const bool stock = i % 3 == 2;
    const std::string expiry =
        i % 7 ? std::to_string(1427500800LL + (i % 12) * 7 * 86400) : std::to_string(10 + i % 18) + "-Mar-2025";
    if (i % 50 == 0) {
      out += "NSEFO," + token + "," + name + ",OPTCUR,CE,100," + expiry + "," + name + " X,1,0.05,100\n";
      continue;
    }
    const bool fut = i % 100 == 1;
    const std::string strike = fut ? "0" : std::to_string(20000 + (i / 6) % 2000 * 50) + ".00";
    const std::string type = fut ? "" : i % 2 ? "CE" : "PE";
    const std::string kind = fut ? (stock ? "FUTSTK" : "FUTIDX") : (stock ? "OPTSTK" : "OPTIDX");
    out += "NSEFO," + token + "," + name + "," + kind + "," + type + "," + strike + "," + expiry + "," + name + " " +
           expiry + " " + type + " " + strike + "," + std::to_string(25 + i % 3 * 25) + ",0.05,1800\n";
  }
  return out;
}

executor::Response order_book(int rows) {
  Json orders = Json::array();
  for (int i = 0; i < rows; ++i)
    orders.push_back({{"uniqueorderid", "1500006T" + std::to_string(100000 + i)},
                      {"orderstatus", i % 4 ? "Traded" : "Confirm"},
                      {"orderqty", 150},
                      {"qtytradedtoday", i % 4 ? 150 : 0},
                      {"averageprice", i % 4 ? 101.25 : 0},
                      {"price", 101.5},
                      {"buyorsell", i % 2 ? "BUY" : "SELL"},
                      {"tag", "ent" + std::to_string(i)},
                      {"symbol", "NIFTY 27-Mar-2025 CE 22000"},
                      {"symboltoken", 35003 + i % 100},
                      {"error", ""},
                      {"lastmodifiedtime", "18-Dec-2026 10:15:02"},
                      {"recordinserttime", "18-Dec-2026 10:15:00"}});
  return executor::Response{
      200, Json{{"status", "SUCCESS"}, {"message", "SUCCESS"}, {"errorcode", ""}, {"data", std::move(orders)}}, "", {}};
}

void ParseMaster(benchmark::State& state) {
  const brokers::Motilal d;
  const std::string content = nsefo_master(100000);
  for (auto _ : state) benchmark::DoNotOptimize(d.parse_master("", content));
  state.SetLabel("target < 400 ms");
}
BENCHMARK(ParseMaster)->Name("motilal/parse_master/100000")->Unit(benchmark::kMillisecond);

void ParseOrderBook(benchmark::State& state) {
  const brokers::Motilal d;
  const executor::Response book = order_book(2000);
  for (auto _ : state) benchmark::DoNotOptimize(d.parse_order_book(book));
  state.SetLabel("target < 5 ms, cache writes included");
}
BENCHMARK(ParseOrderBook)->Name("motilal/parse_order_book/2000")->Unit(benchmark::kMillisecond);

}  // namespace bench_motilal
