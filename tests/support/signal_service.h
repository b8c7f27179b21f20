// The stand-in Zentrovia signal service (tests/peers/signal_service.js) over
// wss on loopback, with its own certificate authority.
#pragma once
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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
  // Runs the loop until `ready`, looking every `step` seconds; false when
  // `seconds` passed first.
  bool wait(const std::function<bool()>& ready, double seconds = 15, double step = 0.005) {
    for (double waited = 0; waited < seconds; waited += step) {
      if (ready()) return true;
      run(io_, net::sleep_for(step));
    }
    return ready();
  }
  // As wait, throwing when the time ran out; `what` names it.
  void until(const std::function<bool()>& ready, const std::string& what, double seconds = 15) {
    if (!wait(ready, seconds)) throw std::runtime_error("timed out waiting for " + what);
  }
  // The frames of `type` received so far; with `role`, only that pair role's.
  std::vector<Json> received(const std::string& type, const std::string& role = "") {
    std::vector<Json> out;
    const Json log = ctl("GET", "/ctl/log");
    for (const Json& f : log["received"])
      if (f.value("t", "") == type && (role.empty() || f.value("from_role", "") == role)) out.push_back(f);
    return out;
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
