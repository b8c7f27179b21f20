#include "executor/server/pair_accounts.h"

#include "executor/accounts/accounts.h"

namespace executor {

bool AccountsForPair::may_trade(const AccountRow& row) { return executor::may_trade(sessions_.session_status(row)); }

std::string AccountsForPair::save(const Json& data) { return changes_.save(data); }

boost::asio::awaitable<Json> AccountsForPair::refresh_profile(std::string ref) {
  return profiles_.refresh(std::move(ref));
}

boost::asio::awaitable<Json> AccountsForPair::complete_login(std::string ref) {
  return login_.complete_login(std::move(ref), Json::object());
}

}  // namespace executor
