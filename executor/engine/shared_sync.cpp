#include "executor/engine/shared_sync.h"

#include "executor/net/loop.h"
#include "executor/net/wakeup.h"
#include "executor/store/store.h"

namespace executor {

boost::asio::awaitable<void> commit_shared(Store& store, std::function<void()> body,
                                           net::AsyncMutex::Guard held) {
  store.unsynced(body);
  held.release();
  co_await net::next_turn();
  // Built apart from the co_await: GCC 12 destroys temporaries of a
  // co_await expression twice.
  auto synced = net::finished_elsewhere([&store](net::Finish done) { store.sync_log_apart(std::move(done)); });
  co_await std::move(synced);
}

}  // namespace executor
