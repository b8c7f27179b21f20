#include "executor/accounts/account_changes_kept.h"

#include "executor/accounts/account_changes.h"
#include "executor/accounts/account_rows.h"
#include "executor/core/json.h"
#include "executor/core/json_reader.h"
#include "executor/store/kv/kv.h"
#include "executor/store/store.h"

namespace executor {

namespace {

std::string aside_key(const std::string& ref) { return std::string(ASIDE_KEY) + ref; }

}  // namespace

std::vector<AsideEntry> AsideKept::entries(const std::string& ref) {
  std::vector<AsideEntry> out;
  const Json kept = store_.kv().get(aside_key(ref));
  if (kept.is_array())
    for (const Json& e : kept)
      out.push_back({sealed_text(e, "creds"), reader::text_at(e, "account_ref"), reader::text_at(e, "at")});
  return out;
}

void AsideKept::keep(const std::string& ref, const std::vector<AsideEntry>& entries) {
  Json list = Json::array();
  for (const AsideEntry& e : entries) {
    // In the order the entries were first written; one that came without
    // its token or its time goes back so.
    Json entry = Json::object();
    if (e.creds) entry["creds"] = *e.creds;
    entry["account_ref"] = e.account_ref;
    if (!e.at.empty()) entry["at"] = e.at;
    list.push_back(std::move(entry));
  }
  store_.kv().put(aside_key(ref), list);
}

std::vector<std::string> AsideKept::refs() {
  std::vector<std::string> out;
  for (const KeyText& kept : store_.kv().with_prefix(ASIDE_KEY)) out.push_back(kept.key.substr(ASIDE_KEY.size()));
  return out;
}

}  // namespace executor
