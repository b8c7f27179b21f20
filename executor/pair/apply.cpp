// Loading the other executor's trading state into this executor's database
// on takeover: one transaction, references translated to the local accounts,
// rows of accounts this executor lacks left out.
#include <set>

#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/ledger/day_state.h"
#include "executor/ledger/marks.h"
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
    // The other executor sends its targets alone; any other key (a user,
    // the pair secret, the kill switch) is no peer's to write.
    const std::size_t left_out = Marks(store).replace_targets(reader::member_or_null(st, "kv"));
    if (left_out > 0)
      log::get("executor.pair")->warn("the other executor's state named {} keys besides targets; left out", left_out);
  });
  return object_of("counts", counts, "missing", missing);
}

}  // namespace executor
