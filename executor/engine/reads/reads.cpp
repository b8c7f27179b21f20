/*
 * Answers a decision's reads from memory where it can: while a Deciding object lives, the first
 * look for a name goes to the store or the settings, and its answer serves the later ones. With no
 * Deciding alive, the kept values are neither used nor filled.
 */
#include "executor/engine/reads/reads.h"

#include "executor/accounts/account_roles.h"
#include "executor/accounts/account_rows.h"
#include "executor/engine/calendar/calendar.h"
#include "executor/store/kv/kv.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"

namespace executor {

// Drops what the last decision kept except rows_, which account_row checks against the table's
// version itself.
DecisionReads::Deciding::Deciding(DecisionReads& reads) : reads_(reads) {
  reads_.deciding_ = true;
  reads_.roles_.reset();
  reads_.sections_.clear();
  reads_.key_prefixes_.clear();
}

std::shared_ptr<const AccountRow> DecisionReads::account_row(const std::string& ref) {
  auto shared = [](std::optional<AccountRow> row) {
    return row ? std::make_shared<const AccountRow>(std::move(*row)) : std::shared_ptr<const AccountRow>();
  };
  if (!deciding_) return shared(account_rows_.get(ref));
  // Compared on each read, so a change to the accounts table in mid-decision drops the kept rows
  // too.
  if (const std::uint64_t version = store_.version("accounts"); version != rows_version_) {
    rows_.clear();
    rows_version_ = version;
  }
  auto known = rows_.find(ref);
  // An account without a row is kept as a null pointer, so it is not looked up again either.
  if (known == rows_.end()) known = rows_.emplace(ref, shared(account_rows_.get(ref))).first;
  return known->second;
}

std::shared_ptr<const Json> DecisionReads::setting(const std::string& name) {
  if (!deciding_) return settings_.shared_section(name);
  auto known = sections_.find(name);
  if (known == sections_.end()) known = sections_.emplace(name, settings_.shared_section(name)).first;
  return known->second;
}

bool DecisionReads::key_may_exist(const std::string& prefix) {
  // True here means only "not ruled out": no look was made.
  if (!deciding_) return true;
  auto known = key_prefixes_.find(prefix);
  if (known == key_prefixes_.end()) known = key_prefixes_.emplace(prefix, store_.kv().any_key(prefix)).first;
  return known->second;
}

std::string DecisionReads::account_role(const std::string& ref) {
  if (!deciding_) return account_roles_.role(ref);
  if (!roles_) roles_ = account_roles_.roles();
  return AccountRoles::role_in(*roles_, ref);
}

bool DecisionReads::in_window(AccountMode acct_mode, std::string_view purpose, const DateTime& now,
                              const InstRef& inst) {
  const std::shared_ptr<const Json> window = setting("window");
  return calendar_.in_window(*window, acct_mode, purpose, now, inst);
}

}  // namespace executor
