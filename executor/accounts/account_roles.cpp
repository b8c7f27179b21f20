// The service's roles of the accounts.
#include "executor/accounts/account_roles.h"

#include <cctype>
#include <set>

#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/store/kv/kv.h"
#include "executor/store/store.h"

namespace executor {

namespace {

// Collapses runs of white space to one blank and trims the ends.
std::string squeeze(std::string_view s) {
  std::string out;
  bool gap = false;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

// The label of the executor that is main for an account, from the service's
// value: a map gives "tag · ip", anything else its text.
std::string main_label_of(const Json& v) {
  std::string text;
  if (v.is_object()) {
    std::string tag = trim(reader::text_at(v, "tag"));
    std::string ip = trim(reader::text_at(v, "ip"));
    text = tag.empty() ? ip : ip.empty() ? tag : tag + " \u00b7 " + ip;
  } else if (reader::counts(v)) {
    text = reader::text(v);
  }
  return cut_utf8(squeeze(text), 80);
}

}  // namespace

AccountRoles::AccountRoles(Store& store, KnownRefs known) : store_(store), known_(std::move(known)) {}

Json AccountRoles::roles() const {
  Json r = store_.kv().get(std::string(ROLES_KEY), Json::object());
  return r.is_object() ? r : Json::object();
}

std::string AccountRoles::role(const std::string& ref) const { return role_in(roles(), ref); }

std::string AccountRoles::role_in(const Json& roles, const std::string& ref) {
  const Json* accounts = reader::member(roles, "accounts");
  const Json* v = accounts ? reader::member(*accounts, ref) : nullptr;
  return v && v->is_string() && v->get<std::string>() == "standby" ? "standby" : "main";
}

std::string AccountRoles::main_label(const std::string& ref) const {
  return main_label_in(reader::object_at(roles(), "main"), ref);
}

std::string AccountRoles::main_label_in(const Json& main, const std::string& ref) {
  const Json* v = reader::member(main, ref);
  return v && reader::counts(v) ? reader::text(*v) : "";
}

std::vector<std::string> AccountRoles::set_roles(const Json& accounts, const Json& main, const std::string& at) {
  std::set<std::string> mine;
  for (std::string& ref : known_()) mine.insert(std::move(ref));

  Json fresh = Json::object();
  if (accounts.is_object())
    for (const auto& [k, v] : accounts.items())
      if (mine.contains(k)) fresh[k] = v.is_string() && v.get<std::string>() == "standby" ? "standby" : "main";

  Json before = reader::object_at(roles(), "accounts");
  auto was_standby = [&](const std::string& ref) {
    const Json* v = reader::member(before, ref);
    return v && v->is_string() && v->get<std::string>() == "standby";
  };
  std::vector<std::string> changed;  // std::set order: ascending
  for (const std::string& ref : mine) {
    bool standby = fresh.contains(ref) && fresh[ref] == "standby";
    if (was_standby(ref) != standby) changed.push_back(ref);
  }

  Json labels = Json::object();
  if (main.is_object())
    for (const auto& [k, v] : main.items())
      if (mine.contains(k))
        if (std::string lab = main_label_of(v); !lab.empty()) labels[k] = lab;

  store_.kv().put(std::string(ROLES_KEY), Json{{"accounts", fresh}, {"main", labels}, {"at", at}});
  return changed;
}

}  // namespace executor
