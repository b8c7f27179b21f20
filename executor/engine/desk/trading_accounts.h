// The accounts' owners and parts the engine is built with, each by its own
// name: a row, its role and its session, its drivers, the one path of a
// broker call, the symbol masters, quotes, and the paper exchange.
// References only; the composition root fills it from the owners it built.
// The engine keeps none of it whole: each of its parts declares the owners
// it calls in a struct of its own (`DeskAccounts`, `DecisionAccounts`,
// `OperationAccounts`), which the engine fills from this one, and a call
// names the owner it reaches (`accounts.rows.get(ref)`).
#pragma once

namespace executor {

class AccountRoles;
class AccountRows;
class AccountSessions;
class DriverAccounts;
class Gateway;
class Masters;
class Reads;
namespace brokers {
class PaperVenue;
}

struct TradingAccounts {
  AccountRows& rows;
  AccountRoles& roles;
  AccountSessions& sessions;
  DriverAccounts& drivers;
  Gateway& gateway;
  Masters& masters;
  Reads& reads;
  brokers::PaperVenue& paper;
};

}  // namespace executor
