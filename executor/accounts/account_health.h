// The funds health of each account: its last funds check, kept in memory,
// with the text the account list shows of it.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "executor/core/json.h"

namespace executor {

namespace test {
struct AccountsTestPeer;
}

class AccountHealth {
 public:
  AccountHealth() = default;
  AccountHealth(const AccountHealth&) = delete;
  AccountHealth& operator=(const AccountHealth&) = delete;

  // An empty map when the account was never checked.
  Json health_of(const std::string& ref) const;
  void set_health(const std::string& ref, Json record);
  // The record of `src` becomes that of `dst` (two accounts combined).
  void move(const std::string& src, const std::string& dst);
  // The list's "health" member of `ref` as JSON member text.
  const std::string& health_text(const std::string& ref);
  // Forgets the member texts of accounts not in `listed` (gone since).
  void keep_texts(const std::set<std::string>& listed);
  // Moves whenever a record changes.
  std::uint64_t shown() const { return shown_; }

 private:
  friend struct test::AccountsTestPeer;

  // Account ref to its last funds check.
  std::map<std::string, Json> health_;
  // The list's "health" member of each account as text, written from the
  // record in health_ on the first list after set_health (or a merge) changed
  // it: the record is large and the dashboard lists the accounts on every
  // poll. Dropped with the record's change and when the account's row goes.
  std::map<std::string, std::string> health_text_;
  std::uint64_t shown_ = 0;
};

}  // namespace executor
