// The stand-in Zentrovia signal service (tests/peers/signal_service.js) over
// wss on loopback, with its own certificate authority.
#pragma once
#include <string>
#include <utility>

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

}  // namespace executor::test
