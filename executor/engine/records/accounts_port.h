// The broker accounts as the engine's parts call them: an account's row and
// whether its session may trade, its drivers, the one path of a broker call,
// the symbol masters, quotes, and the paper exchange. The parts are handed
// this port, not the accounts' owners and parts one by one; the composition
// root binds it (server/engine_accounts.h).
#pragma once
#include <boost/asio/awaitable.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/accounts/account_rows.h"
#include "executor/brokers/base.h"
#include "executor/brokers/master.h"
#include "executor/core/json.h"
#include "executor/core/models.h"

namespace executor {

// A price record as the accounts' quotes give it (accounts/reads.h).
struct Price;
class CallRecorder;
namespace brokers {
class PaperVenue;
}

class EngineAccounts {
 public:
  virtual ~EngineAccounts() = default;

  // ---- rows and sessions
  virtual std::optional<AccountRow> row(const std::string& ref) = 0;
  virtual std::vector<AccountRow> rows(const AccountFilter& filter) = 0;
  // Whether the row's session may trade now (a valid or expiring login).
  virtual bool may_trade(const AccountRow& row) = 0;

  // ---- drivers: the account as its driver takes it, and the drivers that
  // place its orders and read it.
  virtual brokers::Account account(const std::string& ref) = 0;
  virtual const brokers::BrokerDriver& driver(const std::string& ref) = 0;
  virtual const brokers::BrokerDriver& order_driver(const std::string& ref) = 0;

  // ---- broker calls: the one path (the order gate, the recorder, the pacing).
  virtual boost::asio::awaitable<Response> send(std::string ref, Request req, bool ordering = false,
                                                bool urgent = false) = 0;
  // The traffic recorder of that path, which keeps the alerts' answers too;
  // null while nothing is captured.
  virtual CallRecorder* recorder() const = 0;

  // ---- symbol masters and quotes
  virtual boost::asio::awaitable<Json> inst_for_token_now(std::string broker, Json token, std::string exch = "") = 0;
  virtual std::optional<brokers::MasterRow> loaded_row(const std::string& broker, std::string_view inst_key) const = 0;
  virtual boost::asio::awaitable<std::map<std::string, Price>> quotes(std::vector<Instrument> insts,
                                                                     std::vector<std::string> preferred) = 0;
  virtual boost::asio::awaitable<brokers::MasterRow> symbol(std::string ref, Instrument inst,
                                                            const brokers::BrokerDriver* d = nullptr) = 0;

  // ---- the exchange the paper accounts trade on
  virtual brokers::PaperVenue& paper() = 0;

 protected:
  EngineAccounts() = default;
  EngineAccounts(const EngineAccounts&) = default;
  EngineAccounts& operator=(const EngineAccounts&) = default;
};

}  // namespace executor
