// What the brokers themselves report: an account's funds (kept in the book as
// its health record), the broker's own order book and positions, and quotes
// for instruments from the logged-in accounts.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "executor/accounts/awaitable.h"
#include "executor/accounts/wall_clock.h"
#include "executor/brokers/base.h"
#include "executor/brokers/master.h"
#include "executor/core/decimal.h"
#include "executor/core/json.h"
#include "executor/core/models.h"

namespace executor {

using brokers::BrokerError;

class AccountHealth;
class AccountRows;
class AccountSessions;
class DriverAccounts;
class Gateway;
class Masters;

// Money as text with at most two decimal places (half even); anything that
// is not a number comes back as its own text.
std::string _money(const Json& v);
std::string _money(const Decimal& d);

// One priced instrument of `quotes`.
struct Price {
  std::optional<Decimal> ltp;
  std::optional<Decimal> bid;
  std::optional<Decimal> ask;
  std::string source;  // "<driver label> (<account label>)"
  // The record had no traded price: `ltp` is the middle of its book.
  bool book_mid = false;
  bool operator==(const Price&) const = default;
};

class Reads {
 public:
  Reads(AccountRows& rows, DriverAccounts& drivers, AccountSessions& sessions, AccountHealth& health, Gateway& gateway,
        Masters& masters, const WallClock& wall);
  Reads(const Reads&) = delete;
  Reads& operator=(const Reads&) = delete;

  // The account's funds check, recorded as its health; a failed read keeps
  // the last good figures of the same source beside its error.
  awaitable<Json> funds(std::string ref);
  awaitable<Json> broker_book(std::string ref);
  // Prices by instrument key, asked of `preferred` accounts first.
  awaitable<std::map<std::string, Price>> quotes(std::vector<Instrument> insts, std::vector<std::string> preferred);
  // Today's master row of an instrument for the account's broker, or for
  // the driver `d` when given.
  awaitable<brokers::MasterRow> symbol(std::string ref, Instrument inst, const brokers::BrokerDriver* d = nullptr);

 private:
  // One account's turn in `quotes`: prices what it can of `unpriced`.
  awaitable<void> price_from(std::string ref, const brokers::BrokerDriver& d, const std::vector<std::string>& order,
                             std::map<std::string, Instrument>& unpriced, std::map<std::string, Price>& result);

  AccountRows& rows_;
  DriverAccounts& drivers_;
  AccountSessions& sessions_;
  AccountHealth& health_;
  Gateway& gateway_;
  Masters& masters_;
  const WallClock& wall_;
};

}  // namespace executor
