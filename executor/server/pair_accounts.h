// The accounts as the pair works them, bound to their owners and parts: the
// pair knows the port alone (pair/pair_accounts.h), and this adapter, owned
// by Core, stands between.
#pragma once
#include "executor/pair/pair_accounts.h"

namespace executor {

class AccountChanges;
class AccountSessions;
class LoginFlow;
class Profiles;

class AccountsForPair final : public PairAccounts {
 public:
  AccountsForPair(AccountSessions& sessions, AccountChanges& changes, Profiles& profiles, LoginFlow& login)
      : sessions_(sessions), changes_(changes), profiles_(profiles), login_(login) {}

  bool may_trade(const AccountRow& row) override;
  std::string save(const Json& data) override;
  boost::asio::awaitable<Json> refresh_profile(std::string ref) override;
  boost::asio::awaitable<Json> complete_login(std::string ref) override;

 private:
  AccountSessions& sessions_;
  AccountChanges& changes_;
  Profiles& profiles_;
  LoginFlow& login_;
};

}  // namespace executor
