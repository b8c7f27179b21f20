// Who this executor serves at the signal service: the strategy identities
// that tags, mappings and rows carry, and the sharing, tags and mappings
// frames.
#include "executor/core/json_reader.h"
#include "executor/ledger/views.h"
#include "executor/reports/reporter.h"
#include "executor/sources/signal_source.h"
#include "executor/store/store.h"

namespace executor::reports {

namespace {

struct Coded {
  std::string id;
  Json ident;
};

Json identity(const Json& row) {
  Json out = Json::object();
  const std::string client = reader::text_at(row, "client");
  if (!client.empty()) out["client"] = client;
  const std::string remote = reader::text_at(row, "remote_id");
  out["strategy_id"] = remote.empty() ? reader::text_at(row, "id") : remote;
  return out;
}

// Code -> (row id, identity); a later row of a code replaces the earlier
// one's value in the code's first place.
std::vector<std::pair<std::string, Coded>> codes(Store& store) {
  std::vector<std::pair<std::string, Coded>> out;
  std::map<std::string, std::size_t> at;
  for (const Json& row : Views(store).service_strategies()) {
    std::string code = reader::text_at(row, "code");
    Coded c{reader::text_at(row, "id"), identity(row)};
    auto it = at.find(code);
    if (it != at.end()) {
      out[it->second].second = std::move(c);
    } else {
      at.emplace(code, out.size());
      out.emplace_back(std::move(code), std::move(c));
    }
  }
  return out;
}

}  // namespace

Json Reporter::tags() {
  Json out = Json::object();
  for (auto& [code, c] : codes(store)) out[code] = std::move(c.ident);
  return out;
}

Json Reporter::_zentrovia_ids() {
  Json out = Json::object();
  for (auto& [code, c] : codes(store)) out[c.id] = std::move(c.ident);
  return out;
}

Json Reporter::tag_frame() { return object_of("t", "report", "type", "tags", "at", _now(), "tags", tags()); }

Json Reporter::sharing_frame() {
  const Json& accepted = signal.accepted();
  if (!accepted.is_object() || accepted.empty()) return nullptr;
  const Json op = signal.operator_key();
  const std::string operator_client = op.is_object() ? reader::text_at(op, "client") : "";
  Json users = Json::object();
  for (const Json& k : signal.keys()) {
    const std::string client = reader::text_at(k, "client");
    if (!accepted.contains(client)) continue;
    std::string share = reader::text_at(k, "share");
    if (share != "none" && share != "own" && share != "all") share = "own";
    users[client] = client == operator_client ? "all" : share;
  }
  return object_of("t", "report", "type", "sharing", "at", _now(), "operator", operator_client, "users",
                   std::move(users));
}

Json Reporter::mappings() {
  std::map<std::string, Json> by_code;
  for (auto& [code, c] : codes(store)) by_code.emplace(code, std::move(c.ident));
  Json out = Json::array();
  for (const Json& row : Views(store).service_strategies()) {
    auto it = by_code.find(reader::text_at(row, "code"));
    if (it == by_code.end()) continue;
    const Json settings_map = stored_map(reader::member_or_null(row, "settings"), "strategy settings");
    Json refs = Json::array();
    for (const Json& entry : reader::list_at(settings_map, "accounts")) {
      if (!entry.is_object()) continue;
      const std::string ref = reader::text_at(entry, "account_ref");
      if (!ref.empty()) refs.push_back(ref);
    }
    Json m = it->second;
    m["enabled"] = reader::to_int(reader::member(row, "enabled")) != 0;
    m["accounts"] = std::move(refs);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace executor::reports
