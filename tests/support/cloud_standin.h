// A stand-in for the executor on a new cloud server: the project's HTTP
// server over TLS on the address the AWS model hands out (standin_ip()) and the
// cloud port, on its own thread, answering "/api/auth" as a test sets it
// and able to swap its certificate while it runs, as the real one does when
// it gets a certificate of its own.
#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/support.h"

namespace executor::test {

// A loopback address of this process's own (127.<a>.<b>.<host>), so that
// programs running side by side don't meet on the fixed cloud port.
std::string standin_ip(int host = 2);

class CloudStandIn {
 public:
  // Serves a certificate for `ip` issued by `ca`; answers 200 with
  // {"version": "2.4.1"} until told otherwise.
  CloudStandIn(const TestCa& ca, const std::string& ip = standin_ip());
  ~CloudStandIn();
  CloudStandIn(const CloudStandIn&) = delete;
  CloudStandIn& operator=(const CloudStandIn&) = delete;

  // The status and body of every later answer (JSON media type).
  void answer(int status, std::string body);
  // Serves a new certificate (new key) from the next connection on.
  void new_certificate();
  // Lower-case hex SHA-256 of the DER of the certificate served now.
  std::string fingerprint() const;
  int hits() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace executor::test
