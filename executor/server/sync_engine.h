// The engine as the order sync sees it: the engine knows nothing of the
// order sync's headers, so this adapter, owned by Core, stands between.
#pragma once
#include "executor/sync/sync.h"

namespace executor {

class Engine;

class EngineForSync : public SyncEngine {
 public:
  explicit EngineForSync(Engine& engine) : engine_(engine) {}

  boost::asio::awaitable<std::optional<std::vector<OrderState>>> poll_account(std::string ref, bool always) override;
  Json book_reads(const std::string& ref) const override;
  bool has_working(const std::string& ref) override;
  void book_sync(BookSync* sync) override;

 private:
  Engine& engine_;
};

}  // namespace executor
