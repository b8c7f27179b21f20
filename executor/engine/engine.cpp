#include "executor/engine/engine.h"

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "executor/core/json_reader.h"
#include "executor/core/text.h"

namespace executor {

std::int64_t _lots(std::int64_t units, std::int64_t lot) {
  std::int64_t l = std::max<std::int64_t>(1, lot);
  std::int64_t q = units / l;
  return (units % l != 0 && units < 0) ? q - 1 : q;
}

std::int64_t _scale(std::int64_t units, std::int64_t lot, double mult) {
  std::int64_t l = std::max<std::int64_t>(1, lot);
  double lots = static_cast<double>(units < 0 ? -units : units) / static_cast<double>(l) * mult;
  auto whole = static_cast<std::int64_t>(std::trunc(lots + 1e-9));
  return units < 0 ? -(whole * l) : whole * l;
}

Engine::Engine(Store& store, Settings& settings, Accounts& accounts, Clock& clock, KeyRing& keyring,
               boost::asio::any_io_executor ex, brokers::PaperVenue& paper)
    : store(store),
      settings(settings),
      accounts(accounts),
      clock(clock),
      keyring(keyring),
      paper_(paper),
      lock(ex),
      notices_(store, clock),
      calendar_(store, clock),
      registry_(store, settings, accounts, clock, notices_),
      reads_(store, settings, accounts),
      desk_(store, settings, accounts, clock, paper, notices_, registry_, reads_, lock, ex),
      _manual_locks(ex),
      ex_(ex) {
  kill_all_ = reader::counts(store.get("kill_all", false));
}

std::string Engine::stamp() const { return iso(clock.local_now()); }

bool Engine::_in_window(std::string_view acct_mode, std::string_view purpose, const DateTime& now,
                        const InstRef& inst) {
  const std::shared_ptr<const Json> window = setting("window");
  return calendar_.in_window(*window, acct_mode, purpose, now, inst);
}

Json Engine::kv_of_kind(const std::string& key, const Json& fallback) { return executor::kv_of_kind(store, key, fallback); }

int Engine::rename_strategies(const Json& renamed) {
  const int n = registry_.rename_strategies(renamed);
  if (n > 0) desk_.forget_order_counts();
  return n;
}

}  // namespace executor
