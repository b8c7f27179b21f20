// What the cloud executor keeps in the key-value map: its state record, the
// vault-sealed keys (the AWS keys and the link key shared with the cloud
// copy) and the price sheets per region. Every key of them is made here.
#pragma once
#include <string>

#include "executor/core/json.h"

namespace executor {
class Store;
class Vault;
}  // namespace executor

namespace executor::cloud {

class CloudKept {
 public:
  CloudKept(Store& store, const Vault& vault) : store_(store), vault_(vault) {}

  // The state record; {"status": "none"} when it is absent or empty.
  Json record();
  void set_record(const Json& record);

  // The opened keys record; an empty map when none is stored or the vault
  // can't open it.
  Json keys();
  // Seals the record and keeps it.
  void set_keys(const Json& keys);
  void forget_keys();

  // The price sheets by region; an empty map when none is kept.
  Json prices();
  void set_prices(const Json& by_region);

 private:
  Store& store_;
  const Vault& vault_;
};

}  // namespace executor::cloud
