// The broker accounts as the pair works them beyond their rows: whether an
// account's login may trade, a new account saved as the user would save it,
// and the profile read and login of a takeover. The composition root binds
// it (server/pair_accounts.h).
#pragma once
#include <boost/asio/awaitable.hpp>

#include <string>

#include "executor/core/json.h"

namespace executor {

struct AccountRow;

class PairAccounts {
 public:
  virtual ~PairAccounts() = default;
  // Whether the row's session may trade now (a valid or expiring login).
  virtual bool may_trade(const AccountRow& row) = 0;
  // Saves an account as the user's form does; its ref.
  virtual std::string save(const Json& data) = 0;
  // Reads the account's broker profile again.
  virtual boost::asio::awaitable<Json> refresh_profile(std::string ref) = 0;
  // One login of the account without the user.
  virtual boost::asio::awaitable<Json> complete_login(std::string ref) = 0;
};

}  // namespace executor
