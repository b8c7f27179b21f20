// The tests' one view inside Engine and its parts: the state a test sets up
// or checks that the public calls do not show (the decision lock, the pair
// the listeners in their order, the record of every book read), and
// the desk's parts as they are, for the steps beyond its ports.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "executor/engine/engine.h"

namespace executor::test {

struct EnginePeer {
  explicit EnginePeer(Engine& e) : engine(e) {}
  Engine& engine;

  net::AsyncMutex& lock() { return engine.lock; }
  std::vector<Notices::Listener>& listeners() { return engine.notices_.listeners_; }
  // The desk's parts, for the steps its ports do not show.
  OrderPlacement& placement() { return engine.placement_; }
  OrderTracking& tracking() { return engine.tracking_; }
  // The reads decisions share, with their trading-window check.
  DecisionReads& reads() { return engine.reads_; }
};

// The order tracking's state its public calls do not show.
struct OrderTrackingPeer {
  explicit OrderTrackingPeer(OrderTracking& t) : tracking(t) {}
  explicit OrderTrackingPeer(Engine& e) : tracking(EnginePeer(e).tracking()) {}
  OrderTracking& tracking;

  std::map<std::string, BookRead>& book_reads() { return tracking.book_reads_; }
};

}  // namespace executor::test
