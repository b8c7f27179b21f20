// The XTS driver's two hot paths: reading a 2,000-row order book (target
// under 5 ms) and sorting one socket.io order event of the stream (target
// under 1 µs).
#include <benchmark/benchmark.h>

#include <string>

#include "executor/brokers/jainam/jainam.h"
#include "executor/core/json.h"

namespace bench_xts {

using executor::Json;
using executor::Response;
namespace brokers = executor::brokers;

// A book in the shape of the vendor's order-book rows.
Response book(int rows) {
  const char* statuses[] = {"Filled", "New", "PartiallyFilled", "Cancelled", "Rejected", "PendingNew"};
  Json result = Json::array();
  for (int i = 0; i < rows; ++i) {
    result.push_back({{"LoginID", "AB12"},
                      {"ClientID", "AB12"},
                      {"AppOrderID", 1100000000 + i},
                      {"ExchangeOrderID", std::to_string(1300000000000 + i)},
                      {"ExchangeSegment", "NSEFO"},
                      {"ExchangeInstrumentID", 35000 + i % 400},
                      {"OrderSide", i % 2 ? "Buy" : "Sell"},
                      {"OrderType", "Limit"},
                      {"ProductType", "NRML"},
                      {"TimeInForce", "DAY"},
                      {"OrderPrice", 100.5 + i % 50},
                      {"OrderQuantity", 75},
                      {"OrderStatus", statuses[i % 6]},
                      {"OrderAverageTradedPrice", i % 6 == 0 ? "101.25" : ""},
                      {"LeavesQuantity", 0},
                      {"CumulativeQuantity", i % 6 == 0 ? 75 : 0},
                      {"OrderGeneratedDateTime", "2025-01-31T09:20:01"},
                      {"CancelRejectReason", i % 6 == 4 ? "RMS:Margin Exceeds" : ""},
                      {"OrderUniqueIdentifier", "ent" + std::to_string(i)},
                      {"TradingSymbol", "NIFTY 30JAN2025 CE " + std::to_string(22000 + i % 40 * 50)}});
  }
  Json body = {{"type", "success"}, {"code", "s-orders-0001"}, {"result", std::move(result)}};
  std::string text = body.dump();
  return Response{200, std::move(body), std::move(text), {}};
}

void BM_XtsParseOrderBook(benchmark::State& state) {
  const brokers::Jainam d;
  const Response resp = book(static_cast<int>(state.range(0)));
  std::size_t rows = 0;
  for (auto _ : state) rows = d.parse_order_book(resp).size();
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_XtsParseOrderBook)->Arg(2000)->Unit(benchmark::kMillisecond);

// An "order" event as the order sync hands it over: the event's name and
// its first argument's JSON text.
void BM_XtsStreamOrderEvent(benchmark::State& state) {
  const brokers::Jainam d;
  const brokers::StreamMessage msg =
      std::string(R"({"AppOrderID":1100012345,"OrderStatus":"Filled","ExchangeInstrumentID":35001})");
  const std::optional<std::string> event = std::string("order");
  for (auto _ : state) benchmark::DoNotOptimize(d.stream_event(msg, event));
}
BENCHMARK(BM_XtsStreamOrderEvent)->Unit(benchmark::kNanosecond);

}  // namespace bench_xts
