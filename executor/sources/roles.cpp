// What the service says about its users: roles of broker logins, strategy
// lists and key labels, passed on to the accounts, the engine and the settings.
#include "executor/accounts/account_roles.h"
#include "executor/accounts/account_rows.h"
#include "executor/engine/records/ids.h"
#include "executor/sources/link_text.h"
#include "executor/sources/signal_source.h"
#include "executor/store/settings.h"

namespace executor {

using link::map_at;
using link::str;

void SignalSource::_roles(const Json& f) {
  AccountRoles& roles = accounts_.roles;
  std::vector<std::string> changed = roles.set_roles(map_at(f, "accounts"), map_at(f, "main"), str(f, "at"));
  for (const std::string& ref : changed) {
    std::optional<AccountRow> row = accounts_.rows.get(ref, true);
    std::string label = row ? row->label : "";
    if (label.empty()) label = ref;
    if (roles.role(ref) == "standby") {
      std::string main = roles.main_label(ref);
      notify("info",
             label + ": Zentrovia now places this login's orders through another executor" +
                 (main.empty() ? "" : " (" + main + ")") +
                 ". This executor keeps it on standby: no new entries; closing its own positions still works.",
             "standby");
    } else {
      notify("info", label + ": this executor is now the main one for this broker login.", "standby");
    }
  }
}

void SignalSource::_systems(const std::string& client, const Json& strategies) {
  if (!strategies.is_array() || strategies.empty()) return;
  Json deleted = engine_.deleted_systems();
  for (const Json& s : strategies) {
    if (!s.is_object() || !reader::counts(reader::member(s, "id"))) continue;
    std::string rid = reader::text(s["id"]);
    std::string sid = local_sid(client, rid);
    if (deleted.is_object() && deleted.contains(sid)) continue;
    engine_.strategy(sid, str(s, "name"), name, client, rid);
  }
}

void SignalSource::_set_labels(const Json& labels) {
  Json keys = link::list_of(cfg(), "keys");
  bool changed = false;
  for (Json& k : keys) {
    if (!k.is_object()) continue;
    std::string label = str(labels, str(k, "key"));
    if (label.empty() || label == str(k, "label")) continue;
    k["label"] = label;
    changed = true;
  }
  if (changed) settings_.update(Json{{"sources", {{"zentrovia", {{"keys", keys}}}}}});
}

}  // namespace executor
