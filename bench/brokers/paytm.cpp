// The Paytm Money driver's two hot reads: the security master with shares
// and derivatives (200,000 rows; target under 500 ms) and the order lookup a
// change or cancel makes in a 2,000-row book (target under 5 ms).
#include <benchmark/benchmark.h>

#include <string>

#include "executor/brokers/paytm/paytm.h"
#include "executor/brokers/registry.h"
#include "executor/core/json.h"

namespace bench_paytm {

using executor::Json;
using executor::Response;
namespace brokers = executor::brokers;

// A master in Paytm Money's column layout: index and stock options, futures
// and shares of NSE and BSE, and a few rows of other exchanges the reader
// drops.
std::string master(int rows) {
  std::string out =
      "exchange,instrument_type,security_id,name,option_type,strike_price,expiry_date,series,symbol,lot_size,"
      "tick_size,freeze_quantity\n";
  const char* names[] = {"NIFTY", "BANKNIFTY", "SENSEX", "RELIANCE"};
  for (int i = 0; i < rows; ++i) {
    const std::string id = std::to_string(30000 + i);
    const std::string name = names[i % 4];
    const std::string exch = name == "SENSEX" ? "BSE" : "NSE";
    const std::string expiry = std::to_string(10 + i % 18) + "-0" + std::to_string(1 + i % 9) + "-2025";
    if (i % 20 == 0) {
      out += "MCX,FUTCOM," + id + ",GOLD,,,2025-02-05,,GOLD FEB FUT,1,1,\n";
    } else if (i % 20 == 1) {
      out += exch + ",ES," + id + ",STOCK " + id + " LTD,,,,EQ,STOCK" + id + ",1,0.05,\n";
    } else if (i % 10 == 3) {
      out += exch + ",FUTIDX," + id + "," + name + ",,," + expiry + ",," + name + " FUT,75,0.05,1800\n";
    } else {
      const std::string strike = std::to_string(20000 + (i / 6) % 2000 * 50);
      const char* type = i % 2 ? "CE" : "PE";
      out += exch + ",OPTIDX," + id + "," + name + "," + type + "," + strike + ".00," + expiry + ",," + name + " " +
             strike + " " + type + ",75,0.05,1800\n";
    }
  }
  return out;
}

void BM_PaytmParseMaster(benchmark::State& state) {
  const brokers::BrokerDriver& d = brokers::get("paytm");
  const std::string csv = master(static_cast<int>(state.range(0)));
  std::size_t rows = 0;
  for (auto _ : state) rows = d.parse_master(brokers::paytm::MASTER_URL, csv).size();
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_PaytmParseMaster)->Arg(200000)->Unit(benchmark::kMillisecond);

// The book a change reads, with the order sought in its last row.
void BM_PaytmBookRow(benchmark::State& state) {
  const brokers::Paytm d;
  const int n = static_cast<int>(state.range(0));
  Json rows = Json::array();
  for (int i = 0; i < n; ++i)
    rows.push_back({{"order_no", 240627000000 + i}, {"serial_no", 1}, {"group_id", i}, {"display_status", "Pending"},
                    {"quantity", 75}, {"traded_qty", 0}, {"price", 101.5}, {"txn_type", "B"},
                    {"display_name", "NIFTY 27 JUN 23000 CE"}, {"security_id", 43219}, {"product", "M"},
                    {"exchange", "NSE"}, {"segment", "D"}, {"reason_description", ""}});
  Json body = {{"status", "success"}, {"message", "ok"}, {"data", std::move(rows)}};
  const Response book{200, body, body.dump(), {}};
  const std::string last = std::to_string(240627000000 + n - 1);
  for (auto _ : state) benchmark::DoNotOptimize(d._find_row(book, last));
}
BENCHMARK(BM_PaytmBookRow)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace bench_paytm
