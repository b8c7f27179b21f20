// For the entries whose calls are coroutines: each runs on a loop of its own.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>

namespace executor::fuzz {

// Runs `op` on a loop of its own to its end; what it raises is raised here.
inline void run_alone(boost::asio::awaitable<void> op) {
  boost::asio::io_context io;
  std::exception_ptr failed;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) { failed = e; });
  io.run();
  if (failed) std::rethrow_exception(failed);
}

}  // namespace executor::fuzz
