// The account list of the user interface: every account with its login, its
// roles, its funds health and what its keys allow, written as JSON text and
// kept in parts so that a list asked again over unchanged tables is cheap.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "executor/accounts/account_rows.h"
#include "executor/brokers/base.h"
#include "executor/core/json.h"

namespace executor {

class AccountHealth;
class AccountRoles;
class AccountSessions;
class DriverAccounts;
class Store;

class AccountList {
 public:
  AccountList(Store& store, AccountRows& rows, AccountRoles& roles, AccountSessions& sessions, AccountHealth& health,
              DriverAccounts& drivers);
  AccountList(const AccountList&) = delete;
  AccountList& operator=(const AccountList&) = delete;

  Json list();
  // The same as the answer's JSON text; `more` appends members of its own
  // (add_member_text) to each account's map, given the account's row.
  using RowMembers = std::function<void(const AccountRow& row, std::string& out)>;
  std::string list_text(const RowMembers& more = {});
  // Moves whenever what the list shows from memory (a login the broker
  // ended, a funds check) changes: a list kept while this and the tables
  // hold still is the list as it would be written now.
  std::uint64_t shown_version() const;

 private:
  Store& store_;
  AccountRows& rows_;
  AccountRoles& roles_;
  AccountSessions& sessions_;
  AccountHealth& health_;
  DriverAccounts& drivers_;
  // What the list shows of the credentials, by account ref, with the sealed
  // text and broker it was read from: opening the text decrypts it. No
  // secret is kept.
  struct CredsFacts {
    bool read = false;
    std::optional<std::string> sealed;
    std::string broker;
    Json filled;
    std::string method, callback;
  };
  const CredsFacts& creds_facts(const Json& row, const brokers::BrokerDriver* d);
  std::map<std::string, CredsFacts> creds_facts_;
  // The members of each listed account that follow from its row alone, as
  // text, kept with the row they were written from: the list writes them
  // again only for a row that differs.
  struct Listed {
    Json row;
    AccountRow typed;
    std::string head, creds, kind, tail;
  };
  std::map<std::string, Listed> listed_;
  const Listed& listed(const std::string& ref, const Json& row);
  // What the list reads from the store, kept while neither the accounts nor
  // the key-value table (roles) may have changed, so that a list asked again
  // over unchanged tables runs no statement.
  struct ListReads {
    std::uint64_t accounts = 0, kv = 0;
    std::vector<Json> rows;
    Json roles;
  };
  const ListReads& list_reads();
  std::optional<ListReads> list_reads_;
};

}  // namespace executor
