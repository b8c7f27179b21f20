// Loading the other executor's trading state into this executor's database
// on takeover: one transaction, references translated to the local accounts,
// rows of accounts this executor lacks left out.
#include <set>

#include "executor/core/json_reader.h"
#include "executor/ledger/day_state.h"
#include "executor/pair/pair.h"
#include "executor/pair/rewrite.h"
#include "executor/store/store.h"

namespace executor {

Json Pair::apply_state(const Json& st) {
  check_state(st);
  store.backup("before-takeover");
  return load_state(st);
}

Json Pair::load_state(const Json& st) {
  check_state(st);
  const AccountMap m = account_map(st);
  const pair_refs::Rewrite rw(m.refs);
  std::set<std::string> skip;
  Json missing = Json::array();
  for (const Json& e : m.unmatched) {
    const std::string ref = reader::text_at(e, "ref");
    skip.insert(ref);
    const std::string label = reader::text_at(e, "label");
    missing.push_back(label.empty() ? ref : label);
  }
  const Json& rows = st.at("rows");
  std::string day = reader::text_at(st, "day");
  if (day.empty()) day = _today();
  Json counts = Json::object();
  store.transaction([&] {
    DayState::Counts n;
    try {
      n = DayState(store).replace(
          rows, day, [&rw](std::string_view text, std::string& out) { return rw.apply(text, out); }, skip);
    } catch (const DayStateError& e) {
      throw PairError(e.what());
    }
    for (const auto& [table, count] : n) counts[table] = count;
    const Json& kv = reader::member_or_null(st, "kv");
    if (kv.is_object())
      for (const auto& [k, v] : kv.items()) store.put(k, v);
  });
  return object_of("counts", counts, "missing", missing);
}

}  // namespace executor
