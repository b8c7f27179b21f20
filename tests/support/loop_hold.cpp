#include "tests/support/loop_hold.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <exception>

#include "executor/net/loop.h"

namespace executor::test {

boost::asio::awaitable<double> loop_hold_ms(boost::asio::awaitable<void> op) {
  using Steady = std::chrono::steady_clock;
  double worst = 0;
  bool running = true;
  auto heartbeat = [](bool& running, double& worst) -> boost::asio::awaitable<void> {
    while (running) {
      const auto t0 = Steady::now();
      co_await net::sleep_for(0.001);
      const double late = std::chrono::duration<double, std::milli>(Steady::now() - t0).count() - 1.0;
      worst = std::max(worst, late);
    }
  };
  net::Task beat = net::spawn(co_await boost::asio::this_coro::executor, heartbeat(running, worst));
  co_await net::sleep_for(0.002);
  std::exception_ptr failed = co_await net::error_as_value(std::move(op));
  running = false;
  co_await beat.wait();
  if (failed) std::rethrow_exception(failed);
  co_return worst;
}

}  // namespace executor::test
