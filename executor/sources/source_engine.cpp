#include "executor/sources/source_engine.h"

#include "executor/engine/engine.h"

namespace executor {

EngineSource::EngineSource(Engine& engine)
    : engine_(engine), named_(std::make_shared<std::map<std::string, Listener>>()) {
  engine_.notices().add_listener([named = named_](const std::string& event, const Json& data) {
    for (auto& [name, listener] : *named) listener(event, data);
  });
}

EngineSource::~EngineSource() { named_->clear(); }

void EngineSource::set_ack_sink(const std::string& source, AckSink sink) {
  if (sink)
    engine_.notices().set_ack_sink(source, std::move(sink));
  else
    engine_.notices().drop_ack_sink(source);
}

void EngineSource::set_listener(const std::string& name, Listener listener) {
  if (listener)
    (*named_)[name] = std::move(listener);
  else
    named_->erase(name);
}

void EngineSource::notify(const Notice& n) {
  engine_.notices().notify(n.level, n.text, n.detail, n.problem.empty() ? std::nullopt : std::optional(n.problem), n.strategy,
                 n.account);
}

boost::asio::awaitable<Json> EngineSource::on_message(Json envelope, Json seq, std::string source, bool replay,
                                                      bool trusted, WithAnswer with_answer) {
  return engine_.on_message(std::move(envelope), std::move(seq), std::move(source), replay, trusted,
                            std::move(with_answer));
}

boost::asio::awaitable<Json> EngineSource::placed_answer(Json ack, double limit_s) {
  return engine_.tracking().placed_answer(std::move(ack), limit_s);
}

Json EngineSource::strategy(const std::string& sid, const std::string& name, const std::string& source,
                            const std::string& client, const std::string& remote_id) {
  return engine_.registry().strategy(sid, name, source, client, remote_id).to_json();
}

Json EngineSource::deleted_systems() { return engine_.registry().deleted_systems(); }
void EngineSource::set_market(const Json& market) { engine_.calendar().set_market(market); }
TimeOfDay EngineSource::contract_close(const Json& inst, std::chrono::year_month_day day) {
  return engine_.calendar().contract_close(inst, day);
}
void EngineSource::rename_strategies(const Json& renamed) { engine_.rename_strategies(renamed); }

}  // namespace executor
