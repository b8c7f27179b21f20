// The Dhan driver's two hot reads: the one scrip master over every segment
// (250,000 rows of which a third are kept; target under 600 ms) and a quote
// reply for 200 instruments (target under 2 ms).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "executor/brokers/registry.h"
#include "executor/core/json.h"

namespace bench_dhan {

using executor::Json;
using executor::brokers::MasterRow;
namespace brokers = executor::brokers;

// A master in Dhan's column layout. Every third row is an NFO or BFO option
// or future or an NSE equity; the others are commodity and currency rows
// the reader drops.
std::string master(int rows) {
  // The three row layouts below and the option and future lines all follow this column order, so a
  // change to it has to reach each of them.
  std::string out =
      "SEM_EXM_EXCH_ID,SEM_SEGMENT,SEM_SMST_SECURITY_ID,SEM_INSTRUMENT_NAME,SEM_EXPIRY_CODE,SEM_TRADING_SYMBOL,"
      "SEM_LOT_UNITS,SEM_CUSTOM_SYMBOL,SEM_EXPIRY_DATE,SEM_STRIKE_PRICE,SEM_OPTION_TYPE,SEM_TICK_SIZE,"
      "SEM_EXPIRY_FLAG,SEM_EXCH_INSTRUMENT_TYPE,SEM_SERIES,SM_SYMBOL_NAME\n";
  // The last name holds a hyphen itself, so trading symbols made from it have one hyphen more than
  // the others.
  const char* names[] = {"NIFTY", "BANKNIFTY", "SENSEX", "BAJAJ-AUTO"};
  for (int i = 0; i < rows; ++i) {
    const std::string id = std::to_string(30000 + i);
    const std::string name = names[i % 4];
    const std::string expiry = "2025-0" + std::to_string(1 + i % 9) + "-" + std::to_string(10 + i % 18) + " 14:30:00";
    // Rows with i % 3 of 1 or 2 are filler that differs only in id and expiry. They still have to
    // be read before they can be dropped, which is what this benchmark weighs.
    if (i % 3 == 1) {
      out += "MCX,M," + id + ",OPTFUT,0,CRUDEOIL-Jan2025-6000-CE,100.0,CRUDEOIL JAN 6000 CALL," + expiry +
             ",6000.00000,CE,10.0000,M,OP,NA,CRUDEOIL\n";
      continue;
    }
    if (i % 3 == 2) {
      out += "NSE,C," + id + ",OPTCUR,0,USDINR-Jan2025-83-CE,1000.0,USDINR JAN 83 CALL," + expiry +
             ",83.00000,CE,0.2500,M,OP,NA,USDINR\n";
      continue;
    }
    // Only multiples of 3 get this far. At 250,000 rows that is 83,334, the figure to expect in
    // the rows counter when just the filler is dropped.
    const std::string exch = name == "SENSEX" ? "BSE" : "NSE";
    // Of each 30 rows ten get here: one equity (i % 30 == 0), one future (i % 30 == 3, the only
    // multiple of 3 there that ends in 3) and eight options.
    if (i % 30 == 0) {
      out += "NSE,E," + id + ",EQUITY,0,STOCK" + id + ",1.0,STOCK " + id + ",,,XX,5.0000,NA,ES,EQ,STOCK\n";
    } else if (i % 10 == 3) {
      out += exch + ",D," + id + ",FUTIDX,0," + name + "-Jan2025-FUT,75.0," + name + " JAN FUT," + expiry +
             ",-0.01000,XX,10.0000,M,FUT,NA," + name + "\n";
    } else {
      // Row 6 is a SENSEX row on BSE: 6 / 6 = 1 gives strike 20050 and an even i gives a put, so
      // its symbol reads SENSEX-Jan2025-20050-PE.
      const std::string strike = std::to_string(20000 + (i / 6) % 2000 * 50);
      const char* type = i % 2 ? "CE" : "PE";
      out += exch + ",D," + id + ",OPTIDX,0," + name + "-Jan2025-" + strike + "-" + type + ",75.0," + name + " " +
             strike + " " + type + "," + expiry + "," + strike + ".00000," + type + ",5.0000,M,OP,NA," + name + "\n";
    }
  }
  return out;
}

void BM_DhanParseMaster(benchmark::State& state) {
  const brokers::BrokerDriver& d = brokers::get("dhan");
  const std::string csv = master(static_cast<int>(state.range(0)));
  std::size_t rows = 0;
  // The address is only handed over as text next to the content, which is already in memory.
  for (auto _ : state) rows = d.parse_master("https://images.dhan.co/api-data/api-scrip-master.csv", csv).size();
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_DhanParseMaster)->Arg(250000)->Unit(benchmark::kMillisecond);

// Builds the instrument rows and the reply from the same ids, so each row has its entry in the
// reply.
void BM_DhanParseQuote(benchmark::State& state) {
  const brokers::BrokerDriver& d = brokers::get("dhan");
  const int n = static_cast<int>(state.range(0));
  std::vector<MasterRow> rows;
  Json nfo = Json::object(), bfo = Json::object();
  for (int i = 0; i < n; ++i) {
    // One instrument in four goes to BFO, so 200 of them split into 50 and 150. Instrument 4
    // becomes BFO|NIFTY|CE|2025-01-30|20200 and its entry is stored under 40004 in the BSE_FNO
    // group.
    const bool bse = i % 4 == 0;
    const std::string id = std::to_string(40000 + i);
    const std::string strike = std::to_string(20000 + i * 50);
    rows.push_back(MasterRow{std::string(bse ? "BFO" : "NFO") + "|NIFTY|CE|2025-01-30|" + strike, "S" + id, id, id, 75});
    Json levels = Json::array();
    // Five levels, from 75 at 100.5 down to 375 at 100.3. Buy and sell get the same list.
    for (int l = 0; l < 5; ++l) levels.push_back({{"quantity", 75 * (l + 1)}, {"orders", l + 1}, {"price", 100.5 - l * 0.05}});
    Json entry = {{"average_price", 100.2}, {"buy_quantity", 15000}, {"last_price", 100.55},
                  {"depth", {{"buy", levels}, {"sell", levels}}},
                  {"ohlc", {{"open", 99.0}, {"close", 98.5}, {"high", 101.0}, {"low", 97.25}}}};
    (bse ? bfo : nfo)[id] = std::move(entry);
  }
  const executor::Response resp{200, Json{{"data", {{"NSE_FNO", nfo}, {"BSE_FNO", bfo}}}, {"status", "success"}}, "", {}};
  for (auto _ : state) benchmark::DoNotOptimize(d.parse_quote(resp, rows));
}
BENCHMARK(BM_DhanParseQuote)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace bench_dhan
