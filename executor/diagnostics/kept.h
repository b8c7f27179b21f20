// What the diagnostics keep in the key-value map: the day's record (errors,
// traces, problems and what was sent) under diagnostics::KV, read back at
// the start and written whole. Every call on that key is made here.
#pragma once
#include "executor/core/json.h"

namespace executor {

class Store;

class DiagnosticsKept {
 public:
  explicit DiagnosticsKept(Store& store) : store_(store) {}

  // The record as stored; null when none is.
  Json today();
  void keep_today(const Json& record);

 private:
  Store& store_;
};

}  // namespace executor
