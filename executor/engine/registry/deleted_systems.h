// The signal service's systems deleted here, each with when: a deleted
// system is left out of the service's lists and comes back only on a signal.
#pragma once
#include <string>

#include "executor/core/json.h"

namespace executor {

class Store;

class DeletedSystems {
 public:
  explicit DeletedSystems(Store& store) : store_(store) {}

  // {sid: when deleted}, a fresh map each call; empty when none is stored
  // or the stored value is not a map.
  Json all();
  void mark(const std::string& sid, const std::string& at);
  // Writes only when the system is marked.
  void forget(const std::string& sid);

 private:
  Store& store_;
};

}  // namespace executor
