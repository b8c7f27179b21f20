// GET /api/state over loopback with a session cookie, served by the real web
// application of a Core whose store holds 20 strategies, 5 accounts, 50,000
// alerts and 100,000 orders (database on tmpfs). Target: p99 under 20 ms;
// the p99 of each run is reported as the counter p99_ms. With write_first=1
// an alert is stored before each request, so every answer is built afresh.
// With far=1 the client asks from 127.0.0.2 and takes gzip, as a browser on
// another computer does: wire_bytes is what crossed, cpu_ms the process's
// CPU per answer (the server's loop and curl's decoding). Each run without
// far also times gzip over its last answer at levels 1 and 6 (gz<level>_us,
// gz<level>_bytes: the compressor alone, as the server calls it).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "executor/api/app.h"
#include "executor/core/json.h"
#include "executor/core/util.h"
#include "executor/net/compression.h"
#include "executor/net/http_server.h"
#include "executor/server/core.h"
#include "executor/store/store.h"
#include "executor/store/sql/sql.h"

namespace {

namespace fs = std::filesystem;
using executor::Json;

constexpr int STRATEGIES = 20, ACCOUNTS = 5;
// BENCH_QUICK=1 (the benchmarks' test seeding bench/state_vs_nginx.sh's
// folder): a tenth of the rows and of the requests, to see it run.
const bool QUICK = [] {
  const char* q = std::getenv("BENCH_QUICK");
  return q && std::string(q) == "1";
}();
const int ALERTS = QUICK ? 5000 : 50000, ORDERS = QUICK ? 10000 : 100000;

// BENCH_STATE_DIR names the data folder (kept, for bench/state_vs_nginx.sh
// to serve with the server program); else a fresh one on tmpfs.
fs::path scratch_dir() {
  if (const char* given = std::getenv("BENCH_STATE_DIR")) {
    fs::create_directories(given);
    return given;
  }
  fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  fs::path dir = base / ("zexec-bench-state-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  return dir;
}

void seed(executor::Store& S) {
  const Json inst{{"exch", "NFO"}, {"symbol", "NIFTY"}, {"type", "CE"}, {"expiry", "2026-01-29"},
                  {"strike", "24500"}, {"lot_size", 75}};
  const std::string inst_text = executor::dumps(inst);
  const std::string today = executor::iso().substr(0, 10);
  S.transaction([&] {
    for (int a = 0; a < ACCOUNTS; ++a)
      S.sql().x("INSERT INTO accounts(account_ref, broker, label, mode, created_at) VALUES(?, 'paper', ?, 'paper', ?)",
                {"B" + std::to_string(a), "Bench " + std::to_string(a), today});
    for (int s = 0; s < STRATEGIES; ++s)
      S.sql().x(
          "INSERT INTO strategies(id, name, source, code, settings, created_at) VALUES(?, ?, 'zentrovia', ?, '{}', ?)",
          {"s" + std::to_string(s), "Strategy " + std::to_string(s), "C" + std::to_string(s), today});
    for (int i = 0; i < ALERTS; ++i) {
      char at[64];
      // Spread over the last days, the newest today.
      std::snprintf(at, sizeof at, "%sT%02d:%02d:%02d.%03d+05:30", (i % 4 == 0 ? today : "2025-12-01").c_str(),
                    (i / 3600) % 24, (i / 60) % 60, i % 60, i % 1000);
      S.sql().x(
          "INSERT INTO alerts(id, source, kind, strategy, received_at, result, reason, detail, msg) "
          "VALUES(?, 'zentrovia', 'entry', ?, ?, 'traded', 'ok', '{}', '{}')",
          {"a" + std::to_string(i), "s" + std::to_string(i % STRATEGIES), std::string(at)});
    }
    for (int i = 0; i < ORDERS; ++i)
      S.sql().x(
          "INSERT INTO orders(order_ref, alert_id, strategy, account_ref, inst, side, qty, status, created_at, "
          "group_id, purpose) VALUES(?, ?, ?, ?, ?, 'buy', 75, ?, ?, ?, 'open')",
          {"o" + std::to_string(i), "a" + std::to_string(i % ALERTS), "s" + std::to_string(i % STRATEGIES),
           "B" + std::to_string(i % ACCOUNTS), inst_text, i % 5000 == 0 ? "open" : "complete", today,
           "g" + std::to_string(i / 2)});
  });
}

double process_cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// gzip of `body` at `level`, timed alone over many rounds.
void time_gzip(benchmark::State& state, const std::string& body, int level) {
  constexpr int ROUNDS = 200;
  std::size_t bytes = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < ROUNDS; ++i) bytes = executor::net::gzip_text(body, level).size();
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / ROUNDS;
  state.counters["gz" + std::to_string(level) + "_us"] = us;
  state.counters["gz" + std::to_string(level) + "_bytes"] = static_cast<double>(bytes);
}

size_t keep(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

void BM_State(benchmark::State& state) {
  // No machine lookups at the Core's start.
  ::setenv("EXECUTOR_METADATA_URL", "", 1);
  ::setenv("EXECUTOR_IP_ECHO_URL", "", 1);
  const fs::path dir = scratch_dir();
  {
    boost::asio::io_context io;
    executor::Core core(io.get_executor(), dir.string());
    seed(core.store());
    executor::net::HttpServer server(io.get_executor(), executor::net::ServerOptions{});
    executor::create_app(core, server);
    core.bind_host = "127.0.0.1";
    server.listen();
    auto serving = boost::asio::co_spawn(io, server.serve(), boost::asio::use_future);
    std::thread loop([&] { io.run(); });

    CURL* curl = curl_easy_init();
    std::string body;
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    const std::string setup = R"({"password": "bench password"})";
    curl_easy_setopt(curl, CURLOPT_URL, (base + "/api/setup").c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, setup.c_str());
    curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, (base + "/api/state").c_str());
    const bool far = state.range(1) != 0;
    if (far) {
      // The session is the address's own: signed in again from there.
      curl_easy_setopt(curl, CURLOPT_INTERFACE, "127.0.0.2");
      curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
      const std::string login = R"({"username": "admin", "password": "bench password"})";
      curl_easy_setopt(curl, CURLOPT_URL, (base + "/api/login").c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, login.c_str());
      curl_easy_perform(curl);
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(curl, CURLOPT_URL, (base + "/api/state").c_str());
    }

    // Arg 1: a new alert of today is stored before each request, so that
    // no answer can come from what an earlier one read.
    const bool write_first = state.range(0) != 0;
    std::vector<double> ms;
    int written = 0;
    curl_off_t wire = 0;
    const double cpu0 = process_cpu_ms();
    for (auto _ : state) {
      if (write_first) {
        state.PauseTiming();
        core.store().sql().x(
            "INSERT INTO alerts(id, source, kind, strategy, received_at, result) "
            "VALUES(?, 'zentrovia', 'entry', 's1', ?, 'traded')",
            {"w" + std::to_string(written++), executor::iso()});
        state.ResumeTiming();
      }
      body.clear();
      const auto t0 = std::chrono::steady_clock::now();
      const CURLcode rc = curl_easy_perform(curl);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &wire);
      if (rc != CURLE_OK || status != 200) state.SkipWithError("GET /api/state failed");
    }
    if (!ms.empty()) state.counters["cpu_ms"] = (process_cpu_ms() - cpu0) / static_cast<double>(ms.size());
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["bytes"] = static_cast<double>(body.size());
    state.counters["wire_bytes"] = static_cast<double>(wire);
    if (!far)
      for (int level : {1, 6}) time_gzip(state, body, level);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    server.stop();
    loop.join();
    serving.get();
  }
  if (!std::getenv("BENCH_KEEP") && !std::getenv("BENCH_STATE_DIR")) fs::remove_all(dir);
}
BENCHMARK(BM_State)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"write_first", "far"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(QUICK ? 30 : 300);

}  // namespace
