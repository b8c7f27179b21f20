// Shoonya's zipped symbol masters (a 100,000-line NFO file, target under
// 400 ms; a 60,000-line BFO file whose underlyings come from the trading
// symbols' endings, target under 300 ms) and Sharekhan's positions reply of
// 2,000 rows with opening quantities (target under 5 ms).
#include <benchmark/benchmark.h>

#include <string>

#include "executor/brokers/sharekhan/sharekhan.h"
#include "executor/brokers/shoonya/shoonya.h"
#include "executor/core/json.h"
#include "tests/support/zip_writer.h"

namespace bench_sharekhan_shoonya {

using executor::Json;
using executor::Response;
namespace brokers = executor::brokers;

const char* MONTHS[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
const char WEEKLY[] = "123456789OND";

std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// NFO lines: index options over 12 expiries and many strikes, a few futures.
std::string nfo_master(int lines) {
  std::string out = "Exchange,Token,LotSize,Symbol,TradingSymbol,Expiry,Instrument,OptionType,StrikePrice,TickSize,\n";
  const char* names[] = {"NIFTY", "BANKNIFTY", "FINNIFTY", "RELIANCE"};
  for (int i = 0; i < lines; ++i) {
    const std::string name = names[i % 4];
    const int month = 1 + i % 12, day = 1 + (i / 12) % 28;
    const std::string expiry = two(day) + "-" + MONTHS[month - 1] + "-2025";
    const std::string tsym_date = two(day) + MONTHS[month - 1] + "25";
    if (i % 50 == 0) {
      out += "NFO," + std::to_string(35000 + i) + ",75," + name + "," + name + tsym_date + "F," + expiry +
             ",FUTIDX,XX,0,0.05,\n";
      continue;
    }
    const std::string strike = std::to_string(20000 + (i / 48) % 800 * 50);
    const char* type = i % 2 ? "CE" : "PE";
    out += "NFO," + std::to_string(35000 + i) + ",75," + name + "," + name + tsym_date + type[0] + strike + "," +
           expiry + ",OPTIDX," + type + "," + strike + ".00,0.05,\n";
  }
  return out;
}

// BFO lines: monthly and weekly option symbols and futures.
std::string bfo_master(int lines) {
  std::string out = "Exchange,Token,LotSize,Symbol,TradingSymbol,Expiry,Instrument,OptionType,StrikePrice,TickSize\n";
  for (int i = 0; i < lines; ++i) {
    const std::string name = i % 3 ? "SENSEX" : "BANKEX";
    const int month = 1 + i % 12, day = 1 + (i / 12) % 28;
    const std::string expiry = two(day) + "-" + MONTHS[month - 1] + "-2025";
    const std::string token = std::to_string(1100000 + i);
    if (i % 40 == 0) {
      out += "BFO," + token + ",20," + name + "," + name + "25" + MONTHS[month - 1] + "FUT," + expiry + ",FUTIDX,XX,0,0.05\n";
      continue;
    }
    const std::string strike = std::to_string(70000 + (i / 24) % 600 * 100);
    const char* type = i % 2 ? "CE" : "PE";
    const std::string ending = i % 4 < 2 ? std::string("25") + MONTHS[month - 1] : std::string("25") + WEEKLY[month - 1] + two(day);
    out += "BFO," + token + ",20," + name + "," + name + ending + strike + type + "," + expiry + ",OPTIDX," + type +
           "," + strike + ",0.05\n";
  }
  return out;
}

void parse_zipped(benchmark::State& state, const std::string& name, const std::string& text) {
  const brokers::Shoonya d;
  const std::string zip = executor::test::zip_of({{name, text}});
  std::size_t rows = 0;
  for (auto _ : state) rows = d.parse_master("", zip).size();
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_ShoonyaParseNfoMaster(benchmark::State& state) {
  parse_zipped(state, "NFO_symbols.txt", nfo_master(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ShoonyaParseNfoMaster)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ShoonyaParseBfoMaster(benchmark::State& state) {
  parse_zipped(state, "BFO_symbols.txt", bfo_master(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ShoonyaParseBfoMaster)->Arg(60000)->Unit(benchmark::kMillisecond);

void BM_SharekhanParsePositions(benchmark::State& state) {
  const brokers::Sharekhan d;
  Json rows = Json::array();
  for (int i = 0; i < state.range(0); ++i)
    rows.push_back({{"openQty", i % 3 - 1},       {"openingRate", "101.35"}, {"buyQty", 75 * (i % 4)},
                    {"sellQty", -25 * (i % 3)},  {"buyRate", "99.8"},       {"sellRate", "102.15"},
                    {"tradingSymbol", "NIFTY"},  {"productType", "INVESTMENT"}, {"scripCode", 35000 + i},
                    {"exchange", i % 2 ? "NF" : "BF"}});
  Json body = {{"data", std::move(rows)}};
  const Response reply{200, body, body.dump(), {}};
  std::size_t n = 0;
  for (auto _ : state) n = d.parse_positions(reply).size();
  state.counters["rows"] = static_cast<double>(n);
}
BENCHMARK(BM_SharekhanParsePositions)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace bench_sharekhan_shoonya
