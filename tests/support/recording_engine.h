// A recording engine for the signal sources' tests: the engine interface
// of executor/sources/sources.h, scripted. Only for test programs that link
// the signal sources.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "executor/core/json.h"
#include "executor/core/json_reader.h"
#include "executor/core/signing.h"
#include "executor/sources/sources.h"
#include "executor/store/store.h"
#include "executor/store/sql/sql.h"

namespace executor::test {

// Stands in for the engine behind the signal sources: records every call,
// writes the alerts row with the scripted result (given a store), calls the
// acknowledgement sink before it returns, and fails on demand. Built without
// collaborators it stores nothing, and checks no signature, for
// sources that need neither.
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

  RecordingEngine() = default;
  RecordingEngine(Store& store, KeyRing& keyring) : store_(&store), keyring_(&keyring) {}

  std::vector<Call> calls;
  std::vector<Notice> notices;
  std::vector<Json> strategies;  // [sid, name, source, client, remote_id]
  std::vector<Json> markets;
  std::vector<Json> renames;
  // The close every contract_close call answers, and the instruments asked.
  TimeOfDay close = TimeOfDay::hms(15, 30);
  std::vector<Json> closes_asked;
  Json deleted = Json::object();
  std::string result = "accepted";
  std::string reason = "ok";
  bool fail = false;
  std::map<std::string, AckSink> sinks;
  std::map<std::string, Listener> listeners;

  void set_ack_sink(const std::string& source, AckSink sink) override {
    if (sink)
      sinks[source] = std::move(sink);
    else
      sinks.erase(source);
  }
  void set_listener(const std::string& name, Listener listener) override {
    if (listener)
      listeners[name] = std::move(listener);
    else
      listeners.erase(name);
  }
  void notify(const Notice& n) override {
    notices.push_back(n);
    Json d{
        {"level", n.level}, {"text", n.text}, {"problem", n.problem}, {"strategy", n.strategy}, {"account", n.account}};
    for (auto& [name, listener] : listeners) listener("notice", d);
  }

  boost::asio::awaitable<Json> on_message(Json envelope, Json seq, std::string source, bool replay, bool trusted,
                                          WithAnswer with_answer) override {
    bool ok = false;
    try {
      ok = keyring_ && envelope.is_object() && keyring_->verify(envelope);
    } catch (const std::exception&) {
    }
    calls.push_back({envelope, seq, source, replay, trusted, ok});
    if (fail) throw std::runtime_error("engine failed on purpose");
    // Read as the engine reads them: a replayed page may carry anything.
    const std::string id = reader::text_at(envelope, "id");
    const std::string client = reader::text_at(envelope, "client");
    if (store_ && !id.empty()) {
      store_->sql().x("INSERT OR REPLACE INTO alerts(id, seq, source, client, result, reason) VALUES(?,?,?,?,?,?)",
                      {id, seq, source, client.empty() ? Json() : Json(client), result, reason});
    }
    Json ack{{"t", "ack"}, {"seq", seq}, {"id", id}, {"result", result}, {"reason", reason}};
    if (with_answer) with_answer(ack);
    if (auto sink = sinks.find(source); sink != sinks.end()) {
      auto sending = sink->second(ack);
      co_await std::move(sending);
    }
    co_return ack;
  }

  // Places nothing, so the answer is the decision's.
  boost::asio::awaitable<Json> placed_answer(Json ack, double) override { co_return ack; }
  Json strategy(const std::string& sid, const std::string& name, const std::string& source, const std::string& client,
                const std::string& remote_id) override {
    strategies.push_back(Json::array({sid, name, source, client, remote_id}));
    return Json{{"id", sid}};
  }
  Json deleted_systems() override { return deleted; }
  void set_market(const Json& market) override { markets.push_back(market); }
  void rename_strategies(const Json& renamed) override { renames.push_back(renamed); }
  TimeOfDay contract_close(const Json& inst, std::chrono::year_month_day) override {
    closes_asked.push_back(inst);
    return close;
  }

  std::vector<std::string> notice_texts(const std::string& level) const {
    std::vector<std::string> out;
    for (const Notice& n : notices)
      if (n.level == level) out.push_back(n.text);
    return out;
  }

 private:
  Store* store_ = nullptr;
  KeyRing* keyring_ = nullptr;
};

}  // namespace executor::test
