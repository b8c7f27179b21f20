// The broker accounts as the reporter reads them: the rows it reports and
// their roles, sessions and health, the drivers that read each broker's
// positions and books, the instruments the masters know, the kept profiles
// and the funds. The composition root binds it (server/report_accounts.h).
#pragma once
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/accounts/account_rows.h"
#include "executor/brokers/base.h"
#include "executor/brokers/master.h"
#include "executor/core/json.h"

namespace executor::reports {

class ReportAccounts {
 public:
  virtual ~ReportAccounts() = default;

  // ---- rows and what is kept of them
  virtual std::vector<AccountRow> rows(const AccountFilter& filter) = 0;
  virtual std::vector<std::string> refs() = 0;
  virtual std::optional<std::string> broker_of(const std::string& ref) = 0;
  // The row's login as the accounts' sessions describe it ({status, ...}).
  virtual Json session_info(const AccountRow& row) = 0;
  // The role the service assigned: "main" or "standby".
  virtual std::string role(const std::string& ref) = 0;
  // The last health record of the account; an empty map when none.
  virtual Json health_of(const std::string& ref) = 0;
  // The raw replies the account's profile was last read from.
  virtual Json raw_profile(const std::string& ref) = 0;

  // ---- brokers
  virtual const brokers::BrokerDriver& driver(const std::string& ref) = 0;
  virtual brokers::Account account(const std::string& ref) = 0;
  // The instrument map of the master row with `token`; empty when the
  // broker's master is not loaded today (a load starts) or lacks it.
  virtual Json inst_for_token(const std::string& broker, const Json& token, const std::string& exch) = 0;
  // The row of today's loaded master under an instrument key, if loaded.
  virtual std::optional<brokers::MasterRow> loaded_row(const std::string& broker, std::string_view inst_key) = 0;
  // Reads the account's funds (and records them).
  virtual boost::asio::awaitable<Json> funds(std::string ref) = 0;
};

}  // namespace executor::reports
