#include "executor/server/sync_accounts.h"

#include "executor/accounts/accounts.h"

namespace executor {

brokers::Account AccountsForSync::account(const std::string& ref) { return drivers_.account(ref); }

const brokers::BrokerDriver& AccountsForSync::driver(const std::string& ref) { return drivers_.driver(ref); }

brokers::Send AccountsForSync::read_send(const std::string& ref) { return gateway_.read_send(ref); }

CallRecorder* AccountsForSync::recorder() { return gateway_.recorder(); }

const std::string& AccountsForSync::extra_ca_file() const { return client_.extra_ca_file(); }

boost::asio::awaitable<Json> AccountsForSync::funds(std::string ref) { return reads_.funds(std::move(ref)); }

boost::asio::awaitable<Json> AccountsForSync::refresh_profile(std::string ref) {
  return profiles_.refresh(std::move(ref));
}

}  // namespace executor
