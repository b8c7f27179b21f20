// Whether the cloud executor answers, which version it runs, and which
// certificate it presents. Its certificate is self-signed or one it got for
// itself and may change while it runs, so nothing is verified when probing:
// the fingerprint seen is kept as the pin that the signed-in client holds
// the server to, and a check adopts the one presented now.
#include <chrono>
#include <string>

#include "executor/cloud/cloud.h"
#include "executor/core/json_reader.h"
#include "executor/net/http_client.h"
#include "executor/net/loop.h"

namespace executor::cloud {
namespace {

constexpr double PROBE_TIMEOUT_S = 8;

}  // namespace

bool ProbeResult::ready() const { return !version().empty(); }

std::string ProbeResult::version() const {
  if (!info || !info->is_object()) return {};
  return reader::text_at(*info, "version");
}

boost::asio::awaitable<ProbeResult> Cloud::_probe(std::string ip) {
  std::exception_ptr failed;
  ProbeResult result;
  try {
    auto ex = co_await boost::asio::this_coro::executor;
    net::TlsOptions tls;
    tls.insecure = true;
    net::HttpClient client(ex, net::HttpClientOptions{.tls = tls, .reuse_connections = false});
    Request req;
    req.method = "GET";
    req.url = "https://" + ip + ":" + std::to_string(PORT) + "/api/auth";
    req.timeout = 0;  // the per-phase limit alone
    net::CallOptions options;
    options.phase_timeout = PROBE_TIMEOUT_S;
    options.peer_certificate = true;
    net::HttpReply reply = co_await client.request(std::move(req), options);
    client.close();
    result.fingerprint = sha256_hex(reply.peer_certificate);
    if (reply.status == 200) result.info = loads(reply.body);
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    failed = std::current_exception();
  }
  if (failed) co_return ProbeResult{};
  co_return result;
}

boost::asio::awaitable<std::string> Cloud::_wait_ready(const std::string& ip, double wait_s, double every) {
  const auto start = std::chrono::steady_clock::now();
  const auto budget = net::seconds_to_duration(wait_s);
  while (std::chrono::steady_clock::now() - start < budget) {
    const ProbeResult seen = co_await probe(ip);
    if (seen.ready()) {
      _save(Json{{"cert_sha256", seen.fingerprint}});
      co_return seen.version();
    }
    co_await net::sleep_for(every);
  }
  const long minutes = static_cast<long>(wait_s / 60);
  throw CloudError("The server didn't answer on https://" + ip + ":" + std::to_string(PORT) + " within " +
                   std::to_string(minutes) +
                   " minutes. It may still be installing: press Check again in a few minutes");
}

boost::asio::awaitable<Json> Cloud::check() {
  const std::string ip = reader::text_at(state(), "ip");
  if (ip.empty()) throw CloudError("No cloud server yet");
  const ProbeResult seen = co_await probe(ip);
  if (!seen.ready()) {
    _save(Json{{"checked_at", _now_iso()}});
    co_return Json{{"ok", false}};
  }
  const std::string pinned = reader::text_at(state(), "cert_sha256");
  if (!pinned.empty() && !seen.fingerprint.empty() && pinned != seen.fingerprint)
    _step("The server's certificate changed; using the new one");
  _save(Json{{"status", "ready"},
             {"version", seen.version()},
             {"cert_sha256", seen.fingerprint.empty() ? pinned : seen.fingerprint},
             {"checked_at", _now_iso()},
             {"error", ""}});
  co_return Json{{"ok", true}, {"version", seen.info->at("version")}};
}

}  // namespace executor::cloud
