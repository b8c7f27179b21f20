// The operations' collaborators and the helpers every operation shares.
#include "executor/engine/operations/operations.h"

#include "executor/accounts/account_rows.h"
#include "executor/engine/desk/desk_port.h"
#include "executor/engine/notices/notices.h"
#include "executor/ledger/marks.h"
#include "executor/engine/records/records.h"

namespace executor {

// Binds the operations to the collaborators they work through and gives them shared helpers for
// time stamps, account names and notices. The collaborators are held by reference, also inside the
// copied accounts and decisions structs, so they must outlive this object. ex_ must stay declared
// before _manual_locks, which is built from it.
Operations::Operations(Store& store, Clock& clock, const OperationAccounts& accounts, Notices& notices,
                       StrategyRegistry& registry, PlacementPort& placement, TrackingPort& tracking,
                       const DecisionSide& decisions)
    : store(store),
      clock(clock),
      accounts(accounts),
      notices_(notices),
      registry_(registry),
      placement_(placement),
      tracking_(tracking),
      decisions_(decisions),
      ex_(decisions.loop),
      _manual_locks(ex_) {}

std::string Operations::stamp() const { return iso(clock.local_now()); }

// Reads the row on each call; a missing row and an empty label both fall back to the ref, so a
// notice still names the account.
std::string Operations::account_label(const std::string& ref) {
  std::optional<AccountRow> row = accounts.rows.get(ref);
  std::string label = row ? row->label : "";
  return label.empty() ? ref : label;
}

RefStanding Operations::ref_standing(const std::string& inst_key) {
  return placement_.trading_over(Instrument::from_key(inst_key)) ? RefStanding::trading_over : RefStanding::trading;
}

// Callers that omit the trailing arguments send a null detail, no problem key and empty strategy
// and account; tick_row passes "exit_open" as the problem.
void Operations::notify(const std::string& level, const std::string& text, const Json& detail,
                        const std::optional<std::string>& problem, const std::string& strategy,
                        const std::string& account) {
  notices_.notify(level, text, detail, problem, strategy, account);
}

void Operations::emit(const std::string& event, const Json& data) { notices_.emit(event, data); }

}  // namespace executor
