// The web application of a test's Core served on loopback by the real HTTP
// server, for the API tests (their programs link the web API): set up with
// the first administrator, stopped and drained at the end, and called with
// curl off the loop so that the server keeps answering.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "executor/api/app.h"
#include "executor/core/json.h"
#include "executor/net/http_server.h"
#include "executor/net/loop.h"
#include "executor/server/core.h"
#include "tests/support/server_run.h"
#include "tests/support/support.h"

namespace executor::test {

class AppServer {
 public:
  // Serves `core`'s application and signs up the administrator "admin" with
  // `password`; the session's cookies live in `jar`.
  AppServer(boost::asio::io_context& io, Core& core, const fs::path& jar, const std::string& password)
      : io_(io), jar_(jar), server(io.get_executor(), net::ServerOptions{}) {
    create_app(core, server);
    core.bind_host = "127.0.0.1";
    server.listen();
    serving_ = boost::asio::co_spawn(io, server.serve(), boost::asio::use_future);
    signed_up = as_admin("POST", "/api/setup", Json{{"password", password}}).status == 200;
  }
  ~AppServer() {
    server.stop();
    io_.restart();
    while (serving_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      if (io_.run_one() == 0) io_.restart();
    serving_.get();
  }
  AppServer(const AppServer&) = delete;
  AppServer& operator=(const AppServer&) = delete;

  // One curl call, run off the loop.
  HttpReply send(HttpCall c) {
    const int port = server.port();
    return run(io_, net::Blocking::shared().run([port, c] { return request(port, c); }));
  }
  HttpReply as_admin(const std::string& method, const std::string& path,
                     const std::optional<Json>& body = std::nullopt) {
    return send(HttpCall{method, path, {}, body ? std::optional(body->dump()) : std::nullopt, jar_});
  }

 private:
  boost::asio::io_context& io_;
  fs::path jar_;
  std::future<void> serving_;

 public:
  net::HttpServer server;
  bool signed_up = false;
};

}  // namespace executor::test
