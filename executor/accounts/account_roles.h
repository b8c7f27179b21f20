// The roles the service assigns to the accounts of a pair of executors, kept
// under kv "account_roles": which copy trades each account, and the label of
// the executor that is main for it.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/core/json.h"

namespace executor {

class Store;

// The kv key of the service's last assignment.
inline constexpr std::string_view ROLES_KEY = "account_roles";

class AccountRoles {
 public:
  // The refs of the accounts that exist, asked at each assignment.
  using KnownRefs = std::function<std::vector<std::string>()>;

  // `known` tells which accounts exist; an assignment keeps those alone.
  AccountRoles(Store& store, KnownRefs known);
  AccountRoles(const AccountRoles&) = delete;
  AccountRoles& operator=(const AccountRoles&) = delete;

  // {accounts: {ref: "main"|"standby"}, main: {ref: label}, at}; an empty
  // map before the first assignment.
  Json roles() const;
  std::string role(const std::string& ref) const;
  // The role `roles` (as `roles()` gives it) assigns to `ref`.
  static std::string role_in(const Json& roles, const std::string& ref);
  std::string main_label(const std::string& ref) const;
  // The label of `ref` in the roles' "main" map.
  static std::string main_label_in(const Json& main, const std::string& ref);
  // Stores the service's assignment; the refs whose role changed, sorted.
  std::vector<std::string> set_roles(const Json& accounts, const Json& main = nullptr, const std::string& at = "");

 private:
  Store& store_;
  KnownRefs known_;
};

}  // namespace executor
