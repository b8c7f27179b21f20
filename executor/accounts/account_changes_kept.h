// What the account changes keep in the key-value map: the credential tokens
// set aside per account (ASIDE_KEY followed by the ref), each entry with
// the account it came from and when. Every call on those keys is made here.
#pragma once
#include <string>
#include <vector>

#include "executor/core/json.h"

namespace executor {

class Store;

class AsideKept {
 public:
  explicit AsideKept(Store& store) : store_(store) {}

  // The entries kept aside for `ref`, oldest first, as stored; an empty
  // list when none are.
  Json entries(const std::string& ref);
  void keep(const std::string& ref, const Json& entries);
  // The refs with entries kept aside, in key order.
  std::vector<std::string> refs();

 private:
  Store& store_;
};

}  // namespace executor
