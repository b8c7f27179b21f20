// The alerts journal: one row per alert received, with its outcome.
#include "executor/core/json_reader.h"
#include "executor/engine/decider/decider.h"
#include "executor/engine/records/ids.h"

namespace executor {

namespace {

// An envelope member as a column value: null when missing, scalars as they
// are, lists and maps as their JSON text.
Json column_value(const Json* v) {
  if (!v || v->is_null()) return nullptr;
  if (v->is_structured()) return dumps(*v);
  return *v;
}

}  // namespace

void Decider::_record(const Json& env, const Json& seq, const std::string& source, bool replay,
                     const std::string& result, const std::string& reason, const Json& detail,
                     const std::optional<std::string>& received_at) {
  const Json* id = reader::member(env, "id");
  EnvIds ids = env_ids(env, source);
  const Json& strat = reader::object_at(env, "strategy");
  const Json* kind = reader::member(env, "kind");
  std::string sid = kind && *kind == "manual" ? "manual"
                    : !ids.sid.empty()        ? ids.sid
                                              : reader::text_or_empty(reader::member(strat, "id"));
  const Json row =
      object_of("id", reader::blank(id) ? new_id("x") : reader::text(*id), "seq", seq, "source", source, "client",
                ids.client.empty() ? Json(nullptr) : Json(ids.client), "kind", column_value(kind), "strategy", sid,
                "strategy_name", column_value(reader::member(strat, "name")), "received_at",
                received_at ? *received_at : stamp(), "at", column_value(reader::member(env, "at")), "expires_at",
                column_value(reader::member(env, "expires_at")), "replay", replay ? 1 : 0, "result", result, "reason",
                reason, "detail", dumps(detail), "msg", dumps(env), "acked", 0);
  store.upsert("alerts", row, "id");
}

void Decider::_update_alert(const std::string& alert_id, const std::string& result, const std::string& reason,
                           const Json& detail) {
  store.x("UPDATE alerts SET result=?, reason=?, detail=? WHERE id=?", {result, reason, dumps(detail), alert_id});
}

}  // namespace executor
