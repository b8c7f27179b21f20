// How long an operation holds the event loop without yielding, seen as the
// worst lateness of a 1 ms heartbeat timer running beside it (benchmarks).
#pragma once
#include <boost/asio/awaitable.hpp>

namespace executor::test {

// Runs `op` beside the heartbeat and gives the heartbeat's worst lateness in
// milliseconds; errors of `op` reach the caller once the heartbeat ended.
boost::asio::awaitable<double> loop_hold_ms(boost::asio::awaitable<void> op);

}  // namespace executor::test
