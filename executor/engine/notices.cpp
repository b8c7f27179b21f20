// Notices for the user and the alerts journal.
#include "executor/core/json_reader.h"
#include "executor/engine/engine.h"

namespace executor {

namespace {

constexpr std::size_t NOTICES_KEPT = 200;

// An envelope member as a column value: null when missing, scalars as they
// are, lists and maps as their JSON text.
Json column_value(const Json* v) {
  if (!v || v->is_null()) return nullptr;
  if (v->is_structured()) return dumps(*v);
  return *v;
}

}  // namespace

void Engine::notify(const std::string& level, const std::string& text, const Json& detail,
                    const std::optional<std::string>& problem, const std::string& strategy,
                    const std::string& account) {
  std::string stored = text;
  if (!strategy.empty()) {
    auto row = store.one("SELECT name FROM strategies WHERE id=?", {strategy});
    std::string name = row && (*row)["name"].is_string() ? (*row)["name"].get<std::string>() : "";
    if (name.empty()) name = strategy;
    if (text.find(name) == std::string::npos) stored = name + ": " + text;
  }
  Json list = kv_of_kind("notices", Json::array());
  Json kept = Json::array();
  kept.push_back(Json{{"ts", stamp()}, {"level", level}, {"text", stored}});
  for (std::size_t i = 0; i < list.size() && kept.size() < NOTICES_KEPT; ++i) kept.push_back(std::move(list[i]));
  store.put("notices", kept);
  store.audit("executor", "notice_" + level, Json{{"text", stored}, {"detail", detail}});
  emit("notice", Json{{"level", level},
                      {"text", stored},
                      {"problem", problem ? Json(*problem) : Json(nullptr)},
                      {"strategy", strategy},
                      {"account", account}});
}

void Engine::_record(const Json& env, const Json& seq, const std::string& source, bool replay,
                     const std::string& result, const std::string& reason, const Json& detail) {
  const Json* id = reader::member(env, "id");
  EnvIds ids = env_ids(env, source);
  const Json& strat = reader::object_at(env, "strategy");
  const Json* kind = reader::member(env, "kind");
  std::string sid = kind && *kind == "manual" ? "manual"
                    : !ids.sid.empty()        ? ids.sid
                                              : reader::text_or_empty(reader::member(strat, "id"));
  Json row = {{"id", reader::blank(id) ? new_id("x") : reader::text(*id)},
              {"seq", seq},
              {"source", source},
              {"client", ids.client.empty() ? Json(nullptr) : Json(ids.client)},
              {"kind", column_value(kind)},
              {"strategy", sid},
              {"strategy_name", column_value(reader::member(strat, "name"))},
              {"received_at", stamp()},
              {"at", column_value(reader::member(env, "at"))},
              {"expires_at", column_value(reader::member(env, "expires_at"))},
              {"replay", replay ? 1 : 0},
              {"result", result},
              {"reason", reason},
              {"detail", dumps(detail)},
              {"msg", dumps(env)},
              {"acked", 0}};
  store.upsert("alerts", row, "id");
}

void Engine::_update_alert(const std::string& alert_id, const std::string& result, const std::string& reason,
                           const Json& detail) {
  store.x("UPDATE alerts SET result=?, reason=?, detail=? WHERE id=?", {result, reason, dumps(detail), alert_id});
}

}  // namespace executor
