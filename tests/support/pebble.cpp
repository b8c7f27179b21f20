#include "tests/support/pebble.h"

#include <stdexcept>

#include "executor/core/json.h"

namespace executor::test {

Pebble::Pebble(const fs::path& dir, int http_port, PebbleOptions options)
    : dir_(dir), ca_(make_test_ca(dir / "ca")) {
  fs::create_directories(dir_);
  const auto [cert, key] = ca_.issue("pebble");
  port_ = free_port();
  management_port_ = free_port();
  const int dns_port = free_port();
  const int dns_management_port = free_port();
  const Json config = {{"pebble",
                        {{"listenAddress", "127.0.0.1:" + std::to_string(port_)},
                         {"managementListenAddress", "127.0.0.1:" + std::to_string(management_port_)},
                         {"certificate", cert.string()},
                         {"privateKey", key.string()},
                         {"httpPort", http_port},
                         {"tlsPort", free_port()},
                         {"ocspResponderURL", ""},
                         {"externalAccountBindingRequired", false}}}};
  write_file(dir_ / "pebble.json", config.dump());
  // Pebble looks up AAAA records first; the responders here are IPv4 only.
  dns_ = std::make_unique<Process>(
      std::vector<std::string>{"pebble-challtestsrv", "-dns01", "127.0.0.1:" + std::to_string(dns_port), "-http01", "",
                               "-https01", "", "-tlsalpn01", "", "-defaultIPv6", "", "-management",
                               "127.0.0.1:" + std::to_string(dns_management_port)},
      dir_ / "dns.log");
  // The variables reach Pebble through env(1): the test process keeps its own.
  pebble_ = std::make_unique<Process>(
      std::vector<std::string>{"env", "PEBBLE_VA_NOSLEEP=1",
                               "PEBBLE_WFE_NONCEREJECT=" + std::to_string(options.nonce_reject_percent),
                               "PEBBLE_AUTHZREUSE=" + std::to_string(options.authz_reuse_percent), "pebble", "-config",
                               (dir_ / "pebble.json").string(), "-dnsserver", "127.0.0.1:" + std::to_string(dns_port)},
      dir_ / "pebble.log");
  if (!wait_for_port(dns_management_port) || !wait_for_port(port_) || !wait_for_port(management_port_))
    throw std::runtime_error("pebble did not start:\n" + log() + read_file(dir_ / "dns.log"));
}

Pebble::~Pebble() {
  pebble_.reset();
  dns_.reset();
}

std::string Pebble::root_pem() const {
  const CommandResult r = sh("curl -sf --cacert '" + ca_file() + "' https://127.0.0.1:" +
                             std::to_string(management_port_) + "/roots/0");
  if (r.status != 0) throw std::runtime_error("pebble gave no root: " + r.output);
  return r.output;
}

}  // namespace executor::test
