// The accounts as the automatic login uses them, bound to the accounts'
// parts and clock: the automatic login knows the port alone
// (autologin/autologin.h), and this adapter, owned by Core, stands between.
#pragma once
#include "executor/autologin/autologin.h"

namespace executor {

class LoginFlow;
class Profiles;
class WallClock;

class AccountsForAutoLogin final : public AutoLoginAccounts {
 public:
  AccountsForAutoLogin(LoginFlow& login, Profiles& profiles, const WallClock& wall)
      : login_(login), profiles_(profiles), wall_(wall) {}

  DateTime now() const override;
  boost::asio::awaitable<Json> complete_login(std::string ref) override;
  boost::asio::awaitable<Json> refresh_profile(std::string ref) override;

 private:
  LoginFlow& login_;
  Profiles& profiles_;
  const WallClock& wall_;
};

}  // namespace executor
