// The trading day as the executor pair carries it from the active executor
// to the standby: the rows of the trading tables read out, and replaced from
// the rows the other executor sent. Every statement on these tables for the
// pair is here; the account references are translated by the caller's
// rewrite, since only the pair knows which accounts match.
#pragma once
#include <cstdint>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executor/core/json.h"

namespace executor {

class Store;

// How a table takes the received rows: emptied first, merged by its key, or
// with the rows of the day replaced.
enum class DayReplace { whole, merge, day };

// One table carried in the state: its name, the column whose first ten
// characters name the day of a row ("" for none), and how it is replaced.
struct DayTable {
  const char* name;
  const char* day;
  DayReplace replace;
};
inline constexpr DayTable DAY_TABLES[] = {
    {"strategies", "", DayReplace::whole},
    {"strategy_seq", "", DayReplace::whole},
    {"book", "", DayReplace::whole},
    {"opened_trades", "", DayReplace::whole},
    {"pending_confirm", "", DayReplace::whole},
    {"orders", "created_at", DayReplace::merge},
    {"fills", "day", DayReplace::day},
    {"alerts", "received_at", DayReplace::merge},
};

// Received rows that this executor's tables cannot hold; the message is one
// finished sentence for the user.
class DayStateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DayState {
 public:
  explicit DayState(Store& store) : store_(store) {}

  // A table's rows of `day` as stored (every row of a table without a day
  // column), with the orders still working whatever their day. An alert's
  // text is carried only while its plan awaits a confirmation.
  Json rows(const DayTable& t, const std::string& day);

  // A received text in local terms: true with the new text in `out` when it
  // changed.
  using Rewrite = std::function<bool(std::string_view text, std::string& out)>;
  using Counts = std::vector<std::pair<std::string, std::int64_t>>;
  // Every table of DAY_TABLES replaced from `rows` (table name to its list)
  // as its DayReplace says, in one transaction: texts through `rewrite`,
  // rows of the accounts in `skip` left out, and orders the other executor
  // had made or sent but not seen answered marked unknown. The number of
  // rows written per table, in the order of DAY_TABLES; DayStateError, with nothing written, for a row
  // naming a column its table here lacks.
  Counts replace(const Json& rows, const std::string& day, const Rewrite& rewrite, const std::set<std::string>& skip);

  // Every text column of every table (the trading tables and all others)
  // but those in `others` (tables their owners rewrite) rewritten in the rows
  // whose value holds `needle`, in one transaction.
  void rewrite_everywhere(const std::string& needle, const Rewrite& rewrite, const std::set<std::string>& others = {});

 private:
  std::int64_t load(const DayTable& t, const Json& rows, const Rewrite& rewrite, const std::set<std::string>& skip);
  Store& store_;
};

}  // namespace executor
