// The engine as the signal sources see it: SourceEngine over Engine. The
// sources call the engine through this port so that their tests can put a
// recording engine in its place (tests/support/recording_engine.h); the
// server binds the real one with this adapter.
#pragma once
#include <map>
#include <memory>
#include <string>

#include "executor/sources/sources.h"

namespace executor {

class Engine;

class EngineSource : public SourceEngine {
 public:
  // Registers one forwarding listener on the engine for the named ones.
  explicit EngineSource(Engine& engine);
  // The forwarder stays on the engine's list but calls nobody from then on.
  ~EngineSource() override;
  EngineSource(const EngineSource&) = delete;
  EngineSource& operator=(const EngineSource&) = delete;

  void set_ack_sink(const std::string& source, AckSink sink) override;
  void set_listener(const std::string& name, Listener listener) override;
  void notify(const Notice& notice) override;
  boost::asio::awaitable<Json> on_message(Json envelope, Json seq, std::string source, bool replay = false,
                                          bool trusted = false, WithAnswer with_answer = {}) override;
  boost::asio::awaitable<Json> placed_answer(Json ack, double limit_s) override;
  Json strategy(const std::string& sid, const std::string& name, const std::string& source, const std::string& client,
                const std::string& remote_id) override;
  Json deleted_systems() override;
  void set_market(const Json& market) override;
  TimeOfDay contract_close(const Json& inst, std::chrono::year_month_day day) override;
  void rename_strategies(const Json& renamed) override;

 private:
  Engine& engine_;
  // Shared with the forwarder, which may outlive this adapter.
  std::shared_ptr<std::map<std::string, Listener>> named_;
};

}  // namespace executor
