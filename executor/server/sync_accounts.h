// The accounts as the order sync sees them, bound to the driver accounts and
// the accounts' parts: the sync knows the port alone (sync/sync.h), and this
// adapter, owned by Core, stands between.
#pragma once
#include "executor/sync/sync.h"

namespace executor {

class BrokerClient;
class DriverAccounts;
class Gateway;
class Profiles;
class Reads;

class AccountsForSync final : public SyncAccounts {
 public:
  AccountsForSync(DriverAccounts& drivers, Gateway& gateway, Reads& reads, Profiles& profiles, BrokerClient& client)
      : drivers_(drivers), gateway_(gateway), reads_(reads), profiles_(profiles), client_(client) {}

  brokers::Account account(const std::string& ref) override;
  const brokers::BrokerDriver& driver(const std::string& ref) override;
  brokers::Send read_send(const std::string& ref) override;
  CallRecorder* recorder() override;
  const std::string& extra_ca_file() const override;
  boost::asio::awaitable<Json> funds(std::string ref) override;
  boost::asio::awaitable<Json> refresh_profile(std::string ref) override;

 private:
  DriverAccounts& drivers_;
  Gateway& gateway_;
  Reads& reads_;
  Profiles& profiles_;
  BrokerClient& client_;
};

}  // namespace executor
