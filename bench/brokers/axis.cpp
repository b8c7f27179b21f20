// The Axis Direct driver's sealed paths: sealing the twelve-field place body
// (target under 15 us) and reading a sealed 2,000-row order book whose fills
// are all priced already (target under 15 ms: open, parse, convert, apply
// the cached prices).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>

#include "executor/brokers/axis/axis.h"
#include "executor/core/json.h"

namespace bench_axis {

using executor::Json;
using executor::object_of;
namespace brokers = executor::brokers;
namespace axis = brokers::axis;

// The order-book benchmark's account carries this nonce too, so the key below and the account must
// go on agreeing on it.
const std::string NONCE = "00112233445566778899aabb";
// Has to stand below NONCE: objects at namespace scope in one file are initialised in order of
// definition, and this initialiser reads it before main starts.
const std::string KEY = axis::derive_aes_key("sk", NONCE);

// Drives one coroutine to its end on a private event loop and hands back its result, so a
// benchmark loop can call the async driver like a plain function.
template <typename T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  // The optional starts empty, so T needs no default constructor.
  std::optional<T> out;
  // The coroutine is only queued here and runs inside io.run(). It holds op and out by reference,
  // which works because run() comes back only when no work is left, while both are still in scope.
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(op)); }, boost::asio::detached);
  io.run();
  return std::move(*out);
}

// Wraps data in two envelopes: the inner one, with its own status, is encrypted under KEY, and the
// outer one carries the result as its payload.
executor::Response sealed(const Json& data) {
  Json inner = {{"status", "OK"}, {"statusCode", 200}, {"data", data}};
  return executor::Response{200, Json{{"status", "OK"}, {"data", {{"payload", axis::encrypt_payload(inner, KEY)}}}}, "", {}};
}

void BM_AxisEncryptPlaceBody(benchmark::State& state) {
  const Json body = object_of("orderRefId", "ent01", "segment", "FO", "exchange", "NSE_FO", "scriptId", "3345678",
                              "transactionType", "BUY", "productType", "DELIVERY", "orderType", "RL", "totalQty", 75,
                              "orderPrice", 101.5, "triggerPrice", 0, "validityType", "DAY", "isAmo", false);
  // The body is built once above, so only encrypt_payload is timed.
  for (auto _ : state) benchmark::DoNotOptimize(axis::encrypt_payload(body, KEY));
}
BENCHMARK(BM_AxisEncryptPlaceBody)->Unit(benchmark::kMicrosecond);

void BM_AxisFetchOrderBookPriced(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Json rows = Json::array();
  // Orders share 50 instruments: order 57 gets scriptId 3340007, as does position 7 below. As 50
  // is even, i and i % 50 have the same parity, so one instrument's orders are all on one side.
  for (int i = 0; i < n; ++i)
    rows.push_back({{"omsOrderId", std::to_string(260100000 + i)}, {"omsOrderSerialNumber", 1},
                    {"orderStatus", "EXECUTED"}, {"transactionType", i % 2 ? "BUY" : "SELL"},
                    {"exchange", "NSE_FO"}, {"segment", "FO"}, {"scriptId", "33" + std::to_string(40000 + i % 50)},
                    {"tradingSymbol", "NIFTY26JAN23500CE"}, {"totalQty", 75}, {"tradedQty", 75},
                    {"orderPrice", "101.50"}, {"avgTradedPrice", "101.45"}, {"productType", "DELIVERY"},
                    {"orderType", "RL"}, {"validityType", "DAY"}, {"orderRefId", "ent" + std::to_string(i)},
                    {"coCode", std::to_string(40000 + i % 50)}, {"orderDateTime", "2026-01-20 09:15:00"}});
  Json position_rows = Json::array();
  for (int s = 0; s < 50; ++s)
    position_rows.push_back({{"exchange", "NSE"}, {"scriptId", "33" + std::to_string(40000 + s)},
                             {"avgBuyPrice", "101.45"}, {"buyQty", 7500}, {"avgSellPrice", "101.55"},
                             {"totalSellQuantity", 7500}});
  const executor::Response book = sealed(rows), positions = sealed(position_rows);
  // Stands in for the network and picks the reply by URL. Each call copies a whole reply, which
  // counts in the measured time.
  brokers::Send send = [&](executor::Request r) -> boost::asio::awaitable<executor::Response> {
    co_return r.url == axis::POSITIONS ? positions : book;
  };
  brokers::Account acct{"AX1", "axis", "", {{"api_key", "ck"}, {"api_secret", "sk"}, {"nonce", NONCE},
                                           {"access_token", "at"}, {"enc_key", "wrapped"}, {"sub_account_id", "s"}}};
  // The fills are dropped through a static call, not through the driver object, so a new driver
  // alone would not give a fresh start.
  brokers::Axis::forget_fills();
  brokers::Axis driver;
  // Must come before the loop, or the first timed pass would also pay for pricing the fills.
  run(driver.fetch_order_book(acct, send));  // prices every fill once
  for (auto _ : state) benchmark::DoNotOptimize(run(driver.fetch_order_book(acct, send)));
  brokers::Axis::forget_fills();
}
BENCHMARK(BM_AxisFetchOrderBookPriced)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace bench_axis
