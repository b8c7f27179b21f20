// The engine as the signal sources see it: SourceEngine over Engine. The
// engine cannot include the sources' headers (they sit a layer above it), so
// the composition root binds the two with this adapter.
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
  // `rows` and `roles` are those of the accounts the engine trades through.
  EngineSource(Engine& engine, AccountRows& rows, AccountRoles& roles);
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
  AccountRows& account_rows() override;
  AccountRoles& account_roles() override;

 private:
  Engine& engine_;
  AccountRows& rows_;
  AccountRoles& roles_;
  // Shared with the forwarder, which may outlive this adapter.
  std::shared_ptr<std::map<std::string, Listener>> named_;
};

}  // namespace executor
