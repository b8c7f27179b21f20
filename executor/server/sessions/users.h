// The interface's users in the key-value map: one map of name to record
// (role, salt and password hash, flags), and the single password record of
// the oldest format, which becomes the user "admin" at its first use. Every
// key of them is made here.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "executor/core/json.h"

namespace executor {
class Store;

class UserRecords {
 public:
  explicit UserRecords(Store& store) : store_(store) {}

  // The users' map as stored, for readers that keep its parse until the
  // text changes; nothing when it was never stored.
  std::optional<std::string> text();
  // Moves whenever the map's text may have changed, and not with writes to
  // other keys: what a kept parse of it is checked against.
  std::uint64_t version();
  // Writes the map whole.
  void put(const Json& users);
  // The password record of the oldest format; null when there is none.
  Json old_password();
  // Neither a user nor an old password is stored: the first visit makes the first user.
  bool none();

 private:
  Store& store_;
};

}  // namespace executor
