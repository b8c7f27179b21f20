/*
 * Keeps no copy of its own: each call goes through the store to the key-value map, so a write by
 * keep is what the next read asks for.
 */
#include "executor/store/settings_kept.h"

#include "executor/store/kv/kv.h"
#include "executor/store/store.h"

namespace executor {

namespace {

constexpr const char* SETTINGS = "settings";

}  // namespace

Json SettingsKept::overrides() { return store_.kv().get(SETTINGS, Json::object()); }

std::optional<std::string> SettingsKept::text() { return store_.kv().get_text(SETTINGS); }

std::uint64_t SettingsKept::version() { return store_.kv().version(SETTINGS); }

void SettingsKept::keep(const Json& overrides) { store_.kv().put(SETTINGS, overrides); }

}  // namespace executor
