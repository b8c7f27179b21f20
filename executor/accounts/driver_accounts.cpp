// The driver account of a broker call and the driver it goes through.
#include "executor/accounts/driver_accounts.h"

#include <algorithm>

#include "executor/accounts/live_switch.h"
#include "executor/brokers/registry.h"
#include "executor/core/json_reader.h"
#include "executor/store/settings.h"
#include "executor/store/vault.h"

namespace executor {

namespace {

// Every caller gets the same pointer, not a fresh empty map. DriverAccounts::account compares
// sections by pointer, so an account whose settings lack a section can still match its kept entry.
const std::shared_ptr<const Json>& no_section() {
  static const std::shared_ptr<const Json> none = std::make_shared<const Json>(Json::object());
  return none;
}

}  // namespace

bool account_key(const brokers::BrokerDriver& d, std::string_view name) {
  if (name == "callback" || name == "login_method" || name == "_at") return true;
  if (std::any_of(d.cred_fields.begin(), d.cred_fields.end(),
                  [&](const brokers::CredField& f) { return f.name == name; }))
    return true;
  // A login method may ask for a field that the driver's general credential list lacks; such a
  // name counts as a key too.
  return std::any_of(d.login_methods.begin(), d.login_methods.end(), [&](const brokers::LoginMethod& m) {
    return std::find(m.fields.begin(), m.fields.end(), name) != m.fields.end();
  });
}

Json account_keys(const brokers::BrokerDriver* d, const Json& creds) {
  Json kept = Json::object();
  if (d && creds.is_object())
    for (const auto& [k, v] : creds.items())
      if (account_key(*d, k)) kept[k] = v;
  return kept;
}

DriverAccounts::DriverAccounts(Settings& settings, Vault& vault, AccountRows& rows)
    : settings_(settings), vault_(vault), rows_(rows) {}

// The counter moves even when the new identity equals the old one, so each kept account is rebuilt
// at its next use.
void DriverAccounts::set_detected(Json identity) {
  detected_ = std::move(identity);
  ++detected_changes_;
}

std::shared_ptr<const Json> DriverAccounts::section(const std::string& name) const {
  try {
    std::shared_ptr<const Json> s = settings_.shared_section_or_empty(name);
    return s && s->is_object() ? s : no_section();
  } catch (const SettingsError&) {
    // Stored settings that are no map hold no section.
    return no_section();
  }
}

// Reads the row, gathers everything the account depends on, and returns the kept account if none
// of it changed. Otherwise it opens the sealed columns and merges the values anew. Callers get a
// copy, so a later rebuild does not alter an account already handed out.
brokers::Account DriverAccounts::account(const std::string& ref) {
  std::optional<AccountRow> row = rows_.get(ref, true);
  if (!row) {
    // A kept entry holds opened credentials, so it is dropped once the row is gone.
    accounts_made_.erase(ref);
    throw BrokerError("account " + ref + " not found");
  }
  // The sealed texts serve as the comparison key, so a match opens neither column. Holding the
  // section pointers also keeps those maps alive, so a newer section can't appear at an old one's
  // address and pass for unchanged.
  AccountMade from{.broker = row->broker,
                   .client_code = row->client_code,
                   .creds = row->creds,
                   .session = row->session,
                   .brokers = section("brokers"),
                   .machine = section("machine"),
                   .detected = detected_changes_,
                   .account = {}};
  if (auto known = accounts_made_.find(ref); known != accounts_made_.end()) {
    const AccountMade& k = known->second;
    if (k.broker == from.broker && k.client_code == from.client_code && k.creds == from.creds &&
        k.session == from.session && k.brokers == from.brokers && k.machine == from.machine &&
        k.detected == from.detected)
      return k.account;
  }
  // What a login wrote comes from the session alone: a stored credential
  // the driver does not declare (saved before saves refused one) never
  // reaches a call.
  const brokers::BrokerDriver* d = brokers::DRIVERS.find(from.broker);
  Json creds = account_keys(d, creds_of(*row));
  Json session = session_of(*row);
  // The session is laid over the credentials and wins on a shared name: credentials {a: 1, b: 2}
  // with session {b: 3} give {a: 1, b: 3}.
  for (const auto& [k, v] : session.items()) creds[k] = v;
  // Values a broker gives every app alike (the settings' "brokers" section
  // for this broker) fill what the account leaves unset; the addresses
  // calls go to are read from that section alone.
  const Json shared = reader::object_at(*from.brokers, from.broker.c_str());
  // Only absent keys are filled. With {a: 1, b: 3} so far, shared values {b: 9, c: 4} add just c;
  // a key stored with an empty text counts as present and stays empty.
  for (const auto& [k, v] : shared.items())
    if (!creds.contains(k)) creds[k] = v;
  Json identity = machine_of(*from.machine);
  // The text conversions rely on machine_of putting a text under both keys, empty when nothing is
  // known. The shared section is also passed on its own, apart from the merged values.
  from.account = brokers::Account{ref,
                                  from.broker,
                                  from.client_code,
                                  brokers::TextMap::from_json(creds),
                                  identity["public_ip"].get<std::string>(),
                                  identity["mac"].get<std::string>(),
                                  brokers::TextMap::from_json(shared)};
  return (accounts_made_[ref] = std::move(from)).account;
}

Json DriverAccounts::machine() { return machine_of(*section("machine")); }

Json DriverAccounts::machine_of(const Json& overrides) const {
  Json found = detected_.is_object() ? detected_ : Json::object();
  // Address and MAC are picked separately, each with its source. If the settings hold only a MAC,
  // it is reported with source "settings", while the public address and its source come from the
  // detected identity.
  auto pick = [&](const char* key, const char* source_key) {
    std::string own = reader::text_at(overrides, key);
    if (!own.empty()) return std::pair<std::string, std::string>(own, "settings");
    return std::pair<std::string, std::string>(reader::text_at(found, key), reader::text_at(found, source_key));
  };
  auto [ip, ip_source] = pick("public_ip", "public_ip_source");
  auto [mac, mac_source] = pick("mac", "mac_source");
  return Json{{"public_ip", ip},
              {"mac", mac},
              {"public_ip_source", ip_source},
              {"mac_source", mac_source},
              {"local_ip", reader::text_at(found, "local_ip")}};
}

// These four ask every order call and book read for one column or two, so
// they read no more of the row than that.
const brokers::BrokerDriver& DriverAccounts::driver(const std::string& ref) {
  auto broker = rows_.broker_of(ref);
  if (!broker) throw BrokerError("account " + ref + " not found");
  return brokers::get(*broker);
}

const brokers::BrokerDriver& DriverAccounts::order_driver(const std::string& ref) {
  auto broker = rows_.broker_of(ref);
  // The paper driver for a missing row does not produce a fill: Gateway::send looks the ref up
  // again and refuses a paper order without a row.
  return brokers::get(!broker || *broker == PAPER ? std::string(PAPER) : *broker);
}

AccountMode DriverAccounts::mode(const std::string& ref) {
  const std::optional<AccountRow> row = rows_.get(ref, true);
  return row ? row->mode : AccountMode::paper;
}

const brokers::BrokerDriver& DriverAccounts::read_driver(const std::string& ref) {
  auto broker = rows_.broker_of(ref);
  if (!broker) throw BrokerError("account " + ref + " not found");
  // Unlike order_driver, a missing row throws here, and the live switch is consulted, so with it
  // off a real account's reads go to the paper driver.
  return brokers::get(*broker == PAPER || !live_allowed() ? std::string(PAPER) : *broker);
}

std::string DriverAccounts::callback_mode(const std::string& ref) {
  const std::optional<AccountRow> row = rows_.get(ref, true);
  if (!row) return "public";
  std::string mode = reader::text_at(creds_of(*row), "callback");
  return mode.empty() ? "public" : mode;
}

Json DriverAccounts::creds_of(const Json& row) const {
  return vault_.open(sealed_text(row, "creds"), "broker credentials");
}

Json DriverAccounts::session_of(const Json& row) const {
  return vault_.open(sealed_text(row, "session"), "broker session");
}

Json DriverAccounts::creds_of(const AccountRow& row) const { return vault_.open(row.creds, "broker credentials"); }

Json DriverAccounts::session_of(const AccountRow& row) const { return vault_.open(row.session, "broker session"); }

}  // namespace executor
