// The webhook sources in the key-value map: one list, written whole. Every
// call on its key is made here.
#pragma once
#include "executor/core/json.h"

namespace executor {

class Store;

class KeptSources {
 public:
  explicit KeptSources(Store& store) : store_(store) {}
  // An empty list when none is stored.
  Json get();
  void set(const Json& list);

 private:
  Store& store_;
};

}  // namespace executor
