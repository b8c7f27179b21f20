// The ICICI Direct driver's hot paths: reading the zipped security master (a
// FONSE text of 100,000 rows and 69 columns, target under 1 s) and signing
// an order (a 14-key body, target under 10 us a call), and the 2,000-row
// order book (target under 5 ms).
#include <benchmark/benchmark.h>

#include <string>

#include "executor/brokers/icici/icici.h"
#include "tests/support/zip_writer.h"

namespace bench_icici {

namespace brokers = executor::brokers;
using executor::Json;

// A FONSE text laid out as the download: 69 quoted columns, the ones the
// driver reads among them, options of three indices and a future every
// hundredth row.
std::string fonse(int rows) {
  // These eleven names and the cells array built for each row share their order, since both are
  // read by the same c < 11 test. A name added or moved here needs the same change in cells, and a
  // new count needs both tests changed.
  const char* named[] = {"Token", "InstrumentName", "ShortName", "Series", "ExpiryDate", "StrikePrice",
                         "OptionType", "ExchangeCode", "LotSize", "TickSize", "FreezeQty"};
  std::string out;
  for (int c = 0; c < 69; ++c) {
    out += c ? "," : "";
    out += c < 11 ? "\"" + std::string(named[c]) + "\"" : "\"Col" + std::to_string(c) + "\"";
  }
  out += "\n";
  const char* codes[] = {"NIFTY", "CNXBAN", "NIFFIN"};
  const char* indices[] = {"NIFTY 50", "NIFTY BANK", "NIFTY FIN SERVICE"};
  for (int i = 0; i < rows; ++i) {
    // 100 leaves 1 when divided by 3, so the futures rotate through the indices: row 0 is NIFTY,
    // row 100 CNXBAN, row 200 NIFFIN.
    const bool fut = i % 100 == 0;
    // Six neighbouring rows share a strike and, futures aside, pair each code with both CE and PE.
    // Row 7 is a CNXBAN call at 20050.00, as 7 / 6 is 1. Strikes start again at 20000 after 12,000
    // rows, but the token keeps rising and stays unique.
    const std::string cells[] = {std::to_string(35000 + i) + ".0",
                                 fut ? "FUTIDX" : "OPTIDX",
                                 codes[i % 3],
                                 fut ? "FUTURE" : "OPTION",
                                 std::to_string(1 + i % 28) + "-Mar-2025",
                                 fut ? "0" : std::to_string(20000 + (i / 6) % 2000 * 50) + ".00",
                                 fut ? "XX" : i % 2 ? "CE" : "PE",
                                 indices[i % 3],
                                 std::to_string(25 + i % 3 * 25),
                                 "5",
                                 "1800"};
    for (int c = 0; c < 69; ++c) {
      out += c ? ",\"" : "\"";
      out += c < 11 ? cells[c] : std::to_string(i % 97);
      out += "\"";
    }
    out += "\n";
  }
  return out;
}

void BM_IciciParseMaster(benchmark::State& state) {
  const brokers::Icici z;
  // The text is built and zipped before the loop, so the timing leaves that out and takes in the
  // driver's work on the zipped bytes.
  const std::string zip = executor::test::zip_of({{"FONSEScripMaster.txt", fonse(static_cast<int>(state.range(0)))}});
  std::size_t rows = 0;
  // Each pass overwrites rows, so the counter shows the size of one parse, not a sum over passes.
  for (auto _ : state) rows = z.parse_master(std::string(brokers::icici::MASTER_URL), zip).size();
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_IciciParseMaster)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_IciciSigned(benchmark::State& state) {
  const brokers::Icici z;
  const brokers::Account acct{"I1", "icici", "", {{"api_key", "ak"}, {"api_secret", "sec-1"}, {"access_token", "st-1"}}};
  const Json body = executor::object_of(
      "stock_code", "NIFTY", "exchange_code", "NFO", "product", "options", "action", "buy", "order_type", "limit",
      "stoploss", 0, "quantity", 75, "price", "100.0", "validity", "day", "disclosed_quantity", 0, "expiry_date",
      "2025-03-27T00:00:00.000Z", "right", "call", "strike_price", "22500", "user_remark", "ent01");
  // The result is not used otherwise; DoNotOptimize keeps the compiler from dropping the work that
  // makes it.
  for (auto _ : state) benchmark::DoNotOptimize(z._signed(acct, "POST", brokers::icici::API, body));
}
BENCHMARK(BM_IciciSigned)->Unit(benchmark::kMicrosecond);

void BM_IciciParseOrderBook(benchmark::State& state) {
  const brokers::Icici z;
  // The index i % 5 that picks the status also sets the quantities below: rows with 1 are Ordered
  // with 75 pending, rows with 3 are Cancelled with 75 cancelled.
  const char* statuses[] = {"Executed", "Ordered", "Partially Executed", "Cancelled", "Rejected"};
  Json rows = Json::array();
  for (int i = 0; i < state.range(0); ++i) {
    rows.push_back({{"order_id", std::to_string(202502051400000000LL + i)}, {"exchange_code", "NFO"},
                    {"stock_code", "NIFTY"}, {"product_type", "Options"}, {"action", i % 2 ? "Buy" : "Sell"},
                    {"order_type", "Limit"}, {"quantity", "75"}, {"price", "101.50"}, {"validity", "Day"},
                    {"expiry_date", "27-Feb-2025"}, {"right", i % 2 ? "Call" : "Put"},
                    {"strike_price", 24000.0 + 50 * (i % 40)}, {"average_price", i % 5 ? "101.25" : "0"},
                    {"cancelled_quantity", i % 5 == 3 ? "75" : "0"}, {"pending_quantity", i % 5 == 1 ? "75" : "0"},
                    {"status", statuses[i % 5]}, {"user_remark", "ent" + std::to_string(i)},
                    {"status_message", "RMS: margin exceeds"}, {"order_datetime", "05-Feb-2025 09:26"}});
  }
  // The rows go in as a built Json with an empty text beside it, so the loop times the walk over
  // the members and not the reading of JSON text.
  const executor::Response resp{200, Json{{"Success", rows}, {"Status", 200}, {"Error", nullptr}}, "", {}};
  for (auto _ : state) benchmark::DoNotOptimize(z.parse_order_book(resp));
}
BENCHMARK(BM_IciciParseOrderBook)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace bench_icici
