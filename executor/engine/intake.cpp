// The one entry of every alert: decided under the engine lock; a manual job,
// the capture and the acknowledgement run after it, so a slow operation or
// sink never holds up the next decision. The caller's rows about the alert
// commit with the decision, or on their own when it had no transaction.
// The decision's commits are unsynced and made durable before anything
// else is done about it, by one sync asked for in the loop's next turn and
// made on the store's own thread, which alerts that come together share;
// the orders it journalled start once it is done.
// Even so, no order could go out unrecorded: a live order's sent mark is a
// synced commit, which makes every commit before it durable, and a paper
// order's book sits after them in the same log.
#include "executor/accounts/gateway.h"
#include "executor/core/json_reader.h"
#include "executor/engine/engine.h"
#include "executor/engine/records/envelope.h"
#include "executor/engine/records/errors.h"
#include "executor/engine/shared_sync.h"
#include "executor/net/wakeup.h"

namespace executor {

namespace {

std::string result_of(const Decider::Decision& decided) {
  if (const Json* ack = std::get_if<Json>(&decided)) return reader::text_or_empty(reader::member(*ack, "result"));
  return "pending";  // a manual job's row, until the job ends
}

}  // namespace

boost::asio::awaitable<Json> Engine::on_message(Json env, Json seq, std::string source, bool replay, bool trusted,
                                                Decider::WithAnswer with_answer) {
  // The signature is checked before the lock: it reads the envelope and the
  // keys alone, and every other alert waits while the lock is held.
  const std::optional<bool> signed_ok = trusted ? std::nullopt : decider_.signature_holds(env);
  const std::string id = envelope::alert_id(env);
  Decider::Decision decided;
  // A disk that fails before the decision is committed leaves the alert not
  // taken; one that fails after it must not be told as that, or the alert
  // is sent again.
  bool committed = false;
  try {
    // Alerts that come together are decided a share of the loop's turn at a
    // time: a burst of them would otherwise be decided all in one turn while
    // every other request waits.
    co_await net::share_turn();
    net::AsyncMutex::Guard guard = co_await lock.scoped();
    auto deciding = commit_shared(
        store,
        [&] {
          net::TurnSlice slice;
          decided = decider_.decide(env, seq, source, replay, trusted, signed_ok, &with_answer);
          committed = true;
        },
        std::move(guard));
    co_await std::move(deciding);
  } catch (const DbError& e) {
    if (!committed) throw;
    throw DecidedAlertError(e, id, result_of(decided), "", DecidedAlertError::Known::maybe);
  }
  const std::string decision = result_of(decided);
  // A manual job's own result, once it has one; its rows' durability is the
  // store's to tell.
  std::string answered;
  try {
    Json ack;
    if (auto* job = std::get_if<ManualJob>(&decided)) {
      ack = co_await operations_.run_manual(std::move(*job));
      answered = reader::text_or_empty(reader::member(ack, "result"));
    } else {
      ack = std::move(std::get<Json>(decided));
    }
    if (with_answer) store.transaction([&] { with_answer(ack); });
    if (CallRecorder* rec = gateway.recorder(); rec && !replay && rec->on()) rec->zentrovia(env, ack, source);
    co_await notices_.ack(source, ack);
    co_return ack;
  } catch (const DecidedAlertError&) {
    throw;
  } catch (const DbError& e) {
    throw DecidedAlertError(e, id, decision, answered,
                            DecidedAlertError::after_decision(decision, answered, store.log_durable()));
  }
}

}  // namespace executor
