#include "executor/setup/setup.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <stdexcept>

#include "executor/accounts/account_form.h"
#include "executor/accounts/account_rows.h"
#include "executor/accounts/driver_accounts.h"
#include "executor/brokers/kit/address.h"
#include "executor/brokers/registry.h"
#include "executor/core/cipher.h"
#include "executor/core/json_reader.h"
#include "executor/core/multiplier.h"
#include "executor/core/signing.h"
#include "executor/core/text.h"
#include "executor/core/util.h"
#include "executor/engine/records/records.h"
#include "executor/ledger/strategies.h"
#include "executor/ledger/views.h"
#include "executor/store/settings.h"
#include "executor/store/source_secrets.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"

namespace executor {

namespace {

constexpr const char* WRONG_PASSPHRASE = "Wrong passphrase for this file";
constexpr const char* DAMAGED = "The file's sealed keys are damaged";

bool b64_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// A box field as bytes: characters outside the alphabet are skipped (a file
// folded by a mail program still opens); length and padding are checked.
std::string box_bytes(const Json& box, const char* name) {
  const auto it = box.find(name);
  if (it == box.end() || !it->is_string()) throw BackupError(DAMAGED);
  std::string text;
  for (const char c : it->get_ref<const std::string&>())
    if (b64_alphabet(c)) text += c;
  try {
    return b64_std_dec(text);
  } catch (const std::invalid_argument&) {
    throw BackupError(DAMAGED);
  }
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (const std::string_view n : names)
    if (n == name) return true;
  return false;
}

// The stored settings less what describes this machine.
Json exported_settings(Store& store) {
  Json doc = Settings::stored(store);
  for (const std::string_view section : MACHINE_SECTIONS) doc.erase(std::string(section));
  if (auto sources = doc.find("sources"); sources != doc.end() && sources->is_object()) {
    if (auto z = sources->find("zentrovia"); z != sources->end() && z->is_object()) z->erase("dev_keys");
  }
  return doc;
}

// The credential fields that are secrets with a value, of those the broker's
// form declares: a key stored before saves refused it, or one a driver no
// longer has, would be refused by the import as no field of its accounts.
Json secret_creds(const std::string& broker, const Json& stored) {
  Json out = Json::object();
  const Json creds = account_keys(brokers::DRIVERS.find(broker), stored);
  std::vector<std::string> names;
  for (const auto& [k, v] : creds.items())
    if (!listed(NO_SECRET_CREDS, k) && !k.starts_with('_') && !reader::holds_nothing(v)) names.push_back(k);
  std::sort(names.begin(), names.end());
  for (const auto& k : names) out[k] = creds.at(k);
  return out;
}

}  // namespace

Json export_setup(Store& store, AccountRows& book, const Vault& vault, const std::string& passphrase,
                  const std::string& version) {
  if (!passphrase.empty() && utf8_length(passphrase) < MIN_PASSPHRASE)
    throw BackupError("Use a passphrase of " + std::to_string(MIN_PASSPHRASE) + " or more characters");
  Json settings = exported_settings(store);
  Json strategies = Json::array();
  for (Row& row : Views(store).strategies_for_export()) strategies.push_back(std::move(row));
  Json accounts = Json::array();
  Json account_secrets = Json::object();
  for (const Row& row : book.export_rows({.settled_only = true, .order = AccountFilter::Order::created_then_ref})) {
    Json entry = Json::object();
    for (const auto& [k, v] : row.items())
      if (!listed(ACCOUNT_SKIP, k)) entry[k] = v;
    const Json& blob = row.contains("creds") ? row.at("creds") : Json(nullptr);
    const Json creds = blob.is_string() && !blob.get_ref<const std::string&>().empty()
                           ? vault.open(blob.get<std::string>(), "account credentials")
                           : Json::object();
    const Json callback = creds.is_object() ? creds.value("callback", Json("")) : Json("");
    entry["callback"] = callback;
    const Json secrets = secret_creds(reader::text_at(row, "broker"), creds);
    Json keys = Json::array();
    for (const auto& [k, v] : secrets.items()) keys.push_back(k);
    entry["has_keys"] = std::move(keys);
    accounts.push_back(std::move(entry));
    if (!secrets.empty()) account_secrets[row.at("account_ref").get<std::string>()] = secrets;
  }
  Json kv = SourceSecrets(store, vault).for_file();
  Json out = object_of("format", SETUP_FORMAT, "v", SETUP_V, "exported_at", iso(), "version", version, "settings",
                       std::move(settings), "strategies", std::move(strategies), "accounts", std::move(accounts),
                       "has_secrets", !passphrase.empty());
  if (!passphrase.empty()) out["secrets"] = seal(object_of("accounts", account_secrets, "kv", kv), passphrase);
  return out;
}

std::string _key(std::string_view passphrase, std::string_view salt) {
  return scrypt(passphrase, salt, SETUP_SCRYPT_N, SETUP_SCRYPT_R, SETUP_SCRYPT_P, SETUP_SCRYPT_MAX_MEMORY, 32);
}

Json _seal_with(const Json& obj, std::string_view passphrase, std::string_view salt, std::string_view nonce) {
  const GcmSealed out = aes256_gcm_seal(_key(passphrase, salt), nonce, dumps(obj), SETUP_FORMAT);
  return object_of("kdf", "scrypt-n32768-r8-p1", "cipher", "aes-256-gcm", "salt", b64_std(salt), "nonce",
                   b64_std(nonce), "data", b64_std(out.ciphertext + out.tag));
}

Json seal(const Json& obj, std::string_view passphrase) {
  const std::string salt = random_bytes(SETUP_SALT_BYTES);
  const std::string nonce = random_bytes(SETUP_NONCE_BYTES);
  return _seal_with(obj, passphrase, salt, nonce);
}

Json unseal(const Json& box, std::string_view passphrase) {
  if (!box.is_object()) throw BackupError(DAMAGED);
  const std::string salt = box_bytes(box, "salt");
  const std::string nonce = box_bytes(box, "nonce");
  const std::string data = box_bytes(box, "data");
  // An empty nonce is one the cipher refuses; data shorter than its tag
  // cannot be a sealed text at all.
  if (nonce.empty() || data.size() < GCM_TAG_BYTES) throw BackupError(DAMAGED);
  const std::string_view cipher(data.data(), data.size() - GCM_TAG_BYTES);
  const std::string_view tag(data.data() + cipher.size(), GCM_TAG_BYTES);
  const std::optional<std::string> plain = aes256_gcm_open(_key(passphrase, salt), nonce, cipher, tag, SETUP_FORMAT);
  if (!plain) throw BackupError(WRONG_PASSPHRASE);
  try {
    return loads(*plain);
  } catch (const JsonError&) {
    throw BackupError(DAMAGED);
  }
}

}  // namespace executor

namespace executor {

namespace {

constexpr const char* NOT_SETUP = "This is not an executor setup file";

Json list_or_empty(const Json& data, const char* key) {
  const auto it = data.find(key);
  if (it == data.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty()))
    return Json::array();
  if (!it->is_array()) throw BackupError(NOT_SETUP);
  return *it;
}

Json map_or_empty(const Json& data, const char* key) {
  const auto it = data.is_object() ? data.find(key) : data.end();
  if (!data.is_object() || it == data.end() || reader::holds_nothing(*it)) return Json::object();
  if (!it->is_object()) throw BackupError(NOT_SETUP);
  return *it;
}

// A field as text: texts as they are, numbers in their JSON form, else "".
std::string text_of(const Json& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return dumps(*it);
  return {};
}

std::int64_t version_of(const Json& v) {
  if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) return 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float() && std::isfinite(v.get<double>())) return static_cast<std::int64_t>(v.get<double>());
  if (v.is_string()) {
    try {
      std::size_t used = 0;
      const long long n = std::stoll(v.get<std::string>(), &used);
      if (used == v.get_ref<const std::string&>().size()) return n;
    } catch (const std::exception&) {
    }
  }
  throw BackupError(NOT_SETUP);
}

// A stored value the database takes: scalars as they are, maps and lists as
// their JSON text.
Json column_value(const Json& v) { return v.is_structured() ? Json(dumps(v)) : v; }

bool is_column(const std::vector<std::string>& cols, const std::string& name) {
  return std::find(cols.begin(), cols.end(), name) != cols.end();
}

// Runs one statement of the import; a value the database refuses is told
// with the row it belongs to.
void write_row(const std::function<void()>& write, const std::string& what) {
  try {
    write();
  } catch (const BackupError&) {
    throw;
  } catch (const std::exception& e) {
    throw BackupError("The file's " + what + " could not be stored: " + e.what());
  }
}

struct Counts {
  std::int64_t accounts_added = 0, accounts_updated = 0, strategies_added = 0, strategies_updated = 0;
  Json skipped = Json::array();
  Json left_out = Json::array();
  Json refs = Json::object();
};

// A file's account row as the account route would write it: the mode its
// broker gives it whatever the file says (a paper account stored live would
// be held to the live trading window, and the word is read differently by
// different readers), the multiplier and the switches in their columns'
// types; a blank switch keeps the stored value, or the column's default for
// a new row. The values were checked before anything was written.
AccountRows::Columns form_columns(const Json& row, const std::vector<std::string>& cols) {
  AccountRows::Columns columns;
  for (const auto& [k, v] : row.items()) {
    if (k == "account_ref" || k == "mode" || listed(ACCOUNT_SKIP, k) || !is_column(cols, k)) continue;
    const auto sw = std::find_if(FORM_SWITCHES.begin(), FORM_SWITCHES.end(),
                                 [&](const FormSwitch& f) { return f.column == k; });
    if (k == "multiplier") {
      columns.emplace_back(k, multiplier_or_one(&v));
    } else if (sw != FORM_SWITCHES.end()) {
      if (const std::optional<int> on = form_switch(&v, sw->what)) columns.emplace_back(k, *on);
    } else {
      columns.emplace_back(k, column_value(v));
    }
  }
  columns.emplace_back("mode", text(mode_for_broker(text_of(row, "broker"))));
  return columns;
}

void import_accounts(Store& store, AccountRows& book, const Vault& vault, const Json& rows, const Json& file_keys,
                     Counts& n) {
  const std::vector<std::string> cols = store.columns("accounts");
  for (const Json& row : rows) {
    if (!row.is_object()) throw BackupError(NOT_SETUP);
    const std::string ref = text_of(row, "account_ref");
    const std::string broker = text_of(row, "broker");
    if (ref.empty() || !brokers::DRIVERS.contains(broker)) {
      const std::string label = text_of(row, "label");
      n.skipped.push_back(!label.empty() ? label : !ref.empty() ? ref : "?");
      continue;
    }
    const std::optional<std::string> matched = _match(book, row);
    const std::string target = matched.value_or(ref);
    n.refs[ref] = target;
    const std::optional<AccountRow> here = book.get(target);
    Json creds = here && here->creds ? vault.open(*here->creds, "account credentials") : Json::object();
    if (!creds.is_object()) creds = Json::object();
    const Json file_creds = map_or_empty(file_keys, ref.c_str());
    for (const auto& [k, v] : file_creds.items()) creds[k] = v;
    if (const std::string callback = text_of(row, "callback"); !callback.empty()) creds["callback"] = callback;
    AccountRows::Columns columns = form_columns(row, cols);
    columns.emplace_back("creds", vault.seal(creds));
    write_row([&] { book.write_columns(target, columns, !matched); }, "account " + ref);
    ++(matched ? n.accounts_updated : n.accounts_added);
  }
}

void import_strategies(Store& store, const Json& rows, Counts& n) {
  const std::vector<std::string> cols = store.columns("strategies");
  for (const Json& row : rows) {
    if (!row.is_object()) throw BackupError(NOT_SETUP);
    const std::string id = text_of(row, "id");
    if (id.empty()) continue;
    std::vector<std::string> names;
    Args args;
    for (const auto& [k, v] : row.items()) {
      if (!is_column(cols, k)) continue;
      Json value = column_value(v);
      if (k == "settings" && value.is_string() && !value.get_ref<const std::string&>().empty()) {
        Json parsed = loads_or_discarded(value.get_ref<const std::string&>());
        if (!parsed.is_discarded() && within_depth(parsed, SETUP_MAX_DEPTH))
          value = dumps(_remap(std::move(parsed), n.refs));
      }
      names.push_back(k);
      args.push_back(std::move(value));
    }
    Strategies strategies(store);
    if (strategies.exists(id)) {
      std::vector<std::string> set_names;
      Args set_args;
      for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] != "id") set_names.push_back(names[i]), set_args.push_back(args[i]);
      // A row that names nothing else to set leaves the strategy as it is.
      if (!set_names.empty())
        write_row([&] { strategies.set_columns(id, set_names, set_args); }, "strategy " + id);
      ++n.strategies_updated;
    } else {
      write_row([&] { strategies.insert_columns(names, args); }, "strategy " + id);
      ++n.strategies_added;
    }
  }
}

struct SettingsCounts {
  std::int64_t kept = 0, missing = 0;
  bool was_on = false;
};

Json& map_member(Json& parent, const char* key) {
  Json& v = parent[key];
  if (!v.is_object()) v = Json::object();
  return v;
}

SettingsCounts import_settings(Store& store, const Vault& vault, const Json& data, const Json& refs) {
  const Json here = Settings::stored(store);
  Json doc = _remap(map_or_empty(data, "settings"), refs);
  for (const std::string_view section : MACHINE_SECTIONS) {
    const std::string name(section);
    doc.erase(name);
    if (here.contains(name)) doc[name] = here.at(name);
  }
  Json& z = map_member(map_member(doc, "sources"), "zentrovia");
  const Json here_z = map_or_empty(map_or_empty(here, "sources"), "zentrovia");
  z["dev_keys"] = map_or_empty(here_z, "dev_keys");
  SettingsCounts out;
  const Json keys = z.contains("keys") && z["keys"].is_array() ? z["keys"] : Json::array();
  Json kept = Json::array();
  for (const Json& entry : keys) {
    const std::string key = entry.is_object() ? text_of(entry, "key") : std::string();
    if (!key.empty() && SourceSecrets(store, vault).has_zentrovia(key)) kept.push_back(entry);
  }
  out.kept = static_cast<std::int64_t>(kept.size());
  out.missing = static_cast<std::int64_t>(keys.size()) - out.kept;
  if (z.contains("keys")) z["keys"] = kept;
  const std::string op = text_of(z, "operator");
  if (!op.empty()) {
    bool served = false;
    for (const Json& entry : kept) served = served || (entry.is_object() && text_of(entry, "client") == op);
    if (!served) z["operator"] = "";
  }
  const Json enabled = z.value("enabled", Json(false));
  out.was_on = enabled.is_boolean() ? enabled.get<bool>() : !reader::holds_nothing(enabled) && enabled != Json(0);
  z["enabled"] = false;
  Settings::replace(store, doc);
  return out;
}

// A risk map as a row of the file carries it: a map, or its JSON text; null
// when it names none. Anything else is no map.
std::optional<Json> risk_map(const Json* v) {
  if (reader::blank(v)) return Json(nullptr);
  Json risk = *v;
  if (risk.is_string()) risk = loads_or_discarded(v->get_ref<const std::string&>());
  if (risk.is_null() || risk.is_object()) return risk;
  return std::nullopt;
}

// A row as the user knows it: its name (or label), else its id.
std::string row_name(const Json& row, const char* name, const char* id) {
  const std::string shown = text_of(row, name);
  return cut_utf8(shown.empty() ? text_of(row, id) : shown, 60);
}

// Why a strategy's settings cannot be used, in the strategy route's words;
// empty when they can. Its risk limits may come as a map or as its JSON
// text, checked alike. A mapping's account is named by its label in the file.
std::string strategy_problem(const Json& cfg, const AccountLabelOf& label_of) {
  const std::optional<Json> risk = risk_map(reader::member(cfg, "risk"));
  if (!risk) return "The risk settings must be a map.";
  if (std::string why = risk_limits_problem(*risk); !why.empty()) return "risk." + why;
  return strategy_multipliers_problem(cfg, label_of).sentence;
}

// Why an account row cannot be used, in the account route's words; empty
// when it can.
std::string account_problem(const Json& row) {
  const std::optional<Json> risk = risk_map(reader::member(row, "risk"));
  if (!risk) return "The risk settings must be a map.";
  if (std::string why = risk_limits_problem(*risk); !why.empty()) return "risk." + why;
  const MultiplierReading m = read_multiplier(reader::member(row, "multiplier"));
  if (m.fault != MultiplierFault::none) return multiplier_sentence(m.fault);
  try {
    for (const FormSwitch& sw : FORM_SWITCHES) form_switch(reader::member(row, sw.column), sw.what);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

// The file's values held to the rules the settings, strategy and account
// routes hold a change to: a value they refuse would be written as given
// and then fail every check that reads it (a risk limit past its bound
// holds every entry back). The first one refuses the file with its field's
// sentence.
void check_values(const Json& data) {
  // This machine's own sections are kept whatever the file says.
  Json settings = map_or_empty(data, "settings");
  for (const std::string_view section : MACHINE_SECTIONS) settings.erase(std::string(section));
  Json problems = form_value_problems(settings);
  if (problems.empty()) problems = window_problems(settings, GLOBAL_DEFAULTS);
  if (!problems.empty()) {
    std::string where;
    for (const Json& part : problems[0]["loc"]) where += (where.empty() ? "" : ".") + part.get<std::string>();
    throw BackupError("The file's settings cannot be used: " + where + ": " + problems[0]["msg"].get<std::string>());
  }
  const Json accounts = list_or_empty(data, "accounts");
  auto label_in_file = [&](const std::string& ref) {
    for (const Json& row : accounts)
      if (row.is_object() && text_of(row, "account_ref") == ref) return cut_utf8(text_of(row, "label"), 60);
    return std::string();
  };
  for (const Json& row : list_or_empty(data, "strategies")) {
    if (!row.is_object()) continue;  // refused as no setup file where it is written
    const Json* text = reader::member(row, "settings");
    Json cfg = text && text->is_string() ? loads_or_discarded(text->get_ref<const std::string&>())
                                         : text ? *text : Json(nullptr);
    if (!cfg.is_object()) continue;  // kept as the file's text, as a strategy's unreadable settings are
    if (std::string why = strategy_problem(cfg, label_in_file); !why.empty())
      throw BackupError("The file's strategy " + row_name(row, "name", "id") + " cannot be used: " + why);
  }
  for (const Json& row : accounts) {
    if (!row.is_object()) continue;
    if (std::string why = account_problem(row); !why.empty())
      throw BackupError("The file's account " + row_name(row, "label", "account_ref") + " cannot be used: " + why);
  }
}

// An account here that a file's row names by its ref keeps its broker: its
// orders, fills and positions are that broker's (paper's are no broker's
// at all), and another broker under the same ref would send its closes to
// an account that holds none of them. Checked before any row is written.
void check_brokers_kept(AccountRows& book, const Json& rows) {
  for (const Json& row : rows) {
    if (!row.is_object()) continue;  // refused as no setup file where it is written
    const std::string broker = text_of(row, "broker");
    const brokers::BrokerDriver* d = brokers::DRIVERS.find(broker);
    const std::optional<AccountRow> here = d ? book.get(text_of(row, "account_ref")) : std::nullopt;
    if (!here || here->broker == broker) continue;
    const brokers::BrokerDriver* was = brokers::DRIVERS.find(here->broker);
    throw BackupError("The file's account " + row_name(row, "label", "account_ref") + " is the " +
                      (was ? was->label : here->broker) + " account " +
                      cut_utf8(here->label.empty() ? here->account_ref : here->label, 60) +
                      " here. An account keeps its broker: add a new account for " + d->label);
  }
}

// The keys the file brings for each account row, less those this version's
// form has no place for: a field the broker does not declare (a key saved
// before saves refused it, or one a driver has since dropped), a value that
// is no text, or none at all (a null, which would clear the key stored
// here). Each is left out with a line of the summary and the rest
// of the file still comes, so a file this version exported always imports.
// What is unsafe (a broker address's name among them) stays, for check_keys
// to refuse the whole file with.
Json kept_keys(const Json& rows, const Json& creds_map, Json& left_out) {
  Json kept = Json::object();
  for (const Json& row : rows) {
    if (!row.is_object()) continue;  // refused as no setup file where it is written
    const std::string ref = text_of(row, "account_ref");
    const brokers::BrokerDriver* d = brokers::DRIVERS.find(text_of(row, "broker"));
    if (ref.empty() || !d) continue;  // passed over where it is written
    Json& keys = kept[ref] = Json::object();
    const Json given = map_or_empty(creds_map, ref.c_str());
    for (const auto& [k, v] : given.items()) {
      if (const std::string why = key_left_out(*d, k, v); !why.empty())
        left_out.push_back(row_name(row, "label", "account_ref") + ": " + why);
      else
        keys[k] = v;
    }
  }
  return kept;
}

// The keys the file brings for each account (its sealed keys and its
// callback) held to the account form's rules, as the account route holds a
// save's: one it refuses would be stored as given (a callback "evil", a
// field the broker has none of). Stored keys the file does not bring are
// not judged. Checked before any row is written.
void check_keys(AccountRows& book, const Vault& vault, const Json& rows, const Json& file_keys) {
  for (const Json& row : rows) {
    if (!row.is_object()) continue;  // refused as no setup file where it is written
    const std::string ref = text_of(row, "account_ref");
    const brokers::BrokerDriver* d = brokers::DRIVERS.find(text_of(row, "broker"));
    if (ref.empty() || !d) continue;  // passed over where it is written
    Json given = map_or_empty(file_keys, ref.c_str());
    if (const std::string callback = text_of(row, "callback"); !callback.empty()) given["callback"] = callback;
    const std::optional<AccountRow> here = book.get(_match(book, row).value_or(ref));
    const std::optional<Json> stored = here ? vault.open_if(here->creds, "account credentials") : std::nullopt;
    try {
      // Only an admin imports a setup.
      check_given_keys(*d, given, stored && stored->is_object() ? *stored : Json::object(), true);
    } catch (const brokers::BrokerError& e) {
      throw BackupError("The file's account " + row_name(row, "label", "account_ref") + " cannot be used: " + e.what());
    }
  }
}

}  // namespace

std::int64_t working_orders(Store& store) { return Views(store).working_orders(); }

std::optional<std::string> _match(AccountRows& book, const Json& row) {
  const std::string ref = text_of(row, "account_ref");
  if (book.exists(ref)) return ref;
  return book.settled_match(text_of(row, "broker"), text_of(row, "label"), text_of(row, "client_code"));
}

bool within_depth(const Json& v, std::size_t max) {
  std::vector<std::pair<const Json*, std::size_t>> todo{{&v, 0}};
  while (!todo.empty()) {
    const auto [at, depth] = todo.back();
    todo.pop_back();
    if (!at->is_structured()) continue;
    if (depth >= max) return false;
    for (const Json& child : *at) todo.emplace_back(&child, depth + 1);
  }
  return true;
}

Json _remap(Json out, const Json& refs) {
  if (refs.empty()) return out;
  std::vector<Json*> todo{&out};
  while (!todo.empty()) {
    Json* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      if (const auto it = refs.find(v->get_ref<const std::string&>()); it != refs.end()) *v = *it;
    } else if (v->is_structured()) {
      for (Json& child : *v) todo.push_back(&child);
    }
  }
  return out;
}

PreparedImport prepare_import(Store& store, Json data, const std::string& passphrase) {
  if (!within_depth(data, SETUP_MAX_DEPTH) || !data.is_object() || data.value("format", Json(nullptr)) != Json(SETUP_FORMAT)) throw BackupError(NOT_SETUP);
  if (version_of(data.value("v", Json(nullptr))) > SETUP_V)
    throw BackupError("This file is from a newer executor: update this one first");
  if (working_orders(store) != 0)
    throw BackupError("Orders are working on this executor: import when none are working");
  // The shapes are checked before anything is written.
  list_or_empty(data, "accounts");
  list_or_empty(data, "strategies");
  // Every key of an account is sent to its broker's addresses: a file's
  // addresses are held to the rules the settings route holds them to.
  const Json brokers_section = map_or_empty(map_or_empty(data, "settings"), "brokers");
  try {
    brokers::kit::check_brokers_section(brokers_section);
  } catch (const std::invalid_argument& e) {
    throw BackupError(std::string("The file's settings cannot be used: ") + e.what());
  }
  check_values(data);
  Json box = data.value("secrets", Json(nullptr));
  if (reader::holds_nothing(box)) {
    box = nullptr;
  } else if (passphrase.empty()) {
    throw BackupError("This file has keys sealed with a passphrase: enter it");
  }
  return {std::move(data), std::move(box)};
}

Json apply_import(Store& store, AccountRows& book, const Vault& vault, const PreparedImport& prepared,
                  const Json& secrets, const std::string& who) {
  const Json& data = prepared.data;
  if (!secrets.is_object()) throw BackupError("The file's sealed keys are damaged");
  const Json creds_map = map_or_empty(secrets, "accounts");
  const Json kv = map_or_empty(secrets, "kv");
  for (const auto& [ref, creds] : creds_map.items())
    if (!creds.is_object()) throw BackupError("The file's sealed keys are damaged");
  Counts n;
  SettingsCounts z;
  store.transaction([&] {
    // The box was opened away from the event loop: an order may have
    // started meanwhile.
    if (working_orders(store) != 0)
      throw BackupError("Orders are working on this executor: import when none are working");
    const Json rows = list_or_empty(data, "accounts");
    check_brokers_kept(book, rows);
    const Json file_keys = kept_keys(rows, creds_map, n.left_out);
    check_keys(book, vault, rows, file_keys);
    import_accounts(store, book, vault, rows, file_keys, n);
    import_strategies(store, list_or_empty(data, "strategies"), n);
    SourceSecrets(store, vault).take_from_file(kv);
    z = import_settings(store, vault, data, n.refs);
  });
  // The settings sections a file never changes, named for the summary: a
  // trader moving to another machine sees what stayed behind.
  Json kept = Json::array();
  for (const std::string_view section : MACHINE_SECTIONS) kept.push_back(std::string(section));
  Json result = object_of("accounts_added", n.accounts_added, "accounts_updated", n.accounts_updated,
                          "accounts_skipped", n.skipped, "strategies_added", n.strategies_added,
                          "strategies_updated", n.strategies_updated, "keys_imported", !creds_map.empty(), "keys_left_out", n.left_out,
                          "kept_from_machine", std::move(kept), "zentrovia_keys", z.kept, "zentrovia_keys_missing",
                          z.missing, "zentrovia_was_on", z.was_on, "from_version", text_of(data, "version"),
                          "exported_at", text_of(data, "exported_at"));
  // The keys left out are told in the audit too (each line an account and a
  // key, never its value); the kept sections are the same for every import.
  Json detail = result;
  detail.erase("accounts_skipped");
  detail.erase("kept_from_machine");
  store.audit(who, "setup_imported", detail);
  return result;
}

Json import_setup(Store& store, AccountRows& book, const Vault& vault, const Json& data, const std::string& passphrase,
                  const std::string& who) {
  PreparedImport prepared = prepare_import(store, data, passphrase);
  const Json secrets = prepared.box.is_null() ? Json::object() : unseal(prepared.box, passphrase);
  return apply_import(store, book, vault, prepared, secrets, who);
}

}  // namespace executor
