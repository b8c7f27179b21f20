#include "executor/server/autologin_accounts.h"

#include "executor/accounts/accounts.h"

namespace executor {

DateTime AccountsForAutoLogin::now() const { return wall_.now(); }

boost::asio::awaitable<Json> AccountsForAutoLogin::complete_login(std::string ref) {
  return login_.complete_login(std::move(ref), Json::object());
}

boost::asio::awaitable<Json> AccountsForAutoLogin::refresh_profile(std::string ref) {
  return profiles_.refresh(std::move(ref));
}

}  // namespace executor
