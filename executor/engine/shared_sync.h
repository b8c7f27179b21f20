// Commits that requests coming together make durable with one sync.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <functional>

#include "executor/net/async_mutex.h"

namespace executor {

class Store;

// Runs `body` with its commits unsynced, lets `held` go, and from the loop's
// next turn on makes them durable with one sync of the log, which the
// commits of every request handled in this turn share. The sync is made on
// the store's own thread while the loop serves other requests, and the
// caller resumes on the loop once it is done. DbError from `body`, or from
// the sync, when the commits may then be lost with a power cut.
boost::asio::awaitable<void> commit_shared(Store& store, std::function<void()> body,
                                           net::AsyncMutex::Guard held = {});

}  // namespace executor
