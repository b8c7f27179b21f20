// The stand-in Zentrovia signal service (tests/peers/signal_service.js) over
// wss on loopback, with its own certificate authority.
#pragma once
#include <chrono>
#include <string>
#include <utility>

#include "executor/core/json.h"
#include "executor/core/util.h"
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
