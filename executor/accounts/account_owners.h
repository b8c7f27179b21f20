// The owners of the accounts' state, built together in one place (Core, test
// fixtures); each caller is handed the owner it needs, never this struct.
#pragma once
#include "executor/accounts/account_changes.h"
#include "executor/accounts/account_health.h"
#include "executor/accounts/account_list.h"
#include "executor/accounts/account_roles.h"
#include "executor/accounts/account_rows.h"
#include "executor/accounts/account_sessions.h"
#include "executor/accounts/driver_accounts.h"
#include "executor/accounts/wall_clock.h"

namespace executor {

class Settings;
class Store;
class Vault;

struct AccountOwners {
  // Touches nothing until asked.
  AccountOwners(Store& store, Vault& vault, Settings& settings)
      : roles(store, [this] { return rows.refs(); }),
        rows(store, roles),
        sessions(store, vault, wall, rows),
        drivers(settings, vault, rows),
        changes(store, vault, wall, rows, sessions, health),
        list(store, rows, roles, sessions, health, drivers) {}
  AccountOwners(const AccountOwners&) = delete;
  AccountOwners& operator=(const AccountOwners&) = delete;

  // Login ages, stamps and "today" of every owner and of the accounts' parts.
  WallClock wall;
  // A read of rows may fill their roles; an assignment of roles keeps the
  // accounts that exist, which it asks the rows for.
  AccountRoles roles;
  AccountRows rows;
  AccountHealth health;
  AccountSessions sessions;
  DriverAccounts drivers;
  AccountChanges changes;
  AccountList list;
};

}  // namespace executor
