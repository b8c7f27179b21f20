#include "executor/accounts/account_changes_kept.h"

#include "executor/accounts/account_changes.h"
#include "executor/store/kv/kv.h"
#include "executor/store/store.h"

namespace executor {

namespace {

std::string aside_key(const std::string& ref) { return std::string(ASIDE_KEY) + ref; }

}  // namespace

Json AsideKept::entries(const std::string& ref) { return store_.kv().get(aside_key(ref), Json::array()); }

void AsideKept::keep(const std::string& ref, const Json& entries) { store_.kv().put(aside_key(ref), entries); }

std::vector<std::string> AsideKept::refs() {
  std::vector<std::string> out;
  for (const KeyText& kept : store_.kv().with_prefix(ASIDE_KEY)) out.push_back(kept.key.substr(ASIDE_KEY.size()));
  return out;
}

}  // namespace executor
