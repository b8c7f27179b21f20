// The Fyers and Groww drivers' two big reads each: a day's symbol master of
// 150,000 rows (target under 400 ms) and a full order book of 2,000 rows
// (target under 5 ms).
#include <benchmark/benchmark.h>

#include <string>

#include "executor/brokers/registry.h"
#include "executor/core/json.h"

namespace bench_fyers_groww {

using executor::Json;
namespace brokers = executor::brokers;

// Fyers' NSE_FO.csv layout, header-less: options of three underlyings over
// weekly and monthly expiries (as seconds), a future every hundredth row.
std::string fyers_master(int rows) {
  // With no header line, a field is known by its position alone. Counting from 0, the expiry is
  // field 8, the symbol 9, the token 12, the underlying 13, the strike 15 and the option type 16.
  std::string out;
  const char* names[] = {"NIFTY", "BANKNIFTY", "FINNIFTY"};
  for (int i = 0; i < rows; ++i) {
    const std::string name = names[i % 3];
    const bool fut = i % 100 == 0;
    const std::string type = fut ? "XX" : i % 2 ? "CE" : "PE";
    // A future has no strike and is written as -1.0. That value goes into the strike column only;
    // the symbol below takes FUT in its place.
    const std::string strike = fut ? "-1.0" : std::to_string(20000 + (i / 6) % 2000 * 50) + ".0";
    // 604800 seconds are one week, so the rows cycle through twelve weekly expiries: row 13 gets
    // 1735207200 + 604800 = 1735812000. The largest sum stays within a 32-bit int.
    const std::string expiry = std::to_string(1735207200 + (i % 12) * 604800);
    // Cuts the two characters of the .0 ending, so row 7 with strike 20050.0 becomes
    // NSE:BANKNIFTY25JAN20050CE. Change the ending above and this length has to follow.
    const std::string sym = "NSE:" + name + "25JAN" + (fut ? "FUT" : strike.substr(0, strike.size() - 2) + type);
    out += std::to_string(101125012300000 + i) + "," + name + " contract,14," + std::to_string(25 + i % 3 * 25) +
           ",0.05,,0915-1530|1815-1915:,2025-01-17," + expiry + "," + sym + ",10,11," + std::to_string(40000 + i) +
           "," + name + ",26000," + strike + "," + type + ",101000000026000,None,0,0.0\n";
  }
  return out;
}

// Groww's instrument.csv layout with its header.
std::string groww_master(int rows) {
  // Twenty-one columns; the row below must fill them in this order.
  std::string out =
      "exchange,exchange_token,trading_symbol,groww_symbol,name,instrument_type,segment,series,isin,"
      "underlying_symbol,underlying_exchange_token,expiry_date,strike_price,lot_size,tick_size,freeze_quantity,"
      "is_reserved,buy_allowed,sell_allowed,internal_trading_symbol,is_intraday\n";
  const char* names[] = {"NIFTY", "BANKNIFTY", "FINNIFTY"};
  for (int i = 0; i < rows; ++i) {
    const std::string name = names[i % 3];
    const bool fut = i % 100 == 0;
    const std::string type = fut ? "FUT" : i % 2 ? "CE" : "PE";
    // Left empty for a future, so the strike column stays blank and the symbol closes up to
    // NIFTY26JANFUT without a branch of its own. An option keeps its decimals in the symbol too,
    // as in BANKNIFTY26JAN20050.00CE for row 7.
    const std::string strike = fut ? "" : std::to_string(20000 + (i / 6) % 2000 * 50) + ".00";
    // Months stay within 1 to 9 because the zero before them is fixed text, and days within 10 to
    // 27, so each date is valid: row 20 gives 2026-03-12.
    const std::string expiry = "2026-0" + std::to_string(1 + i % 9) + "-" + std::to_string(10 + i % 18);
    out += "NSE," + std::to_string(40000 + i) + "," + name + "26JAN" + strike + type + ",g," + name + "," + type +
           ",FNO,,," + name + ",26000," + expiry + "," + strike + "," + std::to_string(25 + i % 3 * 25) +
           ".0,0.05,1800,0,1,1,,1\n";
  }
  return out;
}

// An order book in which each fourth order has status 6 with nothing filled and the others have
// status 2 with all 75 filled. Sides alternate between -1 and 1, and the order tag carries the
// prefix 1: before the ent number.
executor::Response fyers_book(int rows) {
  Json book = Json::array();
  for (int i = 0; i < rows; ++i)
    book.push_back({{"clientId", "X******"}, {"id", std::to_string(25013000001000 + i)},
                    {"exchOrdId", std::to_string(1100000001089341 + i)}, {"qty", 75}, {"remainingQuantity", 0},
                    {"filledQty", i % 4 ? 75 : 0}, {"limitPrice", 123.45}, {"stopPrice", 0},
                    {"tradedPrice", i % 4 ? 123.4 : 0}, {"type", 1}, {"fyToken", "101125013035001"},
                    {"exchange", 10}, {"segment", 11}, {"symbol", "NSE:NIFTY25JAN23500CE"}, {"message", ""},
                    {"orderDateTime", "30-Jan-2025 09:15:00"}, {"productType", "MARGIN"}, {"side", i % 2 ? 1 : -1},
                    {"status", i % 4 ? 2 : 6}, {"orderTag", "1:ent" + std::to_string(i)}});
  return executor::Response{200, Json{{"s", "ok"}, {"code", 200}, {"message", ""}, {"orderBook", std::move(book)}}, "", {}};
}

// The same mix in the other broker's words: EXECUTED for three orders in four, OPEN for the rest.
// Adding 100000 keeps the reference ids at six digits, from ent100000 to ent101999 for 2,000 rows.
executor::Response groww_book(int rows) {
  Json list = Json::array();
  for (int i = 0; i < rows; ++i)
    list.push_back({{"groww_order_id", "GMK" + std::to_string(39038000 + i)}, {"trading_symbol", "NIFTY26JAN24500CE"},
                    {"order_status", i % 4 ? "EXECUTED" : "OPEN"}, {"remark", "Order placed successfully"},
                    {"quantity", 75}, {"price", 123.45}, {"filled_quantity", i % 4 ? 75 : 0},
                    {"average_fill_price", i % 4 ? 123.4 : 0}, {"validity", "DAY"}, {"exchange", "NSE"},
                    {"order_type", "LIMIT"}, {"transaction_type", i % 2 ? "BUY" : "SELL"}, {"segment", "FNO"},
                    {"product", "NRML"}, {"order_reference_id", "ent" + std::to_string(100000 + i)}});
  // The list sits one level deeper than in the book above, under payload and then order_list.
  return executor::Response{200, Json{{"status", "SUCCESS"}, {"payload", {{"order_list", std::move(list)}}}}, "", {}};
}

// The text is generated before the loop and stays out of the timing. The row count is kept from
// the last pass and published, so a parser that starts to drop rows shows up as a lower counter
// and not just as a faster run.
void BM_FyersParseMaster(benchmark::State& state) {
  const brokers::BrokerDriver& d = brokers::get("fyers");
  const std::string text = fyers_master(static_cast<int>(state.range(0)));
  std::size_t rows = 0;
  for (auto _ : state) rows = d.parse_master("https://public.fyers.in/sym_details/NSE_FO.csv", text).size();
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_FyersParseMaster)->Arg(150000)->Unit(benchmark::kMillisecond);

void BM_GrowwParseMaster(benchmark::State& state) {
  const brokers::BrokerDriver& d = brokers::get("groww");
  const std::string text = groww_master(static_cast<int>(state.range(0)));
  std::size_t rows = 0;
  // Only the size is kept, so each pass also pays for freeing the rows it parsed.
  for (auto _ : state) rows = d.parse_master("https://growwapi-assets.groww.in/instruments/instrument.csv", text).size();
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_GrowwParseMaster)->Arg(150000)->Unit(benchmark::kMillisecond);

// One const reply serves all passes; building its JSON is not timed.
void BM_FyersParseOrderBook(benchmark::State& state) {
  const brokers::BrokerDriver& d = brokers::get("fyers");
  const executor::Response resp = fyers_book(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(d.parse_order_book(resp));
}
BENCHMARK(BM_FyersParseOrderBook)->Arg(2000)->Unit(benchmark::kMillisecond);

// Runs at the same size as the benchmark before it, so the two drivers' times can be set side by
// side.
void BM_GrowwParseOrderBook(benchmark::State& state) {
  const brokers::BrokerDriver& d = brokers::get("groww");
  const executor::Response resp = groww_book(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(d.parse_order_book(resp));
}
BENCHMARK(BM_GrowwParseOrderBook)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace bench_fyers_groww
