// The stand-in Zentrovia signal service (tests/peers/signal_service.js) over
// wss on loopback, with its own certificate authority.
#pragma once
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "executor/core/json.h"
#include "executor/core/util.h"
#include "executor/net/http_client.h"
#include "executor/net/loop.h"
#include "tests/support/node_peer.h"
#include "tests/support/support.h"

namespace executor::test {

struct SignalService {
  TempDir dir;
  TestCa ca = make_test_ca(dir.path());
  std::pair<fs::path, fs::path> cert = ca.issue("service", "127.0.0.1");
  NodePeer peer{"signal_service.js", {"--tls", cert.first.string(), cert.second.string()}};

  std::string address() const { return "https://127.0.0.1:" + std::to_string(peer.port()); }
};

// The service's control routes (/ctl/...) and waits on the link under test.
// Both run the test's loop, so the link keeps working while they wait.
class ServiceControl {
 public:
  ServiceControl(boost::asio::io_context& io, const SignalService& service)
      : io_(io), address_(service.address()), client_(io.get_executor(), {.tls = {.ca_file = service.ca.ca_cert.string()}}) {}

  // The control route's JSON answer; anything but 200 throws.
  Json ctl(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    Request req{.method = method, .url = address_ + path};
    if (method == "POST") req.json = body;
    net::HttpReply reply = run(io_, client_.request(std::move(req)));
    if (reply.status != 200) throw std::runtime_error("control " + path + " answered " + std::to_string(reply.status));
    return loads(reply.body);
  }
  // Polls `ready` for up to 15 s of loop time; `what` names it in the timeout.
  void until(const std::function<bool()>& ready, const std::string& what) {
    for (int i = 0; i < 3000; ++i) {
      if (ready()) return;
      run(io_, net::sleep_for(0.005));
    }
    throw std::runtime_error("timed out waiting for " + what);
  }

 private:
  boost::asio::io_context& io_;
  std::string address_;
  net::HttpClient client_;
};

// An entry alert of `client` for strategy s1 that buys one lot (75) of a
// NIFTY call at 100, valid from now for 300 days (far enough ahead for
// either clock: the test's own or the service's).
inline Json entry_alert(const std::string& id, const std::string& client) {
  const DateTime now = now_ist();
  const Json inst = {{"exch", "NFO"}, {"symbol", "NIFTY"}, {"type", "CE"}, {"expiry", "2026-12-31"},
                     {"strike", "22000"}, {"lot_size", 75}};
  return {{"v", 1},
          {"kind", "entry"},
          {"id", id},
          {"client", client},
          {"strategy", {{"id", "s1"}, {"name", "Flow"}}},
          {"at", iso(now)},
          {"expires_at", iso(now + std::chrono::hours(24 * 300))},
          {"body",
           {{"legs", Json::array({Json{{"inst", inst}, {"side", "buy"}, {"qty", 75}, {"ref", {{"price", 100}}}}})},
            {"target", Json::array({Json{{"inst", inst}, {"qty", 75}}})}}}};
}

}  // namespace executor::test
