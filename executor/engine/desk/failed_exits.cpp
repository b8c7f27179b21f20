/*
 * Keeps one stored JSON array per day and account, each element joining strategy and symbol;
 * adding rewrites the whole array, and lookup filters it by strategy.
 */
#include "executor/engine/desk/failed_exits.h"

#include "executor/store/kv/kv.h"
#include "executor/store/store.h"

namespace executor {

std::string FailedExits::day_prefix(const std::string& day) { return "exit_failed:" + day + ":"; }

std::set<std::string> FailedExits::entries(const std::string& key) {
  std::set<std::string> out;
  const Json kept = store_.kv().get(key, Json::array());
  // A value that is not an array, or an element that is not a string, counts as no failure, and
  // the next add drops it.
  if (kept.is_array())
    for (const Json& v : kept)
      if (v.is_string()) out.insert(v.get<std::string>());
  return out;
}

void FailedExits::add(const std::string& day, const std::string& account_ref, const std::string& strategy,
                      const std::string& symbol) {
  const std::string key = day_prefix(day) + account_ref;
  std::set<std::string> kept = entries(key);
  // The set keeps a repeated failure as one entry.
  kept.insert(strategy + "|" + symbol);
  store_.kv().put(key, Json(std::vector<std::string>(kept.begin(), kept.end())));
}

std::set<std::string> FailedExits::symbols(const std::string& day, const std::string& account_ref,
                                           const std::string& strategy) {
  // The closing bar stops one id matching a longer one: "s1|" takes "NIFTY" from "s1|NIFTY" but
  // skips "s10|NIFTY".
  const std::string own = strategy + "|";
  std::set<std::string> out;
  for (const std::string& e : entries(day_prefix(day) + account_ref))
    if (e.starts_with(own)) out.insert(e.substr(own.size()));
  return out;
}

}  // namespace executor
