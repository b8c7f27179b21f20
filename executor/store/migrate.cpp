// Format steps: every older database file reaches the current layout and
// data through the same steps, one committed transaction per step, after a
// backup of the whole file.
#include <algorithm>
#include <map>
#include <set>

#include "executor/store/raw/raw.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

namespace executor {

namespace {

std::optional<Json> kv_read(sqlite3* db, const std::string& k) {
  auto rows = sql::query(db, "SELECT v FROM kv WHERE k=?", {k});
  if (rows.empty()) return std::nullopt;
  return loads(rows[0]["v"].get<std::string>());
}

// Rewrites an entry that is known to exist.
void kv_rewrite(sqlite3* db, const std::string& k, const Json& v) {
  sql::exec(db, "UPDATE kv SET v=? WHERE k=?", {dumps(v), k});
}

void kv_write(sqlite3* db, const std::string& k, const Json& v) {
  sql::exec(db, "INSERT INTO kv(k,v) VALUES(?,?) ON CONFLICT(k) DO UPDATE SET v=excluded.v", {k, dumps(v)});
}

const Json& member(const Json& map, const char* key) {
  static const Json none;
  if (!map.is_object()) return none;
  auto it = map.find(key);
  return it == map.end() ? none : *it;
}

// The signal-service section of a settings document, when it holds anything.
Json* signal_section(Json& settings) {
  if (!settings.is_object()) return nullptr;
  auto sources = settings.find("sources");
  if (sources == settings.end() || !sources->is_object()) return nullptr;
  auto section = sources->find("zentrovia");
  if (section == sources->end() || !section->is_object() || section->empty()) return nullptr;
  return &*section;
}

// A column that exists already is the only failure that may be passed over:
// anything else (a locked or full database) must stop the upgrade.
void add_column(sqlite3* db, const std::string& table, const std::string& column, const std::string& type) {
  try {
    sql::exec(db, "ALTER TABLE " + table + " ADD COLUMN " + column + " " + type);
  } catch (const DbError& e) {
    if (to_lower(e.what()).find("duplicate column") == std::string::npos) throw;
  }
}

std::string join(const std::vector<std::string>& items, size_t limit = SIZE_MAX) {
  std::string out;
  for (size_t i = 0; i < items.size() && i < limit; ++i) out += (i ? ", " : "") + items[i];
  return out;
}

std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

std::string address_from(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.ends_with("/v0/ws")) {
    url.resize(url.size() - 6);
    if (auto at = url.find("wss://"); at != std::string::npos) url.replace(at, 6, "https://");
    if (auto at = url.find("ws://"); at != std::string::npos) url.replace(at, 5, "http://");
  }
  return url;
}

void write_version(sqlite3* db, int version) { kv_write(db, "schema_version", version); }

}  // namespace

// ---- the format steps ----

void _m2_accounts_draft_profile(sqlite3* db) {
  add_column(db, "accounts", "draft", "INTEGER DEFAULT 0");
  add_column(db, "accounts", "profile", "TEXT");
}

void _m3_one_signal_address(sqlite3* db) {
  auto settings = kv_read(db, "settings");
  if (!settings) return;
  Json* section = signal_section(*settings);
  if (!section) return;
  Json& s = *section;
  const Json& rest_url = member(s, "rest_url");
  const Json& url = member(s, "url");
  if (!reader::counts(member(s, "address")) && (reader::counts(rest_url) || reader::counts(url))) {
    const Json& chosen = reader::counts(rest_url) ? rest_url : url;
    s["address"] = address_from(chosen.get<std::string>());
  }
  s.erase("url");
  s.erase("rest_url");
  const Json& delivery = member(s, "delivery");
  if (!(delivery == "websocket" || delivery == "webhook")) s["delivery"] = "websocket";
  kv_rewrite(db, "settings", *settings);
}

void _m4_strategy_added(sqlite3* db) { add_column(db, "strategies", "added", "INTEGER DEFAULT 1"); }

void _m5_several_zentrovia_users(sqlite3* db) {
  add_column(db, "strategies", "client", "TEXT");
  add_column(db, "strategies", "remote_id", "TEXT");
  add_column(db, "alerts", "client", "TEXT");
  sql::exec(db, "UPDATE strategies SET remote_id=id WHERE source='zentrovia' AND remote_id IS NULL");
  if (auto settings = kv_read(db, "settings")) {
    if (Json* section = signal_section(*settings)) {
      bool had_user = reader::counts(member(*section, "executor_id")) || reader::counts(member(*section, "client"));
      section->erase("executor_id");
      section->erase("client");
      if (had_user) (*section)["enabled"] = false;
      kv_rewrite(db, "settings", *settings);
    }
  }
  sql::exec(db, "DELETE FROM kv WHERE k='src_secret:zentrovia'");
}

namespace {

using Affected = std::vector<std::pair<std::string, std::string>>;  // account_ref, label

Affected affected_accounts(sqlite3* db) {
  Affected out;
  for (auto& r : sql::query(db, "SELECT account_ref, broker, label, mode FROM accounts")) {
    bool paper_broker = r["broker"] == "paper";
    std::string mode = r["mode"].is_string() ? r["mode"].get<std::string>() : "";
    if (paper_broker || (mode.empty() ? "paper" : mode) == "live") continue;
    out.emplace_back(r["account_ref"].is_string() ? r["account_ref"].get<std::string>() : "",
                     r["label"].is_string() ? r["label"].get<std::string>() : "");
  }
  return out;
}

// Takes the affected accounts off every strategy; the names of those changed.
std::vector<std::string> drop_from_strategies(sqlite3* db, const std::set<std::string>& refs) {
  std::vector<std::string> changed;
  for (auto& r : sql::query(db, "SELECT id, name, settings FROM strategies")) {
    Json settings = Json::object();
    if (r["settings"].is_string() && !r["settings"].get<std::string>().empty()) {
      try {
        settings = loads(r["settings"].get<std::string>());
      } catch (const JsonError&) {
        continue;  // unreadable settings are left for the user to mend
      }
    }
    if (!settings.is_object()) continue;
    Json accounts = reader::counts(member(settings, "accounts")) ? settings["accounts"] : Json::array();
    if (!accounts.is_array()) continue;
    Json kept = Json::array();
    for (auto& entry : accounts) {
      const Json& ref = member(entry, "account_ref");
      if (!(ref.is_string() && refs.count(ref.get<std::string>()))) kept.push_back(entry);
    }
    if (kept.size() == accounts.size()) continue;
    settings["accounts"] = kept;
    sql::exec(db, "UPDATE strategies SET settings=? WHERE id=?", {dumps(settings), r["id"]});
    changed.push_back(reader::counts(r["name"]) ? r["name"].get<std::string>() : r["id"].get<std::string>());
  }
  return changed;
}

std::string paper_notice(const Affected& accounts, const std::vector<std::string>& strategies) {
  std::vector<std::string> labels;
  for (auto& [ref, label] : accounts) labels.push_back(label);
  std::sort(labels.begin(), labels.end());
  bool one = accounts.size() == 1;
  return "Paper mode is gone: broker accounts now always place real orders. " + join(labels) + " " +
         (one ? "was" : "were") + " set to Paper, so " + (one ? "it was" : "they were") + " taken off " +
         join(strategies, 5) + (strategies.size() > 5 ? " and more" : "") + ". Add " + (one ? "it" : "them") +
         " back in the strategy's Settings to trade for real.";
}

void add_notice(sqlite3* db, const std::string& level, const std::string& text) {
  Json notices = kv_read(db, "notices").value_or(Json::array());
  if (!notices.is_array()) throw std::runtime_error("The stored notices are not a list.");
  Json notice = Json::object();
  notice["ts"] = iso();
  notice["level"] = level;
  notice["text"] = text;
  notices.insert(notices.begin(), notice);
  if (notices.size() > 200) notices.erase(notices.begin() + 200, notices.end());
  kv_write(db, "notices", notices);
}

}  // namespace

void _m6_broker_accounts_are_live(sqlite3* db) {
  Affected affected = affected_accounts(db);
  std::set<std::string> refs;
  Args ref_args;
  for (auto& [ref, label] : affected) {
    refs.insert(ref);
    ref_args.push_back(ref);
  }
  if (!affected.empty()) {
    std::string in = "(" + placeholders(ref_args.size()) + ")";
    sql::exec(db, "DELETE FROM book WHERE account_ref IN " + in, ref_args);
    Args args{"simulated order closed when Paper mode was removed"};
    args.insert(args.end(), ref_args.begin(), ref_args.end());
    sql::exec(db,
              "UPDATE orders SET status='cancelled', message=? WHERE account_ref IN " + in +
                  " AND status IN ('new','sent','open','pending','unknown')",
              args);
  }
  sql::exec(db, "UPDATE accounts SET mode='live' WHERE broker IS NOT 'paper'");
  sql::exec(db, "UPDATE accounts SET mode='paper' WHERE broker='paper'");
  std::vector<std::string> changed;
  if (!affected.empty()) changed = drop_from_strategies(db, refs);
  if (auto settings = kv_read(db, "settings")) {
    if (!member(*settings, "global_paper").is_null()) {
      settings->erase("global_paper");
      kv_rewrite(db, "settings", *settings);
    }
  }
  if (!changed.empty()) add_notice(db, "warn", paper_notice(affected, changed));
}

const std::vector<MigrationStep> MIGRATIONS = {
    {2, "_m2_accounts_draft_profile", &_m2_accounts_draft_profile},
    {3, "_m3_one_signal_address", &_m3_one_signal_address},
    {4, "_m4_strategy_added", &_m4_strategy_added},
    {5, "_m5_several_zentrovia_users", &_m5_several_zentrovia_users},
    {6, "_m6_broker_accounts_are_live", &_m6_broker_accounts_are_live},
};

// ---- the format number ----

int stored_format(sqlite3* db, bool fresh) {
  auto v = kv_read(db, "schema_version");
  if (!v) return fresh ? SCHEMA_VERSION : 1;
  int64_t format;
  if (v->is_number_integer() || v->is_number_unsigned()) {
    format = v->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(v->get<uint64_t>(), INT64_MAX))
                                     : v->get<int64_t>();
  } else if (v->is_number_float() && v->get<double>() == static_cast<double>(static_cast<int64_t>(v->get<double>()))) {
    format = static_cast<int64_t>(v->get<double>());
  } else {
    throw std::runtime_error("The stored data format " + dumps(*v) + " is not a format number.");
  }
  if (format > SCHEMA_VERSION)
    throw std::runtime_error("This data was written by a newer version (format " + std::to_string(format) +
                             "); this executor reads up to " + std::to_string(SCHEMA_VERSION) +
                             ". Install the newer version, or restore a backup from data/backups.");
  return static_cast<int>(format);
}

namespace {

// One format step as one transaction: its changes and its version number
// commit together or not at all.
void run_step(sqlite3* db, const MigrationStep& step) {
  sql::exec(db, "BEGIN");
  try {
    step.run(db);
    write_version(db, step.target);
    sql::exec(db, "COMMIT");
  } catch (const std::exception& e) {
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    std::string why = e.what();
    if (!why.empty() && why.back() == '.') why.pop_back();
    std::string msg = "Upgrading the data to format " + std::to_string(step.target) + " failed: " + why + ".";
    if (auto db_error = dynamic_cast<const DbError*>(&e)) throw DbError(db_error->code(), msg);
    throw std::runtime_error(msg);
  }
}

}  // namespace

void Store::migrate(bool fresh) {
  int stored = stored_format(db, fresh);
  if (fresh) {
    _m2_accounts_draft_profile(db);
    _m4_strategy_added(db);
    _m5_several_zentrovia_users(db);
  }
  if (stored == SCHEMA_VERSION) {
    write_version(db, SCHEMA_VERSION);
    return;
  }
  backup("before-v" + std::to_string(SCHEMA_VERSION) + "-from-v" + std::to_string(stored));
  for (const auto& step : MIGRATIONS)
    if (step.target > stored) run_step(db, step);
}

}  // namespace executor
