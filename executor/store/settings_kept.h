// What the settings keep in the key-value map: the user's overrides, one
// document under "settings". Every call on that key is made here.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "executor/core/json.h"

namespace executor {

class Store;

class SettingsKept {
 public:
  explicit SettingsKept(Store& store) : store_(store) {}

  // The overrides as stored; an empty map when none are.
  Json overrides();
  // Their text as written; nothing when none is stored. Throws DbError
  // when the read fails.
  std::optional<std::string> text();
  // Moves with every write of the overrides (and of the whole map).
  std::uint64_t version();
  void keep(const Json& overrides);

 private:
  Store& store_;
};

}  // namespace executor
