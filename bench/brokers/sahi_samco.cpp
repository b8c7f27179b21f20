// The Sahi and Samco drivers' hot reads: Sahi's instrument file of 150,000
// rows with a third of them NFO and BFO derivatives (target under 350 ms),
// Samco's scrip master of 180,000 rows (under 400 ms), and each broker's
// order book of 2,000 rows (under 5 ms each).
#include <benchmark/benchmark.h>

#include <string>

#include "executor/brokers/sahi/sahi.h"
#include "executor/brokers/samco/samco.h"
#include "executor/core/json.h"

namespace bench_sahi_samco {

using executor::Json;
using executor::Response;
namespace brokers = executor::brokers;

std::string expiry(int i, char sep, bool long_year) {
  return std::to_string(10 + i % 18) + sep + "0" + std::to_string(1 + i % 9) + sep + (long_year ? "2026" : "26");
}

// Sahi's layout: two thirds cash-market and other lines the reader drops,
// a third options and futures of NFO and BFO.
std::string sahi_master(int rows) {
  std::string out =
      "id,segment,instrument_type,option_type,expiry_date,strike_price,underlying_symbol,symbol,token,lot_size,"
      "tick_size,freeze_quantity\n";
  const char* names[] = {"NIFTY", "BANKNIFTY", "SENSEX", "RELIANCE"};
  for (int i = 0; i < rows; ++i) {
    const std::string id = std::to_string(800000 + i), name = names[i % 4];
    if (i % 3 != 0) {
      out += id + ",NSE,EQ,,,,STOCK" + id + ",STOCK" + id + "," + id + ",1,0.05,\n";
      continue;
    }
    const std::string seg = name == "SENSEX" ? "BFO" : "NFO", date = expiry(i, '-', true);
    if (i % 30 == 0) {
      out += id + "," + seg + ",FUTIDX,," + date + ",," + name + "," + name + "FUT," + id + ",75,0.10,1800\n";
    } else {
      const std::string strike = std::to_string(20000 + (i / 6) % 2000 * 50), type = i % 2 ? "CE" : "PE";
      out += id + "," + seg + ",OPTIDX," + type + "," + date + "," + strike + ".00," + name + "," + name + strike +
             type + "," + id + ",75,0.05,1800\n";
    }
  }
  return out;
}

// Samco's layout: options and futures of NFO and BFO beside shares.
std::string samco_master(int rows) {
  std::string out =
      "exchange,exchangeSegment,symbolCode,tradingSymbol,name,instrument,expiryDate,strikePrice,lotSize,tickSize\n";
  const char* names[] = {"NIFTY", "BANKNIFTY", "SENSEX", "RELIANCE"};
  for (int i = 0; i < rows; ++i) {
    const std::string id = std::to_string(30000 + i), name = names[i % 4];
    if (i % 3 == 1) {
      out += "NSE,NSE," + id + "_NSE,STOCK" + id + "-EQ,STOCK" + id + ",EQ,,,1,0.05\n";
      continue;
    }
    const std::string exch = name == "SENSEX" ? "BFO" : "NFO", date = expiry(i, '/', false);
    if (i % 30 == 0) {
      out +=
          exch + "," + exch + "," + id + "_" + exch + "," + name + "FUT," + name + ",FUTIDX," + date + ",0,75,0.10\n";
    } else {
      const std::string strike = std::to_string(20000 + (i / 6) % 2000 * 50), type = i % 2 ? "CE" : "PE";
      out += exch + "," + exch + "," + id + "_" + exch + "," + name + "26" + strike + type + "," + name + ",OPTIDX," +
             date + "," + strike + ".00,75,0.05\n";
    }
  }
  return out;
}

void BM_SahiParseMaster(benchmark::State& state) {
  const brokers::Sahi d;
  const std::string csv = sahi_master(static_cast<int>(state.range(0)));
  std::size_t rows = 0;
  for (auto _ : state) rows = d.parse_master(std::string(brokers::sahi::MASTER), csv).size();
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_SahiParseMaster)->Arg(150000)->Unit(benchmark::kMillisecond);

void BM_SamcoParseMaster(benchmark::State& state) {
  const brokers::Samco d;
  const std::string csv = samco_master(static_cast<int>(state.range(0)));
  std::size_t rows = 0;
  for (auto _ : state) rows = d.parse_master(std::string(brokers::samco::MASTER), csv).size();
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_SamcoParseMaster)->Arg(180000)->Unit(benchmark::kMillisecond);

Response reply(const Json& body) { return Response{200, body, body.dump(), {}}; }

void BM_SahiOrderBook(benchmark::State& state) {
  const brokers::Sahi d;
  Json rows = Json::array();
  for (int i = 0; i < state.range(0); ++i)
    rows.push_back({{"order_id", std::to_string(2406250000 + i)},
                    {"status", i % 3 ? "open" : "completed"},
                    {"qty", 75},
                    {"filled_qty", i % 3 ? 0 : 75},
                    {"avg_price", 10125},
                    {"price", 10130},
                    {"txn_type", "B"},
                    {"symbol", "NIFTY25JUN2624500CE"},
                    {"rejection_reason", nullptr}});
  const Response book = reply({{"orders", std::move(rows)}});
  std::size_t n = 0;
  for (auto _ : state) n = d.parse_order_book(book).size();
  state.counters["rows"] = static_cast<double>(n);
}
BENCHMARK(BM_SahiOrderBook)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_SamcoOrderBook(benchmark::State& state) {
  const brokers::Samco d;
  Json rows = Json::array();
  for (int i = 0; i < state.range(0); ++i)
    rows.push_back({{"orderNumber", std::to_string(200616000000000 + i)},
                    {"exchange", "NFO"},
                    {"tradingSymbol", "NIFTY24JUN23000CE"},
                    {"transactionType", "BUY"},
                    {"productCode", "NRML"},
                    {"orderPrice", "101.50"},
                    {"orderStatus", i % 3 ? "Open" : "Executed"},
                    {"quantity", "75"},
                    {"filledQuantity", i % 3 ? "0" : "75"},
                    {"averagePrice", "101.45"},
                    {"rejectionReason", "--"},
                    {"orderRemarks", "--"},
                    {"symbol", "35001_NFO"}});
  const Response book = reply({{"status", "Success"}, {"statusMessage", "ok"}, {"orderBookDetails", std::move(rows)}});
  std::size_t n = 0;
  for (auto _ : state) n = d.parse_order_book(book).size();
  state.counters["rows"] = static_cast<double>(n);
}
BENCHMARK(BM_SamcoOrderBook)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace bench_sahi_samco
