// Funds detail for the user interface: a fixed vocabulary of standard funds
// rows picked from each broker's own field names, plus every numeric figure
// of the reply as generic rows. Pure functions; no I/O, no state.
#pragma once
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executor/core/decimal.h"
#include "executor/core/json.h"

namespace executor::margin {

// (key, label) in display order.
extern const std::vector<std::pair<std::string, std::string>> STD;
extern const std::map<std::string, std::string> LABEL;
extern const std::map<std::string, int> ORDER;

constexpr std::size_t MAX_ROWS = 150;
constexpr int MAX_DEPTH = 6;
constexpr std::size_t LIST_CUT = 60;

// Standard key -> number text.
using Picked = std::map<std::string, std::string>;

// The parsed funds figures a driver made of the reply; absent is "null".
struct FundsFigures {
  std::optional<Decimal> available;
  std::optional<Decimal> used;
  std::optional<Decimal> total;
};

// {"std": [{key, label, value}...], "rows": [{group, label, value}...]}.
// Never fails, whatever the reply holds.
Json detail(const std::string& broker, const Json& js, const FundsFigures& funds = {});

// Every numeric figure of a reply, in walk order.
Json rows_of(const Json& js);

// A display label made from a reply member's key.
std::string pretty(const std::string& key);

// The number text of a value, or nothing when it is not a number.
std::optional<std::string> num(const Json& v);

// True for member keys that are identifiers, codes or times, not figures.
bool skip_key(std::string_view key);

// Standard key -> dotted path into the reply.
using PathTable = std::vector<std::pair<std::string, std::string>>;
Picked pick(const Json& d, const PathTable& m);

// A list's first item when it is a map, a map itself, else an empty map.
const Json& first(const Json& x);

}  // namespace executor::margin
