// Pebble, the small test ACME server, started for one test on loopback with
// its mock DNS server (pebble-challtestsrv, every name answering 127.0.0.1
// and no IPv6), checking HTTP-01 on `http_port`. Its own TLS certificate
// comes from a test CA (ca_file()); the CA's root it issues under is at
// root_pem().
#pragma once
#include <memory>
#include <string>

#include "tests/support/support.h"

namespace executor::test {

struct PebbleOptions {
  int nonce_reject_percent = 0;  // PEBBLE_WFE_NONCEREJECT
  int authz_reuse_percent = 0;   // PEBBLE_AUTHZREUSE
};

class Pebble {
 public:
  Pebble(const fs::path& dir, int http_port, PebbleOptions options = {});
  ~Pebble();
  Pebble(const Pebble&) = delete;
  Pebble& operator=(const Pebble&) = delete;

  std::string directory() const { return "https://127.0.0.1:" + std::to_string(port_) + "/dir"; }
  // The CA that signed Pebble's own TLS certificate.
  std::string ca_file() const { return ca_.ca_cert.string(); }
  // The root of the chains Pebble issues (fetched from its management port).
  std::string root_pem() const;
  // What Pebble logged so far (one line per request it handled).
  std::string log() const { return read_file(dir_ / "pebble.log"); }

 private:
  fs::path dir_;
  TestCa ca_;
  int port_ = 0;
  int management_port_ = 0;
  std::unique_ptr<Process> dns_;
  std::unique_ptr<Process> pebble_;
};

}  // namespace executor::test
