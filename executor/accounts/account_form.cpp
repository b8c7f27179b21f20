#include "executor/accounts/account_form.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "executor/accounts/account_rows.h"
#include "executor/accounts/driver_accounts.h"
#include "executor/brokers/base.h"
#include "executor/brokers/kit/address.h"
#include "executor/core/decimal.h"
#include "executor/core/json_reader.h"
#include "executor/core/pair_code.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor {

namespace {

using brokers::BrokerError;
using reader::text_at;

const brokers::CredField* declared_field(const brokers::BrokerDriver& d, std::string_view name) {
  for (const brokers::CredField& f : d.cred_fields)
    if (f.name == name) return &f;
  return nullptr;
}

std::string field_label(const brokers::BrokerDriver& d, const std::string& name) {
  const brokers::CredField* f = declared_field(d, name);
  return f ? f->label : name;
}

// The checks of the credentials the user sent, in the order the user sees
// them answered.
void check_creds(const brokers::BrokerDriver& d, const Json& creds) {
  std::string callback = text_at(creds, "callback");
  if (!callback.empty() && callback != "local" && callback != "public")
    throw BrokerError("The login callback must be local or public");
  if (callback == "local" && !d.local_callback)
    throw BrokerError("This broker sends its login as a form, so it needs this server's own address");

  std::string method = text_at(creds, "login_method");
  if (!method.empty() && std::none_of(d.login_methods.begin(), d.login_methods.end(),
                                      [&](const brokers::LoginMethod& m) { return m.id == method; }))
    throw BrokerError("Unknown login method '" + method + "'");

  for (const auto& [k, v] : creds.items())
    if (v.is_string() && trim(v.get<std::string>()).starts_with(pairing::PREFIX))
      throw BrokerError(field_label(d, k) +
                        ": that is your Zentrovia key, not a broker key (your browser may have filled it in). "
                        "Paste the key from your broker's API app.");
}

// A save keeps the keys of the broker's form and login methods alone: any
// other name is one the driver reads from a login's session or nowhere, and
// a stored one would stand for what the broker said. A name of a broker
// address is answered as such first, whichever key comes first.
void check_key_names(const brokers::BrokerDriver& d, const Json& given) {
  for (const auto& [k, v] : given.items())
    if (brokers::kit::address_setting(k))
      throw BrokerError(k +
                        " is a broker address, not a key of an account: an admin sets it in the settings (brokers." +
                        d.name + "." + k + ").");
  for (const auto& [k, v] : given.items())
    if (!account_key(d, k)) throw BrokerError(k + " is not a field of " + d.label + " accounts.");
}

// A key's value is text: the form sends its fields as text, and a driver
// reads each as one. Blank values (null, "") keep what is stored.
void check_texts(const brokers::BrokerDriver& d, const Json& given) {
  for (const auto& [k, v] : given.items())
    if (!reader::blank(v) && !v.is_string()) throw BrokerError("The " + field_label(d, k) + " must be text.");
}

// Every secret of an account goes to the addresses its calls are sent to,
// so no saved key may name one: the brokers' addresses are the admin's
// settings, and a typed address field only an admin sets or changes, to an
// https address. The names of the typed addresses this save sets or
// changes, for the audit.
std::vector<std::string> check_addresses(const brokers::BrokerDriver& d, const Json& given, const Json& stored,
                                         bool by_admin) {
  std::vector<std::string> changed;
  for (const auto& [k, v] : given.items()) {
    const brokers::CredField* f = declared_field(d, k);
    if (!f || !f->address || reader::blank(v)) continue;
    if (!brokers::kit::typed_address(reader::text(v))) {
      std::string rule = brokers::kit::typed_address_rule(f->label, reader::text(v));
      rule[0] = 'T';
      throw BrokerError(rule + ".");
    }
    if (reader::text(v) == text_at(stored, k)) continue;
    if (!by_admin)
      throw BrokerError("Only an admin can set or change the " + f->label +
                        " of an account: every key of the account is sent to it.");
    changed.push_back(k);
  }
  return changed;
}

}  // namespace

std::optional<int> form_switch(const Json* v, std::string_view what) {
  if (!v || v->is_null() || (v->is_string() && trim_view(v->get_ref<const std::string&>()).empty()))
    return std::nullopt;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  std::optional<Decimal> d;
  if (v->is_number()) d = dec(*v);
  if (v->is_string()) d = Decimal::parse(v->get<std::string>());
  if (!d || !d->is_finite()) throw std::invalid_argument("The " + std::string(what) + " must be a number.");
  return d->is_zero() ? 0 : 1;
}

AccountMode mode_for_broker(std::string_view broker) {
  return broker == PAPER ? AccountMode::paper : AccountMode::live;
}

std::vector<std::string> check_given_keys(const brokers::BrokerDriver& d, const Json& given, const Json& stored,
                                          bool by_admin) {
  check_creds(d, given);
  check_key_names(d, given);
  check_texts(d, given);
  return check_addresses(d, given, stored, by_admin);
}

std::string key_left_out(const brokers::BrokerDriver& d, const std::string& name, const Json& value) {
  if (brokers::kit::address_setting(name)) return "";
  try {
    check_key_names(d, Json{{name, nullptr}});
    // Laid over the stored keys entry by entry, a null would clear the
    // stored key, where a form's blank keeps it.
    if (value.is_null()) return "The " + field_label(d, name) + " has no value.";
    check_texts(d, Json{{name, value}});
  } catch (const BrokerError& e) {
    return e.what();
  }
  return "";
}

bool typed_address_key(const brokers::BrokerDriver& d, std::string_view name) {
  const brokers::CredField* f = declared_field(d, name);
  return f && f->address;
}

}  // namespace executor
