#include "executor/sources/link_kept.h"

#include "executor/store/kv/kv.h"
#include "executor/store/store.h"

namespace executor {

namespace {

constexpr const char* INSTALL_ID = "install_id";

}  // namespace

std::string InstallId::get() {
  const Json v = store_.kv().get(INSTALL_ID);
  return v.is_string() ? v.get<std::string>() : std::string();
}

void InstallId::set(const std::string& id) { store_.kv().put(INSTALL_ID, id); }

}  // namespace executor
