// Manual operations ordered through the signal service: the runner, which
// serialises operations per account and records each outcome on its alert.
#include "executor/core/json_reader.h"
#include "executor/engine/engine.h"
#include "executor/engine/envelope.h"

namespace executor {

namespace {

constexpr std::array<std::string_view, 6> MANUAL_EXTRAS = {"kept",      "text",       "seen",
                                                           "resync_id", "refresh_id", "retry_after_s"};

Json list_or_empty(const Json& r, std::string_view key) {
  const Json* v = reader::member(r, key);
  return v && v->is_array() ? *v : Json::array();
}

}  // namespace

boost::asio::awaitable<Json> Engine::_run_manual(ManualJob job) {
  const Json& body = reader::object_at(job.env, "body");
  const std::string acct = reader::text_or_empty(reader::member(body, "account_ref"));
  // Named first: GCC 12 mishandles temporaries inside a co_await expression.
  net::AsyncMutex& account_lock = _manual_locks[acct.empty() ? std::string("*") : acct];
  Json r;
  std::exception_ptr failed;
  try {
    net::AsyncMutex::Guard guard = co_await account_lock.scoped();
    r = co_await _manual(job.env, job.now, job.source);
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    failed = std::current_exception();
  }
  try {
    if (failed) std::rethrow_exception(failed);
    const std::string reason = reader::text_or_empty(reader::member(r, "reason"));
    const std::string result = reader::text_or_empty(reader::member(r, "result"));
    _update_alert(envelope::alert_id(job.env), result, reason, r);
    Json extra = {{"orders", list_or_empty(r, "orders")}, {"accounts", list_or_empty(r, "accounts")}};
    for (std::string_view k : MANUAL_EXTRAS)
      if (const Json* v = reader::member(r, k)) extra[std::string(k)] = *v;
    co_return job.done(result, reason, extra);
  } catch (const std::exception& e) {
    co_return record_failure(job.env, nullptr, job.source, false, job.done, e, Json::object());
  }
}

boost::asio::awaitable<Json> Engine::_manual(Json /*env*/, DateTime /*now*/, std::string /*source*/) {
  // The operations themselves are not built yet: every op is answered as an
  // operation this executor does not support.
  co_return Json{{"result", "refused"}, {"reason", "op_not_supported"}};
}

}  // namespace executor
