#include "executor/server/report_accounts.h"

#include "executor/accounts/accounts.h"

namespace executor {

std::vector<AccountRow> AccountsForReports::rows(const AccountFilter& filter) { return rows_.rows(filter); }

std::vector<std::string> AccountsForReports::refs() { return rows_.refs(); }

std::optional<std::string> AccountsForReports::broker_of(const std::string& ref) { return rows_.broker_of(ref); }

Json AccountsForReports::session_info(const AccountRow& row) { return sessions_.session_info(row); }

std::string AccountsForReports::role(const std::string& ref) { return roles_.role(ref); }

Json AccountsForReports::health_of(const std::string& ref) { return health_.health_of(ref); }

Json AccountsForReports::raw_profile(const std::string& ref) { return profiles_.raw(ref); }

const brokers::BrokerDriver& AccountsForReports::driver(const std::string& ref) { return drivers_.driver(ref); }

brokers::Account AccountsForReports::account(const std::string& ref) { return drivers_.account(ref); }

Json AccountsForReports::inst_for_token(const std::string& broker, const Json& token, const std::string& exch) {
  return masters_.inst_for_token(broker, token, exch);
}

std::optional<brokers::MasterRow> AccountsForReports::loaded_row(const std::string& broker, std::string_view inst_key) {
  return masters_.loaded_row(broker, inst_key);
}

boost::asio::awaitable<Json> AccountsForReports::funds(std::string ref) { return reads_.funds(std::move(ref)); }

}  // namespace executor
