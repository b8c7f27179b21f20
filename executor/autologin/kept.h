// What the automatic login keeps in the key-value map: its day state of
// every account, one map under AutoLogin::KV (account ref -> that account's
// record), written whole. Every call on that key is made here.
#pragma once
#include "executor/core/json.h"

namespace executor {

class Store;

class AutoLoginKept {
 public:
  explicit AutoLoginKept(Store& store) : store_(store) {}

  // The map as stored; null when none is.
  Json days();
  void keep_days(const Json& days);

 private:
  Store& store_;
};

}  // namespace executor
