// The 5paisa driver's two big reads: the day's four scrip masters (200,000
// lines in all, target under 600 ms) and a full order book (2,000 rows,
// target under 5 ms).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "executor/brokers/registry.h"
#include "executor/core/json.h"

namespace bench_fivepaisa {

using executor::Json;
namespace brokers = executor::brokers;

// Seventeen columns, shared by both generators below. Their rows leave unused columns empty but
// keep the commas, the last one included.
const char* HEADER =
    "Exch,ExchType,ScripCode,Name,Expiry,ScripType,StrikeRate,FullName,TickSize,LotSize,QtyLimit,Multiplier,"
    "SymbolRoot,BOCOAllowed,ISIN,ScripData,Series\n";

// A derivatives master: options of three underlyings over eight expiries, a
// future every hundredth line.
std::string derivatives(const char* exch, int rows, int first_code) {
  // Codes count up from first_code, so the caller keeps the files' ranges apart.
  std::string out = HEADER;
  const char* roots[] = {"NIFTY", "BANKNIFTY", "SENSEX"};
  for (int i = 0; i < rows; ++i) {
    const std::string root = roots[i % 3];
    const std::string day = std::to_string(10 + i % 8);
    const std::string expiry = "2025-01-" + day + " 14:30:00";
    const bool fut = i % 100 == 0;
    const std::string type = fut ? "XX" : i % 2 ? "CE" : "PE";
    // The strike moves up by 50 after each 16 lines, twice through the eight expiry days, and
    // starts over after 32,000 lines.
    const std::string strike = fut ? "0" : std::to_string(20000 + (i / 16) % 2000 * 50) + ".00";
    const std::string name = root + " " + day + " Jan 2025" + (fut ? "" : " " + type + " " + strike);
    out += std::string(exch) + ",D," + std::to_string(first_code + i) + "," + name + "," + expiry + "," + type + "," +
           strike + "," + name + ",0.05,75,1800,1," + root + ",N,," + name + "_202501" + day + ",\n";
  }
  return out;
}

// A cash master: no expiry, strike 0 and type XX on each line.
std::string cash(const char* exch, int rows, int first_code) {
  std::string out = HEADER;
  for (int i = 0; i < rows; ++i) {
    const std::string name = "STOCK" + std::to_string(i);
    // The number at the end of the ISIN stays between 1000 and 9999, which keeps the whole at
    // twelve characters; it repeats after 9,000 lines. Each tenth line, from the first on, is in
    // series BE and the rest in EQ.
    out += std::string(exch) + ",C," + std::to_string(first_code + i) + "," + name + ",,XX,0," + name +
           " LTD,0.05,1,,1," + name + ",N,INE000A0" + std::to_string(1000 + i % 9000) + "," + name + "_EQ," +
           (i % 10 ? "EQ" : "BE") + "\n";
  }
  return out;
}

// An order book where each fourth order is pending and the others are fully executed. Traded and
// pending quantity add up to Qty on each row, so the two conditions must change together.
executor::Response order_book(int rows) {
  Json detail = Json::array();
  for (int i = 0; i < rows; ++i)
    detail.push_back({{"AHProcess", "N"},
                      {"AtMarket", "N"},
                      {"AveragePrice", i % 4 ? 123.4 : 0},
                      {"BrokerOrderId", 305000000 + i},
                      {"BrokerOrderTime", "/Date(1738208100000+0530)/"},
                      {"BuySell", i % 2 ? "B" : "S"},
                      {"DelvIntra", "D"},
                      {"Exch", "N"},
                      {"ExchOrderID", std::to_string(1100000000000000 + i)},
                      {"ExchType", "D"},
                      {"OrderStatus", i % 4 ? "Fully Executed" : "Pending"},
                      {"PendingQty", i % 4 ? 0 : 75},
                      {"Qty", 75},
                      {"Rate", 123.45},
                      {"Reason", ""},
                      {"RemoteOrderID", "ent" + std::to_string(i)},
                      {"RequestType", "P"},
                      {"ScripCode", 43120},
                      {"ScripName", "NIFTY 30 Jan 2025 CE 23500.00"},
                      {"TradedQty", i % 4 ? 75 : 0},
                      {"WithSL", "N"}});
  // The reply states its status twice, as the number 0 in the body and as the text 0 in the head.
  return executor::Response{
      200, Json{{"body", {{"Message", "Success"}, {"OrderBookDetail", std::move(detail)}, {"Status", 0}}},
                {"head", {{"responseCode", "5POrdBkV3"}, {"status", "0"}, {"statusDescription", "Success"}}}},
      "", {}};
}

// Times one full day's load: all four files parsed one after the other in each pass.
void BM_FivePaisaParseMasters(benchmark::State& state) {
  const brokers::BrokerDriver& fp = brokers::get("fivepaisa");
  const std::vector<std::string> urls = fp.master_urls();
  // Each file is parsed with the URL at the same index, so this order has to match that of
  // master_urls: derivatives of N and B, then cash of N and B. The line counts add up to 200,000
  // and the code ranges do not overlap.
  const std::vector<std::string> files = {derivatives("N", 120000, 35000), derivatives("B", 40000, 1100000),
                                          cash("N", 25000, 1), cash("B", 15000, 500000)};
  std::size_t rows = 0;
  for (auto _ : state) {
    // Reset in each pass, so the counter reports the rows of one load and not the sum over all
    // passes.
    rows = 0;
    for (std::size_t i = 0; i < files.size(); ++i) rows += fp.parse_master(urls[i], files[i]).size();
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_FivePaisaParseMasters)->Unit(benchmark::kMillisecond);

void BM_FivePaisaParseOrderBook(benchmark::State& state) {
  const brokers::BrokerDriver& fp = brokers::get("fivepaisa");
  const executor::Response resp = order_book(static_cast<int>(state.range(0)));
  // Handing the result to DoNotOptimize keeps the compiler from dropping a parse whose rows nobody
  // reads.
  for (auto _ : state) benchmark::DoNotOptimize(fp.parse_order_book(resp));
}
BENCHMARK(BM_FivePaisaParseOrderBook)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace bench_fivepaisa
