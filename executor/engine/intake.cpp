// The one entry of every alert: decided under the engine lock; a manual job,
// the capture and the acknowledgement run after it, so a slow operation or
// sink never holds up the next decision. The caller's rows about the alert
// commit with the decision, or on their own when it had no transaction.
// The decision's commits are unsynced and made durable before anything
// else is done about it, by one sync in the loop's next turn, which alerts
// that come together share; the orders it journalled start the turn after.
// Even so, no order could go out unrecorded: a live order's sent mark is a
// synced commit, which makes every commit before it durable, and a paper
// order's book sits after them in the same log.
#include "executor/accounts/accounts.h"
#include "executor/accounts/gateway.h"
#include "executor/engine/engine.h"
#include "executor/net/wakeup.h"

namespace executor {

boost::asio::awaitable<Json> Engine::on_message(Json env, Json seq, std::string source, bool replay, bool trusted,
                                                Decider::WithAnswer with_answer) {
  // The signature is checked before the lock: it reads the envelope and the
  // keys alone, and every other alert waits while the lock is held.
  const std::optional<bool> signed_ok = trusted ? std::nullopt : decider_.signature_holds(env);
  Decider::Decision decided;
  {
    net::AsyncMutex::Guard guard = co_await lock.scoped();
    store.unsynced([&] { decided = decider_.decide(env, seq, source, replay, trusted, signed_ok, &with_answer); });
  }
  co_await net::next_turn();
  store.sync_log();
  Json ack;
  if (auto* job = std::get_if<ManualJob>(&decided))
    ack = co_await operations_.run_manual(std::move(*job));
  else
    ack = std::move(std::get<Json>(decided));
  if (with_answer) store.transaction([&] { with_answer(ack); });
  if (CallRecorder* rec = accounts.recorder(); rec && !replay && rec->on()) rec->zentrovia(env, ack, source);
  co_await notices_.ack(source, ack);
  co_return ack;
}

}  // namespace executor
