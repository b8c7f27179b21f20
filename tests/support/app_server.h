// The web application of a test's Core served on loopback by the real HTTP
// server, for the API tests (their programs link the web API): set up with
// the first administrator, stopped and drained at the end.
#pragma once
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>

#include "executor/api/app.h"
#include "executor/core/json.h"
#include "executor/net/http_server.h"
#include "executor/server/core.h"
#include "tests/support/app_serving.h"
#include "tests/support/server_run.h"
#include "tests/support/support.h"

namespace executor::test {

class AppServer {
 public:
  // Serves `core`'s application and signs up the administrator "admin" with
  // `password`; the session's cookies live in `jar`.
  AppServer(boost::asio::io_context& io, Core& core, const fs::path& jar, const std::string& password)
      : jar_(jar), server(io.get_executor(), net::ServerOptions{}) {
    create_app(core, server);
    core.bind_host = "127.0.0.1";
    serving_.emplace(io, server);
    signed_up = as_admin("POST", "/api/setup", Json{{"password", password}}).status == 200;
  }
  ~AppServer() { serving_.reset(); }
  AppServer(const AppServer&) = delete;
  AppServer& operator=(const AppServer&) = delete;

  // One curl call, run off the loop.
  HttpReply send(HttpCall c) { return serving_->send(c); }
  HttpReply as_admin(const std::string& method, const std::string& path,
                     const std::optional<Json>& body = std::nullopt) {
    return send(HttpCall{method, path, {}, body ? std::optional(body->dump()) : std::nullopt, jar_});
  }

 private:
  fs::path jar_;

 public:
  net::HttpServer server;
  bool signed_up = false;

 private:
  std::optional<AppServing> serving_;
};

}  // namespace executor::test
