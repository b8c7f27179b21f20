// Account rows, roles, settings and the trading windows as the engine's
// decisions read them. A decision's transaction keeps every other writer out
// and never suspends, so one read serves all of its plans; the rows are kept
// for later decisions while the store's version of the accounts table stays
// the same. Outside a
// decision each call reads the store.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "executor/core/json.h"
#include "executor/core/models.h"
#include "executor/core/util.h"

namespace executor {

class Store;
class Settings;
class AccountRoles;
class AccountRows;
class MarketCalendar;
struct AccountRow;
struct InstRef;

class DecisionReads {
 public:
  DecisionReads(Store& store, Settings& settings, AccountRows& rows, AccountRoles& roles, MarketCalendar& calendar)
      : store_(store), settings_(settings), account_rows_(rows), account_roles_(roles), calendar_(calendar) {}
  DecisionReads(const DecisionReads&) = delete;
  DecisionReads& operator=(const DecisionReads&) = delete;

  // Marks one decision's reads: each starts with fresh roles, settings and
  // key looks; the account rows stay while their table is unchanged.
  class Deciding {
   public:
    explicit Deciding(DecisionReads& reads);
    ~Deciding() { reads_.deciding_ = false; }
    Deciding(const Deciding&) = delete;
    Deciding& operator=(const Deciding&) = delete;

   private:
    DecisionReads& reads_;
  };

  // The account's row, null when there is none.
  std::shared_ptr<const AccountRow> account_row(const std::string& ref);
  std::string account_role(const std::string& ref);
  // A settings section as Settings::shared_section gives it.
  std::shared_ptr<const Json> setting(const std::string& name);
  // False only when no stored key starts with `prefix`.
  bool key_may_exist(const std::string& prefix);
  // Whether an order of `purpose` may go out now on an account of
  // `acct_mode`: the "window" settings as read here, on the market calendar.
  bool in_window(AccountMode acct_mode, std::string_view purpose, const DateTime& now, const InstRef& inst);

 private:
  Store& store_;
  Settings& settings_;
  AccountRows& account_rows_;
  AccountRoles& account_roles_;
  MarketCalendar& calendar_;
  bool deciding_ = false;
  std::uint64_t rows_version_ = 0;
  // Shared, so that a plan keeps its row while a later read starts afresh.
  std::map<std::string, std::shared_ptr<const AccountRow>> rows_;
  // The roles document and the settings sections, read once a decision.
  std::optional<Json> roles_;
  std::map<std::string, std::shared_ptr<const Json>, std::less<>> sections_;
  // Whether any stored key starts with a prefix: most days no money stop or
  // failed exit is stored, and one look spares each plan its own read.
  std::map<std::string, bool, std::less<>> key_prefixes_;
};

}  // namespace executor
