// This installation's id in the key-value map: made once, kept for good.
// Every call on its key is made here.
#pragma once
#include <string>

namespace executor {

class Store;

class InstallId {
 public:
  explicit InstallId(Store& store) : store_(store) {}
  // "" before the first is made.
  std::string get();
  void set(const std::string& id);

 private:
  Store& store_;
};

}  // namespace executor
