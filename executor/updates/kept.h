// What the updater keeps in the key-value map: its one record of the
// update's progress (key "update_state"), read afresh at every use and
// written whole. Every call on that key is made here.
#pragma once
#include "executor/core/json.h"

namespace executor {

class Store;

class UpdateKept {
 public:
  explicit UpdateKept(Store& store) : store_(store) {}

  // The record as stored; null when none is.
  Json state();
  void keep_state(const Json& state);

 private:
  Store& store_;
};

}  // namespace executor
