// The Choice driver's two big reads: the daily scrip master (150,000 rows,
// target under 450 ms) and a full order book (2,000 rows, target under 5 ms).
#include <benchmark/benchmark.h>

#include <string>

#include "executor/brokers/registry.h"
#include "executor/core/json.h"

namespace bench_choice {

using executor::Json;
namespace brokers = executor::brokers;

// A scrip master with Choice's columns: options of three underlyings over
// several expiries in paise, a future every hundredth row, cash rows every
// fiftieth.
std::string scrip_master(int rows) {
  // Each row fills the header's 13 columns, with empty ones kept as bare commas, so a column added
  // here must be added to both row layouts below.
  std::string out =
      "Segment,Token,Symbol,SecDesc,SecName,Instrument,OptionType,StrikePrice,Expiry,Series,PriceTick,PriceDivisor,"
      "MarketLot\n";
  const char* names[] = {"NIFTY", "BANKNIFTY", "FINNIFTY"};
  const char* months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP"};
  for (int i = 0; i < rows; ++i) {
    const std::string name = names[i % 3];
    const std::string token = std::to_string(40000 + i);
    // Cash rows take the multiples of 50 and leave the derivative columns empty. At 150,000 rows
    // that makes 3,000 of them.
    if (i % 50 == 0) {
      out += "1," + token + "," + name + "," + name + " EQ,,,,,,EQ,5,100,1\n";
      continue;
    }
    // Days run from 10 to 27, so they keep two digits and exist in February as well.
    const std::string expiry = std::to_string(10 + i % 18) + months[i % 9] + "2025";
    // Remainder 1 and not 0, because the cash branch has already taken each multiple of 100.
    const bool fut = i % 100 == 1;
    // Rupees times 100. Row 8 gives 8 / 6 = 1, so 20050 rupees, written as 2005000. The highest
    // strike, 119950 rupees, still fits an int once multiplied.
    const std::string strike = fut ? "0" : std::to_string((20000 + (i / 6) % 2000 * 50) * 100);
    const std::string type = fut ? "" : i % 2 ? "CE" : "PE";
    out += "2," + token + "," + name + "," + name + " " + expiry + (fut ? " FUT" : " " + strike + " " + type) + ",," +
           (fut ? "FUTIDX" : "OPTIDX") + "," + type + "," + strike + "," + expiry + ",,5,100," +
           std::to_string(25 + i % 3 * 25) + "\n";
  }
  return out;
}

// An order book in which each fourth order, starting with the first, is pending with nothing
// traded and no average price, while the others are filled in full. Prices are in paise, like the
// strikes above.
executor::Response order_book(int rows) {
  Json orders = Json::array();
  for (int i = 0; i < rows; ++i)
    orders.push_back({{"ClientOrderNo", std::to_string(250130000000 + i)},
                      {"ExchangeOrderNo", std::to_string(1100000000000000 + i)},
                      {"OrderStatus", i % 4 ? "EXECUTED" : "PENDING"},
                      {"ErrorString", ""},
                      {"SegmentId", 2},
                      {"Token", 45678 + i % 100},
                      {"Symbol", "NIFTY25JAN23500CE"},
                      {"OrderType", "RL_LIMIT"},
                      {"BS", i % 2 ? 1 : 2},
                      {"ProductType", "D"},
                      {"Qty", 75},
                      {"TradedQty", i % 4 ? 75 : 0},
                      {"Price", 12345},
                      {"AvgPrice", i % 4 ? 12340 : 0},
                      {"Remarks", "ent" + std::to_string(i)}});
  // The array is moved into the reply, as it is not needed here again.
  return executor::Response{200, Json{{"Status", "Success"}, {"Response", {{"Orders", std::move(orders)}}}}, "", {}};
}

// The text is generated before the loop, so only parsing is timed, along with freeing the rows it
// returns.
void ParseMaster(benchmark::State& state) {
  const brokers::BrokerDriver& d = *brokers::DRIVERS.find("choice");
  const std::string content = scrip_master(150000);
  for (auto _ : state) benchmark::DoNotOptimize(d.parse_master("", content));
  // The label only prints the target beside the result; a slower run does not fail.
  state.SetLabel("target < 450 ms");
}
BENCHMARK(ParseMaster)->Name("choice/parse_master/150000")->Unit(benchmark::kMillisecond);

// Parses the same reply on each pass; it is const and built once, so passes do not differ in their
// input.
void ParseOrderBook(benchmark::State& state) {
  const brokers::BrokerDriver& d = *brokers::DRIVERS.find("choice");
  const executor::Response book = order_book(2000);
  for (auto _ : state) benchmark::DoNotOptimize(d.parse_order_book(book));
  state.SetLabel("target < 5 ms");
}
BENCHMARK(ParseOrderBook)->Name("choice/parse_order_book/2000")->Unit(benchmark::kMillisecond);

}  // namespace bench_choice
