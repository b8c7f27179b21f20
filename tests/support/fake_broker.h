// A fake broker for tests: an HTTPS (or plain HTTP) and websocket server on
// 127.0.0.1 with scripted replies per route and a log of every request
// exactly as it arrived. It runs on its own thread, so any client can talk
// to it. Plus the golden-request comparison for driver unit tests.
#pragma once
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "executor/core/json.h"
#include "executor/core/models.h"

namespace executor::test {

// One request as the fake broker received it: header names in their case
// and order, the body's bytes.
struct Received {
  std::string method;
  std::string target;  // path and query, as sent
  Headers headers;
  std::string body;
  std::string path() const { return target.substr(0, target.find('?')); }
};

struct Reply {
  int status = 200;
  Headers headers;
  std::string body;
  static Reply json(const Json& body, int status = 200);
  static Reply text(std::string body, int status = 200);
};

class FakeBroker {
 public:
  using Handler = std::function<Reply(const Received&)>;

  // `dir` holds the test CA and the server's certificate (tls = true).
  explicit FakeBroker(const std::filesystem::path& dir, bool tls = true);
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>" (or http), and the websocket form.
  std::string origin() const;
  std::string ws_origin() const;
  // The CA that signed the server's certificate.
  std::filesystem::path ca_file() const { return ca_file_; }

  // Every request to METHOD path (the query is ignored) gets this reply.
  void on(const std::string& method, const std::string& path, Reply reply);
  void on(const std::string& method, const std::string& path, Handler handler);
  // One-off replies, used in order before the standing one.
  void then(const std::string& method, const std::string& path, Reply reply);

  // A websocket route: frames sent right after the upgrade.
  void on_ws(const std::string& path, std::vector<std::string> greeting = {});
  // Sends a text frame on every open websocket.
  void ws_push(const std::string& frame);
  // Sends a binary frame of these bytes on every open websocket.
  void ws_push_binary(const std::string& bytes);
  // Closes the socket of every open websocket without a closing handshake,
  // as a lost connection does.
  void ws_drop();
  // Text frames received over websockets, in arrival order.
  std::vector<std::string> ws_received() const;
  // Waits (up to `seconds`) until `n` websocket frames have arrived.
  bool wait_ws_received(std::size_t n, double seconds = 20) const;

  // Every request so far, in arrival order (websocket upgrades included).
  std::vector<Received> requests() const;
  // Waits (up to `seconds`) until `n` requests have arrived.
  bool wait_requests(std::size_t n, double seconds = 20) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = true;
  std::filesystem::path ca_file_;
};

// What a driver's request must look like on the wire.
struct GoldenRequest {
  std::string method;
  std::string url;  // with its query string
  Headers headers;  // every header, in order, case as written
  std::string body;
};

// Compares a driver's request, in its wire form, with the golden one:
// method, address, header names/values/order and the exact body bytes.
::testing::AssertionResult matches_golden(const Request& got, const GoldenRequest& want);
// Compares what the fake broker received with the golden request; the
// golden address's path and query must equal the received target. Headers
// that the HTTP client adds on its own (Host, User-Agent, Accept...) are
// allowed: the golden headers must appear in the same order among them.
::testing::AssertionResult matches_golden(const Received& got, const GoldenRequest& want);

}  // namespace executor::test
