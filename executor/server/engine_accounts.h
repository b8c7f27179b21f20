// The accounts as the engine sees them, bound to their owners and parts:
// the engine knows the port alone (engine/records/accounts_port.h), and this
// adapter, owned by Core, stands between.
#pragma once
#include "executor/engine/records/accounts_port.h"

namespace executor {

// Declarations are enough here because the class holds these parts by reference; the source file,
// which calls them, needs their full definitions.
class AccountSessions;
class DriverAccounts;
class Gateway;
class Masters;
class Reads;

// Holds no state of its own beyond the references, so a copy would speak for the same parts. Being
// references, they can't be rebound and the class can't be assigned.
class AccountsForEngine final : public EngineAccounts {
 public:
  // Binds the references and calls nothing on the parts.
  AccountsForEngine(AccountRows& rows, AccountSessions& sessions, DriverAccounts& drivers, Gateway& gateway,
                    Masters& masters, Reads& reads, brokers::PaperVenue& paper)
      : rows_(rows),
        sessions_(sessions),
        drivers_(drivers),
        gateway_(gateway),
        masters_(masters),
        reads_(reads),
        paper_(paper) {}

  std::optional<AccountRow> row(const std::string& ref) override;
  std::vector<AccountRow> rows(const AccountFilter& filter) override;
  bool may_trade(const AccountRow& row) override;
  brokers::Account account(const std::string& ref) override;
  // The driver comes back by reference, not as a copy, so the caller must not keep it longer than
  // the object it refers to.
  const brokers::BrokerDriver& driver(const std::string& ref) override;
  const brokers::BrokerDriver& order_driver(const std::string& ref) override;
  boost::asio::awaitable<Response> send(std::string ref, Request req, bool ordering, bool urgent) override;
  // Const covers the reference held here, not the gateway behind it, so a const adapter can still
  // give out a mutable recorder.
  CallRecorder* recorder() const override;
  boost::asio::awaitable<Json> inst_for_token_now(std::string broker, Json token, std::string exch) override;
  std::optional<brokers::MasterRow> loaded_row(const std::string& broker, std::string_view inst_key) const override;
  boost::asio::awaitable<std::map<std::string, Price>> quotes(std::vector<Instrument> insts,
                                                             std::vector<std::string> preferred) override;
  boost::asio::awaitable<brokers::MasterRow> symbol(std::string ref, Instrument inst,
                                                    const brokers::BrokerDriver* d) override;
  brokers::PaperVenue& paper() override { return paper_; }

 private:
  // None of these is owned: each part must outlive this adapter and any awaitable it returned that
  // is still running.
  AccountRows& rows_;
  AccountSessions& sessions_;
  DriverAccounts& drivers_;
  Gateway& gateway_;
  Masters& masters_;
  Reads& reads_;
  brokers::PaperVenue& paper_;
};

}  // namespace executor
