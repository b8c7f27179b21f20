// Commits that requests coming together make durable with one sync.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <functional>

#include "executor/net/async_mutex.h"

namespace executor {

class Store;

// Runs `body` with its commits unsynced, lets `held` go, and in the loop's
// next turn makes them durable with one sync of the log, which the commits
// of every request handled in this turn share. DbError from `body`, or from
// the sync, when the commits may then be lost with a power cut.
boost::asio::awaitable<void> commit_shared(Store& store, std::function<void()> body,
                                           net::AsyncMutex::Guard held = {});

}  // namespace executor
