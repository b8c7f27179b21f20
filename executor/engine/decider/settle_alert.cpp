// A settle alert: the exchange settled the named legs at expiry, so the
// strategy's positions in them leave the book without an order (the order
// desk books them); the alert records what each account closed.
#include "executor/core/json_reader.h"
#include "executor/engine/decider/decider.h"
#include "executor/engine/desk/desk_port.h"
#include "executor/engine/desk/desk.h"
#include "executor/engine/reads/reads.h"
#include "executor/engine/records/ids.h"
#include "executor/engine/registry/registry.h"
#include "executor/ledger/marks.h"
#include "executor/ledger/strategies.h"

namespace executor {

Json Decider::_settle_msg(const Json& env, const Json& seq, const std::string& source, bool replay,
                         const AckBuilder& done) {
  const Json* id = reader::member(env, "id");
  const std::string eid = reader::blank(id) ? "" : reader::text(*id);
  if (eid.empty()) return done("refused", "no_id", Json::object());
  const EnvIds ids = env_ids(env, source);
  const std::string& sid = ids.sid;
  const Json& body = reader::object_at(env, "body");
  _record(env, seq, source, replay, "pending", "", Json::object());

  if (!sid.empty() && sid != "*" && seq.is_number_integer()) {
    const std::int64_t n = seq.get<std::int64_t>();
    const auto last = Strategies(store).last_seq(sid);
    if (!last || n > *last) {
      Strategies(store).set_last_seq(sid, n);
      const Json* target = reader::member(body, "target");
      if (target && !target->is_null()) {
        const Json* at = reader::member(env, "at");
        Marks(store).set_target(sid, TargetMark{.as_of = at ? *at : Json(), .target = *target, .seq = seq});
      }
    }
  }

  std::string name = reader::text_or_empty(reader::member(reader::object_at(env, "strategy"), "name"));
  if (name.empty()) name = sid;
  const std::vector<Settlement> records =
      desk_.tracking.settle_legs(sid, name, reader::list_at(body, "legs"), "settle:" + eid);
  const bool settled =
      std::any_of(records.begin(), records.end(), [](const Settlement& r) { return r.result == "settled"; });
  const std::string result = settled ? "settled" : "settled_none";
  Json full = Json::array(), legs = Json::array();
  for (const Settlement& r : records) {
    full.push_back(r.to_json());
    legs.push_back(Json{{"account", r.account},
                        {"inst_key", r.inst_key},
                        {"qty_closed", r.qty_closed},
                        {"price", r.price},
                        {"result", r.result}});
  }
  update_alert(eid, result, "", Json{{"legs", full}});
  return done(result, "", Json{{"legs", legs}});
}

}  // namespace executor
