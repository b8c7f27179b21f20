// The refusals the engine's parts answer with; the web API turns each into
// its status code with the sentence as the message.
#pragma once
#include <stdexcept>
#include <string>
#include <utility>

#include "executor/store/store.h"

namespace executor {

// The strategy or order an operation names does not exist (the web API
// answers 404 with the sentence).
class NotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The operation is refused because of the current state (409).
class RefusedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The store failed after an alert's decision was committed, so the alert is
// not "not taken" and must not be sent again: its sender is told its id and
// result. `synced` is false when the decision's own sync failed, so that it
// may have been taken or not; true when it was durable before the failure.
class DecidedAlertError : public DbError {
 public:
  DecidedAlertError(const DbError& cause, std::string alert_id, std::string result, bool synced)
      : DbError(cause), alert_id_(std::move(alert_id)), result_(std::move(result)), synced_(synced) {}
  const std::string& alert_id() const { return alert_id_; }
  const std::string& result() const { return result_; }
  bool synced() const { return synced_; }

 private:
  std::string alert_id_, result_;
  bool synced_;
};

}  // namespace executor
