// The driver account a broker call gets: the row's keys opened, its session
// over them, the shared broker settings and the machine identity; the
// driver each kind of call goes through; and the opening of the sealed
// columns.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "executor/accounts/account_rows.h"
#include "executor/brokers/base.h"
#include "executor/core/json.h"
#include "executor/core/models.h"

namespace executor {

class Settings;
class Vault;

// Whether `name` is a key an account of driver `d` keeps: a credential field
// it declares, a field of one of its login methods, or one the accounts set
// themselves (the login callback mode, the login method, `_at`). Every other
// value reaches the driver from the session a login wrote, never from a save.
bool account_key(const brokers::BrokerDriver& d, std::string_view name);
// The entries of a credentials map that are keys of `d`'s accounts; an empty
// map without a driver.
Json account_keys(const brokers::BrokerDriver* d, const Json& creds);

class DriverAccounts {
 public:
  DriverAccounts(Settings& settings, Vault& vault, AccountRows& rows);
  DriverAccounts(const DriverAccounts&) = delete;
  DriverAccounts& operator=(const DriverAccounts&) = delete;

  // The machine identity found at start-up (five texts).
  void set_detected(Json identity);
  // The identity set last; an empty map before the first.
  const Json& detected() const { return detected_; }
  // The identity calls carry: the settings' own values over the detected ones.
  Json machine();

  brokers::Account account(const std::string& ref);
  const brokers::BrokerDriver& driver(const std::string& ref);
  // The paper driver for a paper account or one that is gone.
  const brokers::BrokerDriver& order_driver(const std::string& ref);
  // The paper driver while the live switch is off.
  const brokers::BrokerDriver& read_driver(const std::string& ref);
  // Paper for an account that is gone.
  AccountMode mode(const std::string& ref);
  // "local" or "public": where the broker sends the account's login.
  std::string callback_mode(const std::string& ref);

  // The opened credentials and session of an accounts row; an empty map when
  // the column is empty or does not open.
  Json creds_of(const AccountRow& row) const;
  Json session_of(const AccountRow& row) const;
  Json creds_of(const Json& row) const;
  Json session_of(const Json& row) const;

 private:
  Settings& settings_;
  Vault& vault_;
  AccountRows& rows_;
  Json detected_ = Json::object();
  // Moves with every set_detected, which the machine identity is made from.
  std::uint64_t detected_changes_ = 0;
  // The driver account of each ref with what it was made from: every order
  // call and book read asks for it, and making it opens both sealed columns
  // and parses the settings. A call whose row columns, settings sections and
  // machine identity are as they were gets the same account again.
  struct AccountMade {
    std::string broker, client_code;
    std::optional<std::string> creds, session;
    std::shared_ptr<const Json> brokers, machine;
    std::uint64_t detected = 0;
    brokers::Account account;
  };
  std::map<std::string, AccountMade> accounts_made_;
  // A section of the settings; an empty map when the settings hold none.
  std::shared_ptr<const Json> section(const std::string& name) const;
  // The machine identity under the settings' machine section.
  Json machine_of(const Json& overrides) const;
};

}  // namespace executor
