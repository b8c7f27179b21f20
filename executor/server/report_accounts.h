// The accounts as the reporter reads them, bound to their owners and parts:
// the reporter knows the port alone (reports/report_accounts.h), and this
// adapter, owned by Core, stands between.
#pragma once
#include "executor/reports/report_accounts.h"

namespace executor {

class AccountHealth;
class AccountRoles;
class AccountRows;
class AccountSessions;
class DriverAccounts;
class Masters;
class Profiles;
class Reads;

class AccountsForReports final : public reports::ReportAccounts {
 public:
  // The owners of the accounts' state, then the parts that reach brokers.
  AccountsForReports(AccountRows& rows, AccountRoles& roles, AccountSessions& sessions, AccountHealth& health,
                     DriverAccounts& drivers, Masters& masters, Profiles& profiles, Reads& reads)
      : rows_(rows),
        roles_(roles),
        sessions_(sessions),
        health_(health),
        drivers_(drivers),
        masters_(masters),
        profiles_(profiles),
        reads_(reads) {}

  std::vector<AccountRow> rows(const AccountFilter& filter) override;
  std::vector<std::string> refs() override;
  std::optional<std::string> broker_of(const std::string& ref) override;
  Json session_info(const AccountRow& row) override;
  std::string role(const std::string& ref) override;
  Json health_of(const std::string& ref) override;
  Json raw_profile(const std::string& ref) override;
  const brokers::BrokerDriver& driver(const std::string& ref) override;
  brokers::Account account(const std::string& ref) override;
  Json inst_for_token(const std::string& broker, const Json& token, const std::string& exch) override;
  std::optional<brokers::MasterRow> loaded_row(const std::string& broker, std::string_view inst_key) override;
  boost::asio::awaitable<Json> funds(std::string ref) override;

 private:
  AccountRows& rows_;
  AccountRoles& roles_;
  AccountSessions& sessions_;
  AccountHealth& health_;
  DriverAccounts& drivers_;
  Masters& masters_;
  Profiles& profiles_;
  Reads& reads_;
};

}  // namespace executor
