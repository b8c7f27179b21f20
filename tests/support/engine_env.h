// An engine on a real store with the real accounts and paper exchange, for
// the engine's tests: a clock the test sets, a test signing key, a recording
// acknowledgement sink and listener, and paper and live (TestDriver) accounts.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "executor/core/json.h"
#include "executor/core/signing.h"
#include "executor/core/util.h"
#include "executor/engine/engine.h"
#include "executor/store/settings.h"
#include "tests/support/accounts_env.h"
#include "tests/support/engine_peer.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_driver.h"

namespace executor::test {

// The machine's time as the test sets it, in seconds since the epoch.
struct TestTime {
  double seconds = 0;
  void set(const DateTime& at) { seconds = at.timestamp(); }
  void advance(double s) { seconds += s; }
};

// Acknowledgements and engine events as they arrive; either can be made to
// fail, and the sink can be made to wait for `release()`.
struct AckRecorder {
  std::vector<std::pair<std::string, Json>> acks;     // (source, ack)
  std::vector<std::pair<std::string, Json>> events;   // (event, data)
  bool sink_fails = false;
  bool listener_fails = false;

  Notices::AckSink sink(const std::string& source);
  Notices::Listener listener();
  // Events of one kind, in order.
  std::vector<Json> of(const std::string& event) const;
  // The sink holds every later ack until released.
  void hold() { held_ = true; }
  void release();

 private:
  bool held_ = false;
  std::vector<std::function<void()>> waiting_;
};

struct EngineEnv {
  // Starts on a weekday morning (Monday 2026-03-02 10:00 IST); the paper
  // exchange is cleared and attached to this store.
  // `ca_file`: trusted by the broker client (a FakeBroker's ca_file()).
  explicit EngineEnv(const std::string& ca_file = {}, const Seed& seed = {});
  ~EngineEnv();

  AccountsEnv acc_env;
  Store& store = acc_env.store;
  TestTime time;
  Clock clock;
  Settings settings;
  Ed25519Key key;
  std::string kid = "test-key";
  KeyRing keyring;
  double mono_s = 1000.0;
  TradingAccounts engine_accounts;
  Engine engine;
  AckRecorder rec;
  // Where add_live's TestDriver sends its calls (a FakeBroker's origin()).
  std::string broker_origin = "https://127.0.0.1:1";

  // The local India time the clock shows; `offset_s` moves only `now()`.
  void set_local(int y, int mo, int d, int h = 10, int mi = 0, int s = 0);
  void set_offset(double seconds) { clock.offset_s = seconds; }

  // An enabled paper account, and a live one on a TestDriver broker.
  void add_paper(const std::string& ref, const Json& extra = Json::object());
  void add_live(const std::string& ref, const std::string& broker = "testbroker", const Json& extra = Json::object());
  // A strategies row written directly (settings as a map or null).
  void add_strategy(const std::string& id, const Json& columns = Json::object());
  // An orders row written directly, status "new" unless `extra` says otherwise.
  void add_order(const std::string& ref, const std::string& sid, const std::string& acct, const std::string& inst_key,
                 const std::string& side, std::int64_t qty, const Json& extra = Json::object());
  // An alert of the signal service (source "zentrovia") with sequence
  // number `seq`, stored traded on the account `acct`.
  void add_traded_alert(const std::string& id, std::int64_t seq, const std::string& acct);
  void set_book(const std::string& sid, const std::string& acct, const std::string& inst_key, std::int64_t qty,
                const Json& inst = nullptr);
  // Registers the recording sink under `source` and the recording listener.
  void record(const std::string& source = "zentrovia");
  // A settings change merged over the stored overrides.
  void set(const Json& patch) { settings.update(patch); }

  // An envelope signed with the test key.
  Json sign(const Json& envelope) const { return executor::sign(envelope, key, kid); }

  template <typename T>
  T run(boost::asio::awaitable<T> op) {
    return acc_env.run(std::move(op));
  }

  // The engine's parts, for the steps its entries take inside them.
  Notices& notices() { return engine.notices(); }
  OrderPlacement& placement() { return EnginePeer(engine).placement(); }
  OrderTracking& tracking() { return EnginePeer(engine).tracking(); }
  Decider& decider() { return engine.decider(); }
  DecisionReads& reads() { return EnginePeer(engine).reads(); }
  Operations& operations() { return engine.operations(); }
};

}  // namespace executor::test
