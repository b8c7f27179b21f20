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
  store_notice(Json{{"ts", stamp()}, {"level", level}, {"text", stored}});
  store.audit("executor", "notice_" + level, Json{{"text", stored}, {"detail", detail}});
  emit("notice", Json{{"level", level},
                      {"text", stored},
                      {"problem", problem ? Json(*problem) : Json(nullptr)},
                      {"strategy", strategy},
                      {"account", account}});
}

void Engine::store_notice(const Json& entry) {
  // The stored text is the cache's unless someone else wrote the list; then
  // it is read afresh (a list of the wrong shape counts as empty).
  auto row = store.one("SELECT v FROM kv WHERE k='notices'");
  const Json* raw = row ? reader::member(*row, "v") : nullptr;
  if (!raw || !raw->is_string()) {
    notices_ = {};
  } else if (raw->get_ref<const std::string&>() != notices_.text) {
    Json list = loads(raw->get_ref<const std::string&>());
    notices_ = {};
    if (list.is_array())
      for (const Json& e : list) notices_.items.push_back(dumps(e));
  }
  // Changed in place: copying the list on every notice costs more in
  // allocator churn than the database write does.
  notices_.items.push_front(dumps(entry));
  if (notices_.items.size() > NOTICES_KEPT) notices_.items.resize(NOTICES_KEPT);
  std::size_t size = 2;
  for (const std::string& item : notices_.items) size += item.size() + 2;
  std::string& text = notices_.next;
  text.clear();
  text.reserve(size);
  text += '[';
  for (const std::string& item : notices_.items) (text += text.size() > 1 ? ", " : "") += item;
  text += ']';
  try {
    store.put_text("notices", text);
  } catch (...) {
    notices_ = {};  // the next notice reads the list afresh
    throw;
  }
  notices_.text.swap(text);
}

void Engine::_record(const Json& env, const Json& seq, const std::string& source, bool replay,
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

void Engine::_update_alert(const std::string& alert_id, const std::string& result, const std::string& reason,
                           const Json& detail) {
  store.x("UPDATE alerts SET result=?, reason=?, detail=? WHERE id=?", {result, reason, dumps(detail), alert_id});
}

}  // namespace executor
