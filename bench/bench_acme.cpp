// The certificate side's own work: signing an ACME request (one P-256
// signature plus the JSON and base64url around it), making the built-in pair,
// reading a two-certificate chain, and the certificate manager's status with
// a Let's Encrypt chain in force. Targets: _sign p50 under 60 us, ensure_cert
// under 10 ms, cert_info under 100 us, status p50 under 300 us.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "bench/bench_util.h"
#include "executor/certs/acme.h"
#include "executor/certs/certs.h"
#include "executor/certs/manager.h"
#include "executor/certs/tls.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"

namespace {

namespace fs = std::filesystem;
using namespace executor;

fs::path scratch(const std::string& name) {
  fs::path p = fs::temp_directory_path() / ("bench_acme_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// Times each call on its own so the median is reported beside the mean.
template <typename F>
void timed(benchmark::State& st, F&& f) {
  std::vector<double> us;
  for (auto _ : st) {
    const auto t0 = bench::Steady::now();
    f();
    us.push_back(bench::ms_since(t0) * 1000);
  }
  st.counters["p50_us"] = bench::quantile(us, 0.5);
  st.counters["p99_us"] = bench::quantile(us, 0.99);
}

void BM_SignOrderPayload(benchmark::State& st) {
  boost::asio::io_context io;
  certs::Client client(io.get_executor(), certs::new_key());
  client.kid = "https://acme-v02.api.letsencrypt.org/acme/acct/1234567890";
  const Json payload = object_of("identifiers", Json::array({object_of("type", "ip", "value", "203.0.113.7")}),
                                 "profile", "shortlived");
  const std::string url = "https://acme-v02.api.letsencrypt.org/acme/new-order";
  timed(st, [&] { benchmark::DoNotOptimize(client._sign(url, payload, "nonce-Zm9vYmFyYmF6cXV4")); });
  client.close();
}
BENCHMARK(BM_SignOrderPayload);

void BM_EnsureCertMakingAPair(benchmark::State& st) {
  const fs::path dir = scratch("ensure");
  timed(st, [&] {
    fs::remove_all(dir / "tls");
    benchmark::DoNotOptimize(certs::ensure_cert(dir.string(), "executor.example.com"));
  });
  fs::remove_all(dir);
}
BENCHMARK(BM_EnsureCertMakingAPair)->Unit(benchmark::kMillisecond);

void BM_CertInfoOfATwoCertificateChain(benchmark::State& st) {
  const fs::path dir = scratch("info");
  const auto a = certs::ensure_cert((dir / "a").string(), "203.0.113.7");
  const auto b = certs::ensure_cert((dir / "b").string(), "");
  std::ofstream(dir / "chain.pem") << std::ifstream(a.cert_path).rdbuf() << std::ifstream(b.cert_path).rdbuf();
  const std::string chain = (dir / "chain.pem").string();
  timed(st, [&] { benchmark::DoNotOptimize(certs::cert_info(chain)); });
  fs::remove_all(dir);
}
BENCHMARK(BM_CertInfoOfATwoCertificateChain);

// What GET /api/https costs: the pair picked, its chain read, the settings
// section and the machine identity.
void BM_StatusWithALetsEncryptChain(benchmark::State& st) {
  const fs::path dir = scratch("status");
  ::setenv("EXECUTOR_TLS", "1", 1);
  {
    Store store((dir / "executor.db").string());
    Settings settings(store);
    settings.update(Json{{"https", {{"mode", "letsencrypt"}, {"address_type", "domain"}, {"domain", "x.example.com"}}}});
    const auto leaf = certs::ensure_cert((dir / "leaf").string(), "x.example.com");
    const auto ca = certs::ensure_cert((dir / "ca").string(), "");
    const fs::path acme = certs::_dir(dir.string());
    fs::create_directories(acme);
    std::ofstream(acme / "cert.pem") << std::ifstream(leaf.cert_path).rdbuf() << std::ifstream(ca.cert_path).rdbuf();
    fs::copy_file(leaf.key_path, acme / "key.pem");
    boost::asio::io_context io;
    const Json identity = Json{{"public_ip", "203.0.113.7"}, {"mac", ""}, {"local_ip", "10.0.0.5"}};
    certs::CertManager manager(io.get_executor(), settings, store,
                               certs::ManagerPorts{nullptr, nullptr, [&] { return identity; }, nullptr}, dir.string());
    if (manager.status()["source"] != "letsencrypt") st.SkipWithError("the chain is not in force");
    timed(st, [&] { benchmark::DoNotOptimize(manager.status()); });
  }
  ::unsetenv("EXECUTOR_TLS");
  fs::remove_all(dir);
}
BENCHMARK(BM_StatusWithALetsEncryptChain);

}  // namespace
