// What the engine asks of the order sync, which sits above it: the account
// jobs a manual operation starts (resync, funds refresh). The order sync's
// registration with the engine hands it an implementation; while none is
// set the engine reads the books itself and refuses the jobs.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace executor {

class OrderSyncPort {
 public:
  virtual ~OrderSyncPort() = default;
  // Enabled, non-draft accounts in store order; with a ref only that one
  // when it qualifies.
  virtual std::vector<std::string> resync_scope(const std::optional<std::string>& account_ref) = 0;
  // Whole seconds before a resync of this scope may start; 0 when now.
  virtual int resync_wait(const std::optional<std::string>& account_ref) = 0;
  // Starts a resync of `refs` as a task; returns at once.
  virtual void start_resync(std::vector<std::string> refs, std::string resync_id, std::string who,
                            std::optional<std::string> account_ref, bool hard) = 0;
  // As resync_wait, for a funds refresh.
  virtual int funds_refresh_wait(const std::optional<std::string>& account_ref) = 0;
  // Starts a funds refresh of `refs` as a task; returns at once.
  virtual void start_funds_refresh(std::vector<std::string> refs, std::string refresh_id, std::string who,
                                   std::optional<std::string> account_ref) = 0;
};

}  // namespace executor
