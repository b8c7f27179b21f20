/*
 * Keeps the deleted strategy ids as one stored map, which each change reads whole, edits and
 * writes back.
 */
#include "executor/engine/registry/deleted_systems.h"

#include "executor/store/kv/kv.h"
#include "executor/store/store.h"

namespace executor {

namespace {
constexpr const char* DELETED_KEY = "deleted_systems";
}  // namespace

Json DeletedSystems::all() {
  Json v = store_.kv().get(DELETED_KEY, Json::object());
  // A stored value that is not a map reads as empty, and the next mark replaces it.
  return v.is_object() ? v : Json::object();
}

void DeletedSystems::mark(const std::string& sid, const std::string& at) {
  Json deleted = all();
  deleted[sid] = at;
  store_.kv().put(DELETED_KEY, deleted);
}

void DeletedSystems::forget(const std::string& sid) {
  Json deleted = all();
  if (deleted.erase(sid) == 0) return;
  store_.kv().put(DELETED_KEY, deleted);
}

}  // namespace executor
