/*
 * Runs the server as a coroutine on the test's own loop, which turns only inside `send` and the
 * destructor.
 */
#include "tests/support/app_serving.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "executor/net/loop.h"
#include "tests/support/support.h"

namespace executor::test {

AppServing::AppServing(boost::asio::io_context& io, net::HttpServer& server) : io_(io), server_(server) {
  server_.listen();
  serving_ = boost::asio::co_spawn(io_, server_.serve(), boost::asio::use_future);
}

AppServing::~AppServing() {
  server_.stop();
  // A loop that ran out of work returns at once until restarted, so the wait below could not
  // progress.
  io_.restart();
  while (serving_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    if (io_.run_one() == 0) io_.restart();
  try {
    // Rethrows what ended the serving; it must not leave a destructor.
    serving_.get();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "serving ended with: " << e.what();
  }
}

HttpReply AppServing::send(const HttpCall& call) {
  const int port = server_.port();
  return run(io_, net::Blocking::shared().run([port, call] { return request(port, call); }));
}

}  // namespace executor::test
