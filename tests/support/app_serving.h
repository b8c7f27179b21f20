// A web application served on loopback for the length of a test: it starts
// listening at once, serves on the test's io_context while the test's
// calls run, and is stopped (its stop hooks run) when this goes.
#pragma once
#include <boost/asio/io_context.hpp>

#include <future>

#include "executor/net/http_server.h"
#include "tests/support/server_run.h"

namespace executor::test {

class AppServing {
 public:
  AppServing(boost::asio::io_context& io, net::HttpServer& server);
  ~AppServing();
  AppServing(const AppServing&) = delete;
  AppServing& operator=(const AppServing&) = delete;

  // One curl call, run off the loop so that the server keeps answering.
  HttpReply send(const HttpCall& call);

 private:
  boost::asio::io_context& io_;
  net::HttpServer& server_;
  std::future<void> serving_;
};

}  // namespace executor::test
