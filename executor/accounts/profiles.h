// Broker profiles: who a login belongs to, read from the broker after a
// login or on request; the last good profile is kept in the account row and
// the masked replies that produced it under kv "profile_raw:<ref>".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "executor/accounts/awaitable.h"
#include "executor/accounts/wall_clock.h"
#include "executor/core/json.h"

namespace executor {

class AccountRows;
class DriverAccounts;
class Gateway;
class Store;

// kv key prefix, followed by the account ref, of the kept raw profile replies.
inline constexpr std::string_view PROFILE_RAW_KEY = "profile_raw:";

class Profiles {
 public:
  // Kept replies longer than this as stored text keep only call and status.
  static constexpr std::size_t RAW_MAX = 40000;

  Profiles(AccountRows& rows, DriverAccounts& drivers, Gateway& gateway, Store& store, const WallClock& wall);
  Profiles(const Profiles&) = delete;
  Profiles& operator=(const Profiles&) = delete;

  // The profile read now, stored when good; else {"error": text}.
  awaitable<Json> refresh(std::string ref, std::optional<Json> login_replies = std::nullopt);
  void save_raw(const std::string& ref, const Json& replies, const std::string& source = "profile");
  Json raw(const std::string& ref);

 private:
  AccountRows& rows_;
  DriverAccounts& drivers_;
  Gateway& gateway_;
  Store& store_;
  const WallClock& wall_;
};

}  // namespace executor
