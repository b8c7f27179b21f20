// The strategy registry: first sight of a strategy, its paper mapping, its
// short code, deletion marks and the signal service's renames.
#include <fmt/format.h>

#include <set>

#include "executor/accounts/account_rows.h"
#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/core/text.h"
#include "executor/engine/notices/notices.h"
#include "executor/engine/records/ids.h"
#include "executor/engine/registry/deleted_systems.h"
#include "executor/engine/registry/registry.h"
#include "executor/ledger/alerts.h"
#include "executor/ledger/marks.h"
#include "executor/ledger/orders.h"
#include "executor/ledger/strategies.h"
#include "executor/net/loop.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"

namespace executor {

std::string StrategyRegistry::stamp() const { return iso(clock_.local_now()); }

namespace {

// A flag of a settings section, `fallback` when the key is missing.
bool setting_flag(const Json& section, std::string_view key, bool fallback) {
  const Json* v = reader::member(section, key);
  return v ? reader::counts(v) : fallback;
}

std::string capitalised(std::string_view s) {
  std::string out = to_lower(s);
  if (!out.empty()) out[0] = to_upper(out[0]);
  return out;
}

Json mapping_of(const std::vector<std::string>& refs) {
  Json m = Json::array();
  for (const std::string& ref : refs) m.push_back(Json{{"account_ref", ref}, {"multiplier", 1}});
  return m;
}

// The enabled paper accounts, in `order`.
AccountFilter paper_accounts(AccountFilter::Order order) {
  return {.enabled_only = true, .broker = std::string(PAPER), .order = order};
}

}  // namespace

Strategy StrategyRegistry::strategy(const std::string& sid, const std::string& name, const std::string& source,
                                    const std::string& client, const std::string& remote_id) {
  Strategies strategies(store_);
  const std::uint64_t version = store_.version("strategies");
  if (auto it = known_.find(sid); it != known_.end() && it->second.version == version)
    if (name.empty() || it->second.row.name == name) return it->second.row;
  std::optional<Strategy> row = strategies.get(sid);
  if (row) {
    // A few rows at most are alive at once; a day of many new strategies
    // starts the memory afresh.
    if (known_.size() >= 256) known_.clear();
    known_.insert_or_assign(sid, Known{version, *row});
  }
  if (!row) {
    DeletedSystems(store_).forget(sid);
    if (among(WAIT_TO_ADD, source))
      add_waiting(sid, name, source, client, remote_id);
    else
      add_at_once(sid, name, source);
    row = strategies.get(sid);
    if (!row) throw RowError(fmt::format("Strategy {} was written but cannot be read back.", sid));
  } else if (!name.empty() && row->name != name) {
    strategies.set_name(sid, name);
    row->name = name;
  }
  return std::move(*row);
}

void StrategyRegistry::add_waiting(const std::string& sid, const std::string& name, const std::string& source,
                                   const std::string& client, const std::string& remote_id) {
  Json mapping = auto_paper_accounts();
  std::string shown = !name.empty() ? name : !remote_id.empty() ? remote_id : sid;
  bool on_paper = !mapping.empty();
  Strategy s;
  s.id = sid;
  s.name = shown;
  s.source = source;
  if (!client.empty()) s.client = client;
  s.remote_id = remote_id.empty() ? sid : remote_id;
  s.code = new_code(sid);
  s.kill = 0;
  s.created_at = stamp();
  s.enabled = on_paper ? 1 : 0;
  s.added = on_paper ? 1 : 0;
  Strategies(store_).add(s, dumps(merged(STRATEGY_DEFAULTS, Json{{"accounts", mapping}})));
  if (on_paper)
    notices_.notify("info",
                    fmt::format("New system \"{}\" from {}. It trades on paper. To use a real account, tick it under "
                                "Edit in the system's row on the Strategies page.",
                                shown, capitalised(source)),
                    nullptr, std::nullopt, sid);
  else
    notices_.notify("info", fmt::format("New system \"{}\" from {}. Add it on the Strategies page to trade it on "
                                        "paper or live accounts.",
                                        shown, capitalised(source)));
}

void StrategyRegistry::add_at_once(const std::string& sid, const std::string& name, const std::string& source) {
  Json cfg = settings_.section("new_strategy");
  Json mapping = setting_flag(cfg, "paper_only", true)
                     ? mapping_of(account_rows_.refs(paper_accounts(AccountFilter::Order::stored)))
                     : Json::array();
  std::string shown = name.empty() ? sid : name;
  Strategy s;
  s.id = sid;
  s.name = shown;
  s.source = source;
  s.code = new_code(sid);
  s.enabled = setting_flag(cfg, "enabled", true) ? 1 : 0;
  s.added = 1;
  s.kill = 0;
  s.created_at = stamp();
  Strategies(store_).add(s, dumps(merged(STRATEGY_DEFAULTS, Json{{"accounts", mapping}})));
  notices_.notify("info", fmt::format("New strategy \"{}\" from {}. It trades on {} until you tick accounts under Edit in "
                                      "its row on the Strategies page.",
                                      shown, source, mapping.empty() ? "no account" : "paper accounts only"));
}

Json StrategyRegistry::auto_paper_accounts() {
  if (!setting_flag(settings_.section("new_strategy"), "auto_paper", true)) return Json::array();
  return mapping_of(account_rows_.refs(paper_accounts(AccountFilter::Order::ref)));
}

Strategy StrategyRegistry::add_on_paper(const Strategy& s) {
  Json mapping = auto_paper_accounts();
  if (s.added != 0 || mapping.empty()) return s;
  const Json* accounts_now = reader::member(s.settings, "accounts");
  bool has_accounts = accounts_now && accounts_now->is_array() && !accounts_now->empty();
  Json cfg = has_accounts ? s.settings : merged(s.settings, Json{{"accounts", mapping}});
  Strategies(store_).mark_added(s.id, dumps(cfg));
  notices_.notify("info",
                  fmt::format("\"{}\" got a signal, so it now trades on paper. To use a real account, tick it under "
                              "Edit in the system's row on the Strategies page.",
                              s.display_name()),
                  nullptr, std::nullopt, s.id);
  Strategy out = s;
  out.added = 1;
  out.enabled = 1;
  out.settings = std::move(cfg);
  return out;
}

Json StrategyRegistry::deleted_systems() { return DeletedSystems(store_).all(); }

std::string StrategyRegistry::new_code(const std::string& sid) {
  std::string candidate = short_code(sid, 4);
  for (int n = 1; Strategies(store_).code_taken(candidate); ++n)
    candidate = short_code(sid + "#" + std::to_string(n), 4);
  return candidate;
}

int StrategyRegistry::rename_strategies(const Json& renamed) {
  auto log = log::get("executor.engine");
  int n = 0;
  const Json list = renamed.is_array() ? renamed : Json::array();
  for (const Json& entry : list) {
    std::string old = reader::text_or_empty(reader::member(entry, "old_id"));
    std::string client = reader::text_or_empty(reader::member(entry, "client"));
    std::string rid = reader::text_or_empty(reader::member(entry, "id"));
    if (old.empty() || client.empty() || rid.empty()) continue;
    std::string now_id = local_sid(client, rid);
    if (now_id == old || !Strategies(store_).from_signal_service(old)) continue;
    if (Orders(store_).any_of(now_id)) {
      LOG_WARN(log, "rename {} -> {} skipped: the new id already has orders", old, now_id);
      continue;
    }
    if (!move_strategy(old, now_id, client, rid)) continue;
    store_.audit("executor", "strategy_renamed", Json{{"old", old}, {"new", now_id}});
    ++n;
  }
  std::set<std::pair<std::string, std::string>> clients;
  for (const Json& entry : list)
    clients.emplace(reader::text_or_empty(reader::member(entry, "old_client")),
                    reader::text_or_empty(reader::member(entry, "client")));
  for (const auto& [was, now_client] : clients)
    if (!was.empty() && !now_client.empty()) move_alert_client(was, now_client);
  return n;
}

bool StrategyRegistry::move_strategy(const std::string& old, const std::string& now_id, const std::string& client,
                                     const std::string& rid) {
  // One transaction per strategy: a clash half-way (rows of both ids under
  // one key) leaves the strategy whole under its old id.
  try {
    store_.transaction([&] {
      Strategies(store_).rename(old, now_id, client, rid);
      Marks(store_).move_strategy(old, now_id);
    });
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    LOG_WARN(log::get("executor.engine"), "rename {} -> {} failed and was undone: {}", old, now_id, e.what());
    return false;
  }
  return true;
}

void StrategyRegistry::move_alert_client(const std::string& was, const std::string& now_client) {
  Alerts alerts(store_);
  for (const auto& [id, text] : alerts.without_client()) {
    Json msg;
    try {
      msg = text.empty() ? Json() : loads(text);
    } catch (const JsonError&) {
      continue;  // a message that does not parse names no client
    }
    if (reader::text_or_empty(reader::member(msg, "client")) == was) alerts.set_client(id, now_client);
  }
}

}  // namespace executor
