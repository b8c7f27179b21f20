/*
 * Builds a whole engine around a store that a test can fill by hand, and records what the engine
 * sends out. The constructor ties wall time to `time` and the monotonic clock to `mono_s`, then
 * points the process-wide paper exchange at this store; the destructor cuts that link again. Rows
 * are written straight into the store's tables, past the engine's own entries, so a test can start
 * from a chosen state. The recorder sees nothing until record() registers its sink and listener.
 */
#include "tests/support/engine_env.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "executor/brokers/paper/paper_exchange.h"
#include "executor/store/sql/sql.h"

namespace executor::test {

namespace {

// Empties the process's paper exchange and binds it to `store`.
void reset_exchange(Store& store) {
  // One exchange serves the whole process, so orders, quotes and the id count of an earlier
  // environment would otherwise carry over. The guard ends with its block, before attach() is
  // called.
  auto& ex = brokers::EXCHANGE;
  {
    std::lock_guard guard(ex.lock);
    ex.orders.clear();
    ex.pos.clear();
    ex.quotes.clear();
    ex.quote_day.clear();
    ex.ids = 0;
    ex.store = nullptr;
  }
  ex.attach(store);
}

}  // namespace

Notices::AckSink AckRecorder::sink(const std::string& source) {
  return [this, source](Json ack) -> boost::asio::awaitable<void> {
    // `held_` is read once, as the ack arrives, but `sink_fails` only after the wait, so a test
    // can still decide the outcome of acks it is holding.
    if (held_) {
      // Parks this coroutine until release() posts it back.
      auto ex = co_await boost::asio::this_coro::executor;
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
          [this, ex](auto handler) {
            // The handler may be move-only while std::function needs a copyable target, hence the
            // shared pointer. Posting resumes the coroutine through its own executor instead of
            // inside release().
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            waiting_.push_back([h, ex] { boost::asio::post(ex, std::move(*h)); });
          },
          boost::asio::use_awaitable);
    }
    if (sink_fails) throw std::runtime_error("sink is down");
    acks.emplace_back(source, std::move(ack));
  };
}

void AckRecorder::release() {
  held_ = false;
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& w : waiting) w();
}

Notices::Listener AckRecorder::listener() {
  return [this](const std::string& event, const Json& data) {
    // Throws before recording, so a failed event leaves no entry in `events`.
    if (listener_fails) throw std::runtime_error("listener is down");
    events.emplace_back(event, data);
  };
}

std::vector<Json> AckRecorder::of(const std::string& event) const {
  std::vector<Json> out;
  for (const auto& [e, d] : events)
    if (e == event) out.push_back(d);
  return out;
}

// Members are built in the order the header declares them: `time` before the clock that reads it,
// `key` and `kid` before the keyring, the accounts before the engine.
EngineEnv::EngineEnv(const std::string& ca_file, const Seed& seed)
    : acc_env(ca_file, seed),
      time{DateTime::from_local(2026, 3, 2, 10, 0).timestamp()},
      clock([this] { return time.seconds; }),
      settings(store),
      key(Ed25519Key::generate()),
      keyring(Json{{kid, b64u(key.public_raw())}}),
      engine_accounts{acc_env.rows,    acc_env.roles,   acc_env.sessions, acc_env.drivers,
                      acc_env.gateway, acc_env.masters, acc_env.reads,    brokers::paper_venue()},
      engine(store, settings, clock, keyring, engine_accounts, acc_env.io.get_executor()) {
  acc_env.wall.set([this] { return time.seconds; });
  // Monotonic time is separate: advancing `time` by 60 leaves `mono_s` at 1000, so a test that
  // needs both to move changes both.
  EnginePeer(engine).placement().set_mono([this] { return mono_s; });
  reset_exchange(store);
}

EngineEnv::~EngineEnv() {
  // The engine's order tasks end before it goes, as a server's stop ends
  // them: one left waiting for a sync of the store would resume, or be
  // unwound, after the parts it uses.
  try {
    run(engine.placement().tasks().stop());
  } catch (const std::exception&) {
  }
  // The exchange outlives this environment, while the store goes with `acc_env` once this body
  // ends.
  std::lock_guard guard(brokers::EXCHANGE.lock);
  brokers::EXCHANGE.store = nullptr;
}

void EngineEnv::set_local(int y, int mo, int d, int h, int mi, int s) {
  time.set(DateTime::from_local(y, mo, d, h, mi, s));
}

void EngineEnv::add_paper(const std::string& ref, const Json& extra) { acc_env.add(ref, "paper", {}, {}, extra); }

void EngineEnv::add_live(const std::string& ref, const std::string& broker, const Json& extra) {
  // The driver is given `broker_origin` as it stands at this call, so a test sets it first.
  install_test_driver(broker, "Test broker", broker_origin);
  acc_env.add(ref, broker, {}, {}, extra);
}

void EngineEnv::add_strategy(const std::string& id, const Json& columns) {
  Json row = {{"id", id},       {"name", id},   {"source", "test"},        {"code", short_code(id)},
              {"enabled", 1},   {"settings", "{}"}, {"kill", 0},            {"created_at", iso(clock.local_now())},
              {"added", 1}};
  // Given columns replace the defaults. A map is stored as its JSON text; null, numbers and arrays
  // pass through as they are.
  for (const auto& [k, v] : columns.items()) row[k] = v.is_object() ? Json(dumps(v)) : v;
  store.sql().upsert("strategies", row, "id");
}

void EngineEnv::add_order(const std::string& ref, const std::string& sid, const std::string& acct,
                          const std::string& inst_key, const std::string& side, std::int64_t qty, const Json& extra) {
  Json row = {{"order_ref", ref}, {"alert_id", "a-" + ref}, {"strategy", sid},   {"account_ref", acct},
              {"inst_key", inst_key}, {"side", side},       {"qty", qty},        {"purpose", "open"},
              {"status", "new"},  {"broker_order_id", ""}, {"created_at", iso(clock.local_now())}};
  // Unlike in add_strategy(), a map is not turned into text here.
  for (const auto& [k, v] : extra.items()) row[k] = v;
  store.sql().upsert("orders", row, "order_ref");
}

void EngineEnv::add_traded_alert(const std::string& id, std::int64_t seq, const std::string& acct) {
  store.sql().upsert(
      "alerts",
      Json{{"id", id},
           {"seq", seq},
           {"source", "zentrovia"},
           {"result", "traded"},
           {"reason", ""},
           {"detail", dumps(Json{{"accounts", Json::array({Json{{"account", acct}, {"result", "traded"}}})}})}},
      "id");
}

void EngineEnv::set_book(const std::string& sid, const std::string& acct, const std::string& inst_key,
                         std::int64_t qty, const Json& inst) {
  Json inst_text = inst.is_null() ? Json(dumps(Instrument::from_key(inst_key).to_dict())) : Json(dumps(inst));
  // The three columns together form the key, so a second call for the same three sets the quantity
  // and does not add: 50, then 20, leaves 20.
  store.sql().upsert("book",
                     Json{{"strategy", sid},
                          {"account_ref", acct},
                          {"inst_key", inst_key},
                          {"inst", inst_text},
                          {"qty", qty},
                          {"updated_at", iso(clock.local_now())}},
                     "strategy, account_ref, inst_key");
}

void EngineEnv::record(const std::string& source) {
  engine.notices().set_ack_sink(source, rec.sink(source));
  engine.notices().add_listener(rec.listener());
}

}  // namespace executor::test
