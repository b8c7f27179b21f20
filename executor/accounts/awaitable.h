// The coroutine type of the accounts' calls that wait (on the event loop).
#pragma once
#include <boost/asio/awaitable.hpp>

namespace executor {

template <typename T>
using awaitable = boost::asio::awaitable<T>;

}  // namespace executor
