// The tests' one view inside Engine and its parts: the state a test sets up
// or checks that the public calls do not show (the decision lock, the pair
// hook, the listeners in their order, the record of every book read), and
// the parts themselves, for the steps the engine calls inside.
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
  // The pair's standby sentence as the engine would read it now.
  std::string pair_block() { return engine.decider_.pair_block()(); }
  std::vector<Notices::Listener>& listeners() { return engine.notices_.listeners_; }
  // The parts, for the steps the engine's entries take inside them.
  Notices& notices() { return engine.notices_; }
  StrategyRegistry& registry() { return engine.registry_; }
  OrderPlacement& placement() { return engine.placement_; }
  OrderTracking& tracking() { return engine.tracking_; }
  Decider& decider() { return engine.decider_; }
  Operations& operations() { return engine.operations_; }
};

// The order tracking's state its public calls do not show.
struct OrderTrackingPeer {
  explicit OrderTrackingPeer(OrderTracking& t) : tracking(t) {}
  explicit OrderTrackingPeer(Engine& e) : tracking(EnginePeer(e).tracking()) {}
  OrderTracking& tracking;

  std::map<std::string, BookRead>& book_reads() { return tracking.book_reads_; }
};

}  // namespace executor::test
