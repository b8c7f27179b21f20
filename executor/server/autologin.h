// Automatic daily broker login. Only its day state is here so far: the map
// kv "autologin_state" of account ref -> that account's record of the day,
// and `reset`, which the account routes call so that saved credentials or a
// changed switch get a fresh series of tries. The scheduler, the attempts
// and the status shown to the user join this class.
#pragma once
#include <string>

namespace executor {
class Store;

class AutoLogin {
 public:
  // The key of the day state in the key-value table.
  static constexpr const char* KV = "autologin_state";

  explicit AutoLogin(Store& store) : store_(store) {}

  // Forgets the account's record, whatever its day; writes only when there
  // was one.
  void reset(const std::string& ref);

 private:
  Store& store_;
};

}  // namespace executor
