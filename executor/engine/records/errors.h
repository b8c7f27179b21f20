// The refusals the engine's parts answer with; the web API turns each into
// its status code with the sentence as the message.
#pragma once
#include <stdexcept>
#include <string>
#include <string_view>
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
// not "not taken": its sender is told its id, and its result only where the
// disk holds it.
class DecidedAlertError : public DbError {
 public:
  // What the disk holds of the alert.
  enum class Known {
    maybe,    // the decision's own commit or sync failed: taken or not
    decided,  // the decision is durable, whether its orders went out is not
    settled,  // the result named is durable, and no restart changes it
  };
  // `answered`: the answer's word once the orders were waited for, empty
  // when none came.
  DecidedAlertError(const DbError& cause, std::string alert_id, std::string decision, std::string answered,
                    Known known)
      : DbError(cause),
        alert_id_(std::move(alert_id)),
        decision_(std::move(decision)),
        answered_(std::move(answered)),
        known_(known) {}
  const std::string& alert_id() const { return alert_id_; }
  // The decision's own word ("traded", "rejected", ...), never the wait's.
  const std::string& decision() const { return decision_; }
  // The answer's word when the wait for the orders gave one, else the
  // decision's.
  const std::string& result() const { return answered_.empty() ? decision_ : answered_; }
  Known known() const { return known_; }

  // What is known of an alert whose decision was durable, from its decision's
  // word, the answer's word once its orders were waited for (empty when none
  // came) and whether every commit was durable when that answer was read.
  // A decision that sends nothing is whole on disk with its commit. One with
  // orders is not: until their going out is synced, a restart may find them
  // never sent and the alert not traded.
  static Known after_decision(std::string_view decided, std::string_view answered, bool answer_durable) {
    if (decided != "traded" && decided != "pending" && !decided.empty()) return Known::settled;
    if (!answered.empty() && answered != "sending" && answer_durable) return Known::settled;
    return Known::decided;
  }

 private:
  std::string alert_id_, decision_, answered_;
  Known known_;
};

}  // namespace executor
