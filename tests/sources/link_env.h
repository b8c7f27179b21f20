// A signal-service link over a data folder, with a recording engine behind
// it and simulated time: sleeps are recorded and pass at once, and the
// monotonic clock advances by what was slept (plus what a test adds).
#pragma once
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "executor/core/signing.h"
#include "executor/core/util.h"
#include "executor/net/loop.h"
#include "executor/sources/signal_source.h"
#include "executor/sources/sources.h"
#include "executor/store/settings.h"
#include "tests/support/accounts_env.h"

namespace executor::test {

// Stands in for the engine: records every call, writes the alerts row with
// the scripted result, calls the acknowledgement sink before it returns, and
// fails on demand.
class RecordingEngine : public SourceEngine {
 public:
  struct Call {
    Json envelope;
    Json seq;
    std::string source;
    bool replay = false;
    bool trusted = false;
    bool signature_ok = false;
  };

  RecordingEngine(Accounts& accounts, Store& store, KeyRing& keyring)
      : accounts_(accounts), store_(store), keyring_(keyring) {}

  std::vector<Call> calls;
  std::vector<Notice> notices;
  std::vector<Json> strategies;  // [sid, name, source, client, remote_id]
  std::vector<Json> markets;
  std::vector<Json> renames;
  Json deleted = Json::object();
  std::string result = "accepted";
  std::string reason = "ok";
  bool fail = false;
  std::map<std::string, AckSink> sinks;
  std::map<std::string, Listener> listeners;

  void set_ack_sink(const std::string& source, AckSink sink) override {
    if (sink) sinks[source] = std::move(sink);
    else sinks.erase(source);
  }
  void set_listener(const std::string& name, Listener listener) override {
    if (listener) listeners[name] = std::move(listener);
    else listeners.erase(name);
  }
  void notify(const Notice& n) override {
    notices.push_back(n);
    Json d{{"level", n.level}, {"text", n.text}, {"problem", n.problem}, {"strategy", n.strategy},
           {"account", n.account}};
    for (auto& [name, listener] : listeners) listener("notice", d);
  }

  boost::asio::awaitable<Json> on_message(Json envelope, Json seq, std::string source, bool replay,
                                          bool trusted) override {
    bool ok = false;
    try {
      ok = envelope.is_object() && keyring_.verify(envelope);
    } catch (const std::exception&) {
    }
    calls.push_back({envelope, seq, source, replay, trusted, ok});
    if (fail) throw std::runtime_error("engine failed on purpose");
    std::string id = envelope.is_object() && envelope.contains("id") ? envelope["id"].get<std::string>() : "";
    std::string client = envelope.is_object() && envelope.contains("client") ? envelope["client"].get<std::string>()
                                                                              : "";
    if (!id.empty()) {
      store_.x("INSERT OR REPLACE INTO alerts(id, seq, source, client, result, reason) VALUES(?,?,?,?,?,?)",
               {id, seq, source, client.empty() ? Json() : Json(client), result, reason});
    }
    Json ack{{"t", "ack"}, {"seq", seq}, {"id", id}, {"result", result}, {"reason", reason}};
    if (auto sink = sinks.find(source); sink != sinks.end()) {
      auto sending = sink->second(ack);
      co_await std::move(sending);
    }
    co_return ack;
  }

  Json strategy(const std::string& sid, const std::string& name, const std::string& source, const std::string& client,
                const std::string& remote_id) override {
    strategies.push_back(Json::array({sid, name, source, client, remote_id}));
    return Json{{"id", sid}};
  }
  Json deleted_systems() override { return deleted; }
  void set_market(const Json& market) override { markets.push_back(market); }
  void rename_strategies(const Json& renamed) override { renames.push_back(renamed); }
  Accounts& accounts() override { return accounts_; }

  std::vector<std::string> notice_texts(const std::string& level) const {
    std::vector<std::string> out;
    for (const Notice& n : notices)
      if (n.level == level) out.push_back(n.text);
    return out;
  }

 private:
  Accounts& accounts_;
  Store& store_;
  KeyRing& keyring_;
};

struct SimulatedTime {
  std::vector<double> sleeps;
  double now = 1000;
  // A sleep that starts while this is set lasts until it is cleared: the
  // test looks at the link during its wait.
  bool hold = false;
  // One-second waits (the pair loop's beats) counted; from beat_limit on
  // they last until the limit is raised or the waiting task is cancelled.
  int beats = 0;
  int beat_limit = -1;

  LinkTiming timing() {
    return {[this](double s) -> boost::asio::awaitable<void> {
              sleeps.push_back(s);
              while (s == 1 && beat_limit >= 0 && beats >= beat_limit) co_await net::sleep_for(0.005);
              if (s == 1) ++beats;
              now += s;
              bool held = hold;
              // A real pause, short, so the loop never spins the test's loop.
              do co_await net::sleep_for(0.002);
              while (held && hold);
            },
            [this] { return now; }};
  }
};

struct LinkEnv {
  explicit LinkEnv(const std::string& ca_file = {})
      : settings(env.store),
        engine(env.acc, env.store, keyring),
        link(engine, env.store, settings, env.vault, clock, keyring, LinkOptions{ca_file, time.timing()}) {}

  AccountsEnv env;
  Settings settings;
  Clock clock;
  KeyRing keyring;
  SimulatedTime time;
  RecordingEngine engine;
  SignalSource link;

  // Switches the source on with these keys ({"key", "client", "label"}).
  void configure(const std::string& address, const Json& keys, const Json& extra = Json::object()) {
    Json c{{"enabled", true}, {"address", address}, {"keys", keys}};
    for (auto& [k, v] : extra.items()) c[k] = v;
    settings.update(Json{{"sources", {{"zentrovia", c}}}});
  }
  void set_secret(const std::string& key, const std::string& secret) {
    env.store.put("src_secret:zentrovia:" + key, env.vault.seal(Json{{"secret", secret}}));
  }
  std::vector<Row> traffic(const std::string& kind) {
    return env.store.q("SELECT * FROM traffic WHERE kind=? ORDER BY rowid", {kind});
  }
  template <typename T>
  T run(boost::asio::awaitable<T> op) {
    return env.run(std::move(op));
  }
};

}  // namespace executor::test
