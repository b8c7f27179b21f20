// The order desk: every order from its journal row to its last fill, in two
// parts. Placement (placement.h) journals planned orders and carries each to
// the broker: pricing, the sent mark, the answer, reprices and cancels.
// Tracking (tracking.h) follows what the brokers then hold: book reads and
// their fills, group ends, lost orders, expiry settlement and adoption of
// what only the broker knew of. This header holds the words both share and
// the collaborators both are handed; what the other parts of the engine call
// on the desk is its ports (desk_port.h).
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executor/core/json.h"
#include "executor/core/models.h"
#include "executor/engine/desk/desk_port.h"
#include "executor/engine/notices/notices.h"
#include "executor/engine/desk/trading_accounts.h"
#include "executor/engine/records/records.h"
#include "executor/ledger/alerts.h"
#include "executor/ledger/fills.h"
#include "executor/ledger/orders.h"
#include "executor/net/async_mutex.h"
#include "executor/net/loop.h"

namespace executor {

class Clock;
class DecisionReads;
class Store;
class StrategyRegistry;

// A broker reply worth showing the user: trimmed, "" for bare status words.
std::string order_message(const Json& msg);
// Whether `symbol` (upper case) is an index or stock with derivatives on NSE.
bool known_underlying(std::string_view symbol);
// A new paper order for a contract that cannot exist (an unknown underlying,
// a price below 0) raises BrokerError with the sentence that says why.
struct DeskAccounts;
void refuse_impossible(const DeskAccounts& accounts, const Instrument& inst, const Json& alert_ref);
// Whether a leg's reference data carries a price above zero.
bool ref_has_price(const Json* ref);
// The alert's reference the journal keeps in a row's message; a later
// status message (not JSON, or no map) means none.
Json row_ref(const OrderRow& row);
// The order a driver is handed for a row: its whole quantity with what has
// filled, at `price`.
Order order_of(const OrderRow& o, const Instrument& inst, const Decimal& price);
// The audit actor of a step a user asked for: the signed-in user who called,
// or "ui" when none was named (the store then puts the acting user, if any,
// in its place).
inline std::string ui_actor(const std::string& user) { return user.empty() ? "ui" : user; }
// Money as the book and the fills journal store it: to 0.01, ties to even.
std::string money(const Decimal& d);
// The source of a paper close's quote taken from the position's last mark,
// followed by the mark's day.
inline constexpr std::string_view LAST_MARK = "last mark of ";


// The accounts' owners the desk calls: rows, drivers, the one path of a
// broker call, the symbol masters, quotes and the paper exchange.
struct DeskAccounts {
  AccountRows& rows;
  DriverAccounts& drivers;
  Gateway& gateway;
  Masters& masters;
  Reads& reads;
  brokers::PaperVenue& paper;
};

// What both parts of the desk are handed, and the small steps on them they
// share. References only: each part keeps its own state, and the tracking,
// built on the placement, shares the placement's.
class DeskCollaborators {
 public:
  DeskCollaborators(Store& store, Clock& clock, const DeskAccounts& accounts, Notices& notices,
                    StrategyRegistry& registry, DecisionReads& reads)
      : store(store), clock(clock), accounts(accounts), notices_(notices), registry_(registry), reads_(reads) {}

  // India time stamp of the machine's clock, as every orders row is stamped.
  std::string stamp() const;

 protected:
  Store& store;
  Clock& clock;
  // The accounts, the brokers behind them and the paper exchange.
  DeskAccounts accounts;
  Notices& notices_;
  StrategyRegistry& registry_;
  DecisionReads& reads_;

  void notify(const std::string& level, const std::string& text, const Json& detail = nullptr,
              const std::optional<std::string>& problem = std::nullopt, const std::string& strategy = "",
              const std::string& account = "") {
    notices_.notify(level, text, detail, problem, strategy, account);
  }
  void emit(const std::string& event, const Json& data) { notices_.emit(event, data); }
  Strategy strategy(const std::string& sid, const std::string& name = "", const std::string& source = "");
  std::shared_ptr<const Json> setting(const std::string& name);
  // The name a sentence gives an account: its label, else its ref.
  std::string account_label(const std::string& ref);
};

}  // namespace executor
