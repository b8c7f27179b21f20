// The references every part of the engine is handed: what the engine is
// given from outside (the store, the settings, the accounts, the clock, the
// paper exchange) and the parts the others stand on (the notices, the
// strategy registry, the reads a decision shares). The engine makes one once
// those are built; a part keeps the references it uses and nothing of this.
#pragma once

namespace executor {

class Store;
class Settings;
class Accounts;
class AccountRoles;
class AccountRows;
class AccountSessions;
class DriverAccounts;
class Clock;
class Notices;
class StrategyRegistry;
class DecisionReads;
namespace brokers {
class PaperVenue;
}

struct EngineParts {
  Store& store;
  Settings& settings;
  Accounts& accounts;
  AccountRows& account_rows;
  AccountRoles& account_roles;
  AccountSessions& sessions;
  DriverAccounts& drivers;
  Clock& clock;
  brokers::PaperVenue& paper;
  Notices& notices;
  StrategyRegistry& registry;
  DecisionReads& reads;
};

}  // namespace executor
