// The peer link on real stores:
// - the receiver's answer to a request that lists 50 shared accounts, each
//   with a session and credentials both executors already hold: CPU ms per
//   answer (checks, open, merge, the reply built and sealed), and no write;
// - one whole exchange over loopback HTTP, sealed request to merged reply,
//   between two links: wall p50/p99.
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include "executor/core/text.h"
#include "executor/core/util.h"
#include "executor/net/http_server.h"
#include "executor/net/loop.h"
#include "executor/pair/pair.h"
#include "executor/pair/peerlink.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"
#include "executor/store/sql/sql.h"
#include "tests/support/engine_env.h"
#include "tests/support/test_driver.h"

namespace {

using namespace executor;
using bench::cpu_ms;
using bench::ms_since;
using bench::quantile;
using bench::Steady;
using Headers = std::map<std::string, std::string, std::less<>>;

constexpr int ACCOUNTS = 50;

// One executor of the pair with the same 50 accounts as the other.
struct Side {
  explicit Side(boost::asio::any_io_executor ex)
      : link(pair, env.acc_env.rows, env.acc_env.sessions, env.acc_env.drivers, env.store, env.settings, {}, ex) {}
  test::EngineEnv env;
  Pair pair{env.settings, env.store, env.acc_env.vault, env.engine, env.acc_env.pair_accounts};
  PeerLink link;

  void fill() {
    const std::string at = "2026-03-02T09:10:00.000+05:30";
    for (int i = 0; i < ACCOUNTS; ++i) {
      const std::string ref = "acc_b" + std::to_string(1000 + i);
      env.add_live(ref, "testbroker", Json{{"client_code", "C" + std::to_string(i)}});
      env.store.sql().x(
          "UPDATE accounts SET creds=?, session=?, session_day='2026-03-02' WHERE account_ref=?",
          {env.acc_env.vault.seal(Json{{"api_key", "k" + std::to_string(i)}, {"api_secret", "s"}, {"_at", at}}),
           env.acc_env.vault.seal(Json{{"access_token", std::string(40, 'x')}, {"_at", at}}), ref});
    }
  }
};

Headers signed_headers(const PairCode& c, const std::string& body, int n) {
  const std::string ts = std::to_string(static_cast<int64_t>(system_seconds()));
  const std::string nonce = "n" + std::to_string(n);
  return {{"x-pair-id", c.id_hex},
          {"x-pair-ts", ts},
          {"x-pair-nonce", nonce},
          {"x-pair-sig", peerlink::sign(c.secret, "POST", "/peer/v1/sync", ts, nonce, body)}};
}

// A primary and a backup of one pair, both holding the same accounts.
struct InStep {
  boost::asio::io_context io;
  Side a{io.get_executor()}, b{io.get_executor()};
  PairCode code = parse_code(a.pair.setup("primary", "").at("code").get<std::string>());
  InStep() {
    b.pair.setup("backup", code.code);
    a.fill();
    b.fill();
  }
};

void BM_AnswerFiftyAccountsInStep(benchmark::State& state) {
  InStep sides;
  Side &a = sides.a, &b = sides.b;
  const PairCode& code = sides.code;
  const std::string body = peerlink::seal(b.link.payload(), code.secret, b.link._aad());
  const auto version = a.env.store.version("accounts");
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    const Headers h = signed_headers(code, body, n++);
    const double t0 = cpu_ms();
    std::string reply = a.link.answer(h, body);
    ms.push_back(cpu_ms() - t0);
    benchmark::DoNotOptimize(reply);
  }
  if (a.env.store.version("accounts") != version) state.SkipWithError("an answer in step wrote to the accounts");
  if (a.link.inn.value("in", -1) != 0) state.SkipWithError("an answer in step changed accounts");
  state.counters["answer_cpu_p50_ms"] = quantile(ms, 0.5);
  state.counters["answer_cpu_p99_ms"] = quantile(ms, 0.99);
}
BENCHMARK(BM_AnswerFiftyAccountsInStep)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_ExchangeOverLoopback(benchmark::State& state) {
  InStep sides;
  Side &a = sides.a, &b = sides.b;
  boost::asio::io_context& io = sides.io;
  net::HttpServer server(io.get_executor(), net::ServerOptions{});
  server.route({"POST"}, "/peer/v1/sync", [&](net::HttpRequest& req) -> net::awaitable<net::HttpResponse> {
    Headers h;
    for (const auto& [k, v] : req.headers) h[to_lower(k)] = v;
    co_return net::HttpResponse::bytes(b.link.answer(h, req.body), "application/octet-stream");
  });
  server.listen();
  a.env.set(Json{{"pair", {{"peer_address", "http://127.0.0.1:" + std::to_string(server.port())}}}});
  net::Task serving = net::spawn(io.get_executor(), server.serve());
  std::vector<double> ms;
  bool failed = false;
  // Named: a coroutine lambda's captures live in the lambda object.
  auto exchanges = [&]() -> net::awaitable<void> {
    for (auto _ : state) {
      const auto t0 = Steady::now();
      const Json out = co_await a.link.sync_once();
      ms.push_back(ms_since(t0));
      if (out.value("ok", false) != true) failed = true;
    }
    server.stop();
  };
  net::Task runs = net::spawn(io.get_executor(), exchanges());
  io.run();
  if (failed) state.SkipWithError("an exchange failed");
  state.counters["exchange_p50_ms"] = quantile(ms, 0.5);
  state.counters["exchange_p99_ms"] = quantile(ms, 0.99);
}
BENCHMARK(BM_ExchangeOverLoopback)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
