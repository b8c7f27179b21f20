// The pair tests' hand on the stand-in signal service: its control calls,
// waits that let the loop run, and the frames it received.
#pragma once
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "executor/core/json.h"
#include "executor/net/http_client.h"
#include "executor/net/loop.h"
#include "tests/support/signal_service.h"
#include "tests/support/support.h"

namespace executor::test {

class ServiceControl {
 public:
  ServiceControl(SignalService& service, boost::asio::io_context& io)
      : service_(service), io_(io), client_(io.get_executor(), {.tls = {.ca_file = service.ca.ca_cert.string()}}) {}

  Json ctl(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    Request req{.method = method, .url = service_.address() + path};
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
  SignalService& service_;
  boost::asio::io_context& io_;
  net::HttpClient client_;
};

}  // namespace executor::test
