// The decider's collaborators and the quantity rules its plans and risk
// limits share.
#include "executor/engine/decider/decider.h"

#include <algorithm>
#include <cmath>

#include "executor/engine/desk/trading_accounts.h"
#include "executor/engine/notices/notices.h"
#include "executor/engine/reads/reads.h"
#include "executor/engine/registry/registry.h"

namespace executor {

// Division in C++ truncates toward zero, so a negative quantity with a remainder needs one lot
// less to become a floor: -130 units in lots of 50 give -2 with -30 left over, and the result is
// -3.
std::int64_t _lots(std::int64_t units, std::int64_t lot) {
  std::int64_t l = std::max<std::int64_t>(1, lot);
  std::int64_t q = units / l;
  return (units % l != 0 && units < 0) ? q - 1 : q;
}

// Works on the magnitude and puts the sign back last, so a short rounds toward zero just as a long
// does: -75 units in lots of 50 at 1.0 give -50, where _lots would count -2 lots.
std::int64_t _scale(std::int64_t units, std::int64_t lot, double mult) {
  std::int64_t l = std::max<std::int64_t>(1, lot);
  double lots = static_cast<double>(units < 0 ? -units : units) / static_cast<double>(l) * mult;
  // The small addition keeps a product that lands just under a whole number from losing a lot: 100
  // lots times 0.29 is 28.999999999999996 in doubles and must count as 29.
  auto whole = static_cast<std::int64_t>(std::trunc(lots + 1e-9));
  return units < 0 ? -(whole * l) : whole * l;
}

Decider::Decider(Store& store, Clock& clock, KeyRing& keyring, const DecisionAccounts& accounts, Notices& notices,
                 StrategyRegistry& registry, DecisionReads& reads, const DeskPorts& desk)
    : store(store),
      clock(clock),
      keyring(keyring),
      accounts(accounts),
      notices_(notices),
      registry_(registry),
      reads_(reads),
      desk_(desk) {}

void Decider::notify(const std::string& level, const std::string& text, const Json& detail,
                     const std::optional<std::string>& problem, const std::string& strategy,
                     const std::string& account) {
  notices_.notify(level, text, detail, problem, strategy, account);
}

Strategy Decider::strategy(const std::string& sid, const std::string& name, const std::string& source,
                           const std::string& client, const std::string& remote_id) {
  return registry_.strategy(sid, name, source, client, remote_id);
}

std::string Decider::stamp() const { return iso(clock.local_now()); }

}  // namespace executor
