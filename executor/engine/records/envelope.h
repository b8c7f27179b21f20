// Reading an alert envelope for the decision: ids, times, legs and target.
// A malformed item is a BadAlert naming what is wrong, so the decision can
// answer "bad_alert" instead of guessing.
#pragma once
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executor/core/json.h"
#include "executor/core/models.h"
#include "executor/core/util.h"
#include "executor/engine/records/records.h"

namespace executor::envelope {

// The envelope cannot be read as an alert.
class BadAlert : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Quantities beyond this many units are no real order.
inline constexpr std::int64_t MAX_UNITS = 1'000'000'000;

// The alert id as text; "" when missing, null or empty.
std::string alert_id(const Json& env);
// The items of `body[list]`: none when missing or null; a BadAlert when the
// value is not a list or an item is not a map.
std::vector<Json> items(const Json& body, std::string_view list);
// A time field of the envelope; BadAlert when missing or unreadable.
DateTime time_field(const Json& env, std::string_view key);
// A whole number of units: integers, fractions cut toward zero, integer text.
std::int64_t quantity(const Json* v, std::string_view what);
// An item's instrument; BadAlert when the item has none it can use.
Instrument instrument(const Json& item, std::string_view what);

struct TargetItem {
  Instrument inst;
  std::int64_t qty = 0;
  Json ref = Json::object();
};

// The body's legs and target, in body order; `target` keyed by instrument
// key, a later item replacing an earlier one.
struct Items {
  std::vector<Leg> legs;
  std::vector<TargetItem> target_list;
  std::map<std::string, std::pair<Instrument, std::int64_t>> target;
};
Items read_items(const Json& body);

// The acknowledgement's view of per-account results: account, result, reason.
Json ack_accounts(const Json& results);

}  // namespace executor::envelope
