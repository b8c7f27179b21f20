// Strategy ids of an alert envelope, shared by the engine and the signal sources.
#pragma once

#include <string>
#include <string_view>

#include "executor/core/json.h"

namespace executor {

// "<client>:<remote>" for a known client and a real remote id, else remote.
std::string local_sid(std::string_view client, std::string_view remote);
struct EnvIds {
  std::string client;
  std::string remote;
  std::string sid;
};
// The client counts only for the signal service's alerts; an empty or zero
// value counts as absent.
EnvIds env_ids(const Json& env, std::string_view source);

}  // namespace executor
