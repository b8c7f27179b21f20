/*
 * Builds the engine's parts over shared references and closes the links that construction alone
 * cannot make: tracking needs placement first, so placement gets its pointer back to tracking
 * afterwards.
 */
#include "executor/engine/engine.h"

#include <fmt/format.h>

#include "executor/accounts/account_sessions.h"
#include "executor/core/json_reader.h"
#include "executor/ledger/marks.h"

namespace executor {

// Members are initialised in the order the header declares them, whatever this list says; a part
// handed to another must be declared before it.
Engine::Engine(Store& store, Settings& settings, Clock& clock, KeyRing& keyring, const TradingAccounts& accounts,
               boost::asio::any_io_executor ex)
    : store(store),
      gateway(accounts.gateway),
      clock(clock),
      lock(ex),
      notices_(store, clock),
      calendar_(store, clock),
      registry_(store, settings, accounts.rows, clock, notices_),
      reads_(store, settings, accounts.rows, accounts.roles, calendar_),
      placement_(store, clock,
                 DeskAccounts{accounts.rows, accounts.drivers, accounts.gateway, accounts.masters, accounts.reads,
                              accounts.paper},
                 notices_, registry_, reads_, lock, ex),
      tracking_(placement_, ex),
      decider_(store, clock, keyring, {accounts.rows, accounts.sessions}, notices_, registry_, reads_,
               {placement_, tracking_}),
      operations_(store, clock,
                  {accounts.rows, accounts.sessions, accounts.drivers, accounts.reads, accounts.paper}, notices_,
                  registry_, placement_, tracking_,
                  {decider_, reads_, calendar_, lock, ex}) {
  placement_.follow_up(&tracking_);
  // The hook captures this, so it relies on the engine staying at one address; its copies are
  // deleted.
  placement_.set_contract_over([this](const Instrument& inst) -> std::optional<std::string> {
    // An earlier day's expiry is told apart (`expired`, in its own words).
    const DateTime now = this->clock.local_now().astimezone(IST);
    // Only a contract expiring on today's India date goes further; one without an expiry gets no
    // refusal here.
    if (!inst.expiry() || *inst.expiry() != now.date_str()) return std::nullopt;
    const std::optional<TimeOfDay> close = calendar_.trading_ended(inst, now);
    if (!close) return std::nullopt;
    // Keeps the first five characters, so 15:30:00 reads 15:30.
    return fmt::format("{} stopped trading at {}, its expiry day", inst.label(), close->text().substr(0, 5));
  });
  // Takes over the stored switch, so a restart does not lift it.
  decider_.set_kill_all(Marks(store).kill_all());
}

std::string Engine::stamp() const { return iso(clock.local_now()); }

int Engine::rename_strategies(const Json& renamed) {
  const int n = registry_.rename_strategies(renamed);
  if (n > 0) placement_.forget_order_counts();
  return n;
}

}  // namespace executor
