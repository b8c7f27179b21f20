// The engine as the order sync sees it, and the order sync as the engine
// sees it: neither knows the other's headers, so this adapter, owned by
// Core, stands between.
#pragma once
#include "executor/engine/operations/order_sync_port.h"
#include "executor/sync/sync.h"

namespace executor {

class Engine;

class EngineForSync : public SyncEngine {
 public:
  explicit EngineForSync(Engine& engine) : engine_(engine), port_(*this) {}

  boost::asio::awaitable<std::shared_ptr<const brokers::BookCopy>> poll_account(std::string ref, bool always) override;
  Json book_reads(const std::string& ref) const override;
  bool has_working(const std::string& ref) override;
  void book_sync(BookSync* sync) override;

 private:
  // The registered order sync behind the engine's port.
  class Port : public OrderSyncPort {
   public:
    explicit Port(EngineForSync& owner) : owner_(owner) {}
    std::vector<std::string> resync_scope(const std::optional<std::string>& account_ref) override;
    int resync_wait(const std::optional<std::string>& account_ref) override;
    void start_resync(std::vector<std::string> refs, std::string resync_id, std::string who,
                      std::optional<std::string> account_ref, bool hard) override;
    int funds_refresh_wait(const std::optional<std::string>& account_ref) override;
    void start_funds_refresh(std::vector<std::string> refs, std::string refresh_id, std::string who,
                             std::optional<std::string> account_ref) override;

   private:
    EngineForSync& owner_;
  };

  Engine& engine_;
  BookSync* sync_ = nullptr;
  Port port_;
};

}  // namespace executor
