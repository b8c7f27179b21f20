// The tests' one view inside Engine and its notices part: the state a test
// sets up or checks that the public calls do not show (the decision lock,
// the pair hook, the listeners in their order, the record of every book
// read), and the parts themselves, for the steps the engine calls inside.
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
  std::string pair_block() { return engine.pair_block(); }
  std::vector<Notices::Listener>& listeners() { return engine.notices_.listeners_; }
  std::map<std::string, BookRead>& book_reads() { return engine.book_reads; }
  StrategyRegistry& registry() { return engine.registry_; }
};

}  // namespace executor::test
