// The Upstox driver's two hot reads: the gzipped NSE instrument file of
// 150,000 objects (about 75 MB of JSON, half of them NSE_FO; target under
// 1.2 s and under 100 MB of peak memory above the compressed file) and a
// 2,000-row order book (target under 5 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "bench/brokers/peak_memory.h"
#include "executor/brokers/registry.h"
#include "executor/brokers/upstox/upstox.h"
#include "executor/core/json.h"
#include "tests/support/zip_writer.h"

namespace bench_upstox {

using executor::Json;
using executor::Response;
namespace brokers = executor::brokers;

// The NSE file's objects with the members Upstox writes: options and
// futures of four underlyings, and shares and indices the reader drops.
std::string nse_file(int rows) {
  const char* names[] = {"NIFTY", "BANKNIFTY", "FINNIFTY", "RELIANCE"};
  const char* months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN"};
  std::string out = "[";
  for (int i = 0; i < rows; ++i) {
    if (i) out += ',';
    const std::string token = std::to_string(35000 + i), name = names[i % 4];
    Json r;
    if (i % 2 == 0) {
      r = {{"name", "STOCK " + token + " INDUSTRIES AND ENTERPRISES LIMITED"},        {"segment", "NSE_EQ"},
           {"exchange", "NSE"},                           {"isin", "INE" + token + "01018"},
           {"instrument_type", "EQ"},                     {"instrument_key", "NSE_EQ|INE" + token + "01018"},
           {"lot_size", 1},                               {"freeze_quantity", 100000.0},
           {"exchange_token", token},                     {"tick_size", 5.0},
           {"trading_symbol", "STOCK" + token},           {"short_name", "Stock " + token},
           {"security_type", "NORMAL"},                   {"qty_multiplier", 1.0},
           {"last_price", 1234.5},                        {"description", "Equity shares of stock " + token + " industries and enterprises, fully paid up, face value one rupee"}};
    } else {
      const int day = 1 + (i / 8) % 28;
      const std::string month = months[(i / 224) % 6];
      const bool fut = i % 10 == 1;
      const int strike = 18000 + (i / 6) % 400 * 50;
      const std::string type = fut ? "FUT" : (i % 4 == 1 ? "CE" : "PE");
      const std::string symbol = fut ? name + " FUT " + std::to_string(day) + " " + month + " 25"
                                     : name + " " + std::to_string(strike) + " " + type + " " + std::to_string(day) +
                                           " " + month + " 25";
      r = {{"weekly", i % 3 == 0},           {"segment", "NSE_FO"},
           {"name", name},                   {"exchange", "NSE"},
           {"expiry", 1735669799000 + static_cast<long long>(day) * 86400000},
           {"instrument_type", type},        {"asset_symbol", name},
           {"underlying_symbol", name},      {"instrument_key", "NSE_FO|" + token},
           {"lot_size", 75},                 {"freeze_quantity", 1800.0},
           {"exchange_token", token},        {"minimum_lot", 75},
           {"asset_key", "NSE_INDEX|" + name}, {"underlying_key", "NSE_INDEX|" + name},
           {"tick_size", 5.0},               {"asset_type", "INDEX"},
           {"underlying_type", "INDEX"},     {"trading_symbol", symbol},
           {"qty_multiplier", 1.0},          {"last_price", 101.55}};
      if (!fut) r["strike_price"] = static_cast<double>(strike);
    }
    out += r.dump();
  }
  out += "]";
  return out;
}

void BM_UpstoxParseMaster(benchmark::State& state) {
  const brokers::BrokerDriver& d = brokers::get("upstox");
  std::string text = nse_file(static_cast<int>(state.range(0)));
  const double json_mb = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  const std::string file = executor::test::gzip_text(text);
  text.clear();
  text.shrink_to_fit();
  std::size_t rows = 0;
  double peak_mb = 0;
  for (auto _ : state) {
    const bench_memory::PeakMemory peak;
    rows = d.parse_master(brokers::upstox::MASTER_URLS[0], file).size();
    peak_mb = std::max(peak_mb, peak.mb_above_start());
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["json_mb"] = json_mb;
  state.counters["gzip_mb"] = static_cast<double>(file.size()) / (1024.0 * 1024.0);
  state.counters["peak_mb_above_input"] = peak_mb;
}
BENCHMARK(BM_UpstoxParseMaster)->Arg(150000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UpstoxParseOrderBook(benchmark::State& state) {
  const brokers::Upstox d;
  Json rows = Json::array();
  for (int i = 0; i < state.range(0); ++i)
    rows.push_back({{"exchange", "NFO"}, {"product", "D"}, {"price", 101.5}, {"quantity", 75},
                    {"status", i % 3 ? "open" : "complete"}, {"guid", nullptr}, {"tag", "ent" + std::to_string(i)},
                    {"instrument_token", "NSE_FO|" + std::to_string(35000 + i)}, {"placed_by", "AB1234"},
                    {"trading_symbol", "NIFTY 21500 CE 1 FEB 24"}, {"tradingsymbol", "NIFTY 21500 CE 1 FEB 24"},
                    {"order_type", "LIMIT"}, {"validity", "DAY"}, {"trigger_price", 0}, {"disclosed_quantity", 0},
                    {"transaction_type", i % 2 ? "BUY" : "SELL"}, {"average_price", i % 3 ? 0.0 : 101.45},
                    {"filled_quantity", i % 3 ? 0 : 75}, {"pending_quantity", i % 3 ? 75 : 0},
                    {"status_message", nullptr}, {"status_message_raw", nullptr},
                    {"exchange_order_id", std::to_string(1100000000 + i)}, {"parent_order_id", nullptr},
                    {"order_id", std::to_string(240201000000 + i)}, {"variety", "SIMPLE"},
                    {"order_timestamp", "2024-02-01 09:23:23"}, {"exchange_timestamp", "2024-02-01 09:23:23"},
                    {"is_amo", false}, {"order_request_id", "1"}, {"order_ref_id", "577448216584"}});
  Json body = {{"status", "success"}, {"data", std::move(rows)}};
  const Response book{200, body, body.dump(), {}};
  for (auto _ : state) benchmark::DoNotOptimize(d.parse_order_book(book));
}
BENCHMARK(BM_UpstoxParseOrderBook)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace bench_upstox
