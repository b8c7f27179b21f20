// The alerts journal: one row per alert received, with its outcome.
#include "executor/core/json_reader.h"
#include "executor/engine/decider/decider.h"
#include "executor/engine/records/ids.h"
#include "executor/ledger/alerts.h"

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
  AlertRecord a;
  a.id = reader::blank(id) ? new_id("x") : reader::text(*id);
  a.seq = seq;
  a.source = source;
  if (!ids.client.empty()) a.client = ids.client;
  a.kind = column_value(kind);
  a.strategy = sid;
  a.strategy_name = column_value(reader::member(strat, "name"));
  a.received_at = received_at ? *received_at : stamp();
  a.at = column_value(reader::member(env, "at"));
  a.expires_at = column_value(reader::member(env, "expires_at"));
  a.replay = replay;
  a.result = result;
  a.reason = reason;
  a.detail = dumps(detail);
  a.msg = dumps(env);
  Alerts(store).record(a);
}

void Decider::update_alert(const std::string& alert_id, const std::string& result, const std::string& reason,
                           const Json& detail) {
  Alerts(store).set_outcome(alert_id, result, reason, dumps(detail));
}

}  // namespace executor
