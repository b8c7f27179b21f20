// The reporter's struct of the account owners and parts it reads, declared
// beside the reporter and filled by Core, so that the reporter holds it as
// one member and calls each owner by name (`accounts.rows`).
#pragma once

namespace executor {

class AccountHealth;
class AccountRoles;
class AccountRows;
class AccountSessions;
class DriverAccounts;
class Masters;
class Profiles;
class Reads;

namespace reports {

// The accounts' owners and parts the reporter reads: the rows it reports and
// their roles, sessions and health, the drivers that read each broker's
// positions and books, the instruments the masters know, the kept profiles
// and the funds.
struct ReportSources {
  AccountRows& rows;
  AccountRoles& roles;
  AccountSessions& sessions;
  AccountHealth& health;
  DriverAccounts& drivers;
  Masters& masters;
  Profiles& profiles;
  Reads& reads;
};

}  // namespace reports
}  // namespace executor
