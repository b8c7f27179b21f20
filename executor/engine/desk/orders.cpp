// The one way an existing orders row changes.
#include <fmt/format.h>

#include <algorithm>

#include "executor/engine/desk/desk.h"

namespace executor {

namespace {
bool is_column_name(std::string_view s) {
  return !s.empty() && !(s[0] >= '0' && s[0] <= '9') &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}
}  // namespace

void OrderDesk::_set(const std::string& order_ref, const Json& fields) { emit("order", _write_set(order_ref, fields)); }

Json OrderDesk::_write_set(const std::string& order_ref, const Json& fields) {
  std::string sets;
  Args args;
  Json event = Json{{"order_ref", order_ref}};
  for (const auto& [col, value] : fields.items()) {
    if (!is_column_name(col)) throw std::invalid_argument(fmt::format("\"{}\" is not an orders column.", col));
    sets += col + "=?,";
    args.push_back(value);
    event[col] = value;
  }
  std::string at = stamp();
  args.push_back(at);
  args.push_back(order_ref);
  event["updated_at"] = at;
  store.x("UPDATE orders SET " + sets + "updated_at=? WHERE order_ref=?", args);
  return event;
}

}  // namespace executor
