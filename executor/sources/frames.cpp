// Inbound frames of the signal service, one at a time: the welcome, alerts
// for the engine, replay ends, snapshots, revocations, pings, notices and
// errors. Fields of the wrong shape count as absent, so one bad frame cannot
// end the connection and come back with every replay.
#include <fmt/format.h>

#include <cmath>
#include <map>

#include "executor/core/signing.h"
#include "executor/core/util.h"
#include "executor/core/version.h"
#include "executor/core/versions.h"
#include "executor/net/loop.h"
#include "executor/sources/link_text.h"
#include "executor/sources/pair_port.h"
#include "executor/sources/signal_source.h"
#include "executor/store/store.h"

namespace executor {

using link::field;
using link::list_of;
using link::map_at;
using link::seq_of;
using link::str;

namespace {

constexpr const char* A_USER = "a Zentrovia user";

const std::map<std::string, std::string, std::less<>>& pair_refusals() {
  static const std::map<std::string, std::string, std::less<>> texts = {
      {"pair_full",
       "Zentrovia refused this executor: its pair already has a primary and a backup connected. Check the role in "
       "Settings > Signal sources."},
      {"bad_pair", "Zentrovia refused this executor's pair settings. Set the role again in Settings > Signal sources."},
      {"pair_keys_differ",
       "Zentrovia refused this executor: its keys differ from your primary/backup executor. Both must have the same "
       "Zentrovia keys."},
  };
  return texts;
}

// The frame without the bulky keys and the user and executor identifiers.
Json traffic_detail(const Json& f) {
  Json d = f;
  for (const char* k : {"t", "msg", "keys", "client", "executor_id", "strategies", "accepted", "renamed"}) d.erase(k);
  return d;
}

// Configured key id -> its entry.
std::map<std::string, Json> key_table(const Json& keys) {
  std::map<std::string, Json> table;
  for (const Json& k : keys) table[str(k, "key")] = k;
  return table;
}

const Json REVOKED = {{"status", "refused"}, {"code", "revoked"}, {"text", "revoked in Zentrovia"}};

}  // namespace

net::awaitable<void> SignalSource::_frame(Json f) {
  if (!f.is_object()) throw std::invalid_argument("a frame from Zentrovia is not a map");
  last_frame_at_ = iso();
  if (pair_) pair_->heard();
  std::string t = str(f, "t");
  if (t != "ping" && t != "alert") {
    store_.traffic("websocket", "in", name,
                   {.kind = t.empty() ? "?" : t, .status = t == "error" ? "error" : "ok", .detail = traffic_detail(f)});
  }
  if ((t == "welcome" || t == "market") && f.contains("market") && f["market"].is_object())
    engine_.set_market(f["market"]);
  if (t == "welcome") welcome(f);
  else if (t == "roles") _roles(f);
  else if (t == "strategies") {
    std::string client = str(f, "client");
    if (accepted_.contains(client)) _systems(client, field(f, "strategies"));
  } else if (t == "alert") co_await alert(f);
  else if (t == "replay_done") co_await replay_done(f);
  else if (t == "snapshot") co_await snapshot(f);
  else if (t == "key_revoked") key_revoked(f);
  else if (t == "key_state") one_key_revoked(f);
  else if (t == "ping") co_await ping(f);
  else if (t == "notice") {
    if (str(f, "code") == "update_recommended") _update_recommended(str(f, "version"), str(f, "text"));
  } else if (t == "error") error_frame(f);
  else if (t == "pair_role" || t == "release" || t == "pair_state" || t == "pair_peer" || t == "pair_info") {
    auto handle = _pair_frame(t, f);
    co_await std::move(handle);
  }
}

void SignalSource::welcome(const Json& f) {
  std::set<std::string> caps;
  for (const Json& c : list_of(f, "caps"))
    if (reader::counts(c)) caps.insert(reader::text(c));
  gw_caps_ = std::move(caps);
  std::string server_time = str(f, "server_time");
  clock_.set_server_time(server_time);
  if (f.contains("roles") && f["roles"].is_object()) {
    const Json& r = f["roles"];
    _roles(Json{{"accounts", r.contains("accounts") ? r["accounts"] : r},
                {"main", field(r, "main")},
                {"at", server_time}});
  }
  update_required_ = nullptr;
  std::string min_v = str(f, "min_version"), rec_v = str(f, "recommended_version");
  if (!min_v.empty() || !rec_v.empty()) {
    std::string target = min_v.empty() ? rec_v
                         : rec_v.empty() ? min_v
                         : parse_version(rec_v) > parse_version(min_v) ? rec_v
                                                                        : min_v;
    if (newer(target, VERSION)) _update_recommended(target, "");
  }
  for (const Json& k : list_of(f, "keys"))
    if (k.is_object()) keyring_.add(str(k, "kid"), field(k, "pub"));
  if (std::abs(clock_.offset_s) > CLOCK_WARN_S)
    notify("warn", fmt::format("Clock is {:+.1f} s off the signal source; using its time", clock_.offset_s));
  Json renamed = list_of(f, "renamed");
  if (!renamed.empty()) engine_.rename_strategies(renamed);
  welcome_keys(f);
}

void SignalSource::welcome_keys(const Json& f) {
  const auto table = key_table(keys());
  key_state_ = Json::object();
  accepted_ = Json::object();
  accept_keys(table, list_of(f, "accepted"));
  const Json refused = list_of(f, "refused");
  refuse_keys(table, refused);
  replaying_.clear();
  for (auto& [user, entry] : accepted_.items()) replaying_.insert(user);
  welcome_pair(f);
  if (!accepted_.empty()) {
    last_error_.clear();
  } else {
    state_ = "error";
    last_error_ = "Zentrovia accepted none of the keys";
  }
  pair_refusal(refused);
}

void SignalSource::accept_keys(const std::map<std::string, Json>& table, const Json& accepted) {
  Json labels = Json::object();
  for (const Json& a : accepted) {
    if (!a.is_object()) continue;
    auto k = table.find(str(a, "key"));
    if (k == table.end() || field(a, "client") != field(k->second, "client")) continue;
    const std::string key = k->first, client = str(k->second, "client");
    key_state_[key] = Json{{"status", "connected"}};
    std::string label = str(a, "label");
    if (label.empty()) label = str(k->second, "label");
    accepted_[client] = Json{{"key", key}, {"label", label}};
    labels[key] = label;
    _systems(client, field(a, "strategies"));
  }
  _set_labels(labels);
}

void SignalSource::refuse_keys(const std::map<std::string, Json>& table, const Json& refused) {
  for (const Json& r : refused) {
    if (!r.is_object()) continue;
    auto k = table.find(str(r, "key"));
    if (k == table.end()) continue;
    key_state_[k->first] = Json{{"status", "refused"}, {"code", str(r, "code")}, {"text", str(r, "text")}};
    std::string label = str(k->second, "label");
    std::string why = str(r, "text").empty() ? str(r, "code") : str(r, "text");
    notify("warn", "Zentrovia did not accept the key of " + (label.empty() ? std::string(A_USER) : label) + ": " + why);
  }
}

void SignalSource::welcome_pair(const Json& f) {
  if (!pair_ || !pair_->paired()) return;
  pair_->on_welcome(f.contains("pair") && f["pair"].is_object() ? f["pair"] : Json::object());
  if (!pair_->active) {
    replaying_.clear();
    if (!accepted_.empty()) state_ = "standby";
  }
}

void SignalSource::pair_refusal(const Json& refused) {
  for (const Json& r : refused) {
    if (!r.is_object()) continue;
    auto text = pair_refusals().find(str(r, "code"));
    if (text == pair_refusals().end()) continue;
    last_error_ = text->second;
    notify("error", text->second, "pair_refused");
  }
}

net::awaitable<void> SignalSource::alert(const Json& f) {
  std::string client = str(f, "client");
  const Json* given = reader::member(f, "msg");
  bool bad_shape = given && reader::counts(*given) && !given->is_object();
  const Json& msg = bad_shape ? reader::empty_map() : map_at(f, "msg");
  const char* refusal = bad_shape                                                  ? "bad_frame"
                        : !accepted_.contains(client) || str(msg, "client") != client ? "wrong_user"
                                                                                      : nullptr;
  if (refusal) {
    store_.traffic("websocket", "in", name,
                   {.kind = "alert",
                    .seq = seq_of(field(f, "seq")),
                    .alert_id = str(msg, "id"),
                    .status = "error",
                    .detail = Json{{"reason", refusal}}});
    co_return;
  }
  bool replay = replaying_.contains(client);
  if (std::string id = str(msg, "id"); !id.empty()) {
    ack_client_[id] = client;
    if (ack_client_.size() > ACK_CLIENT_MAX) ack_client_.clear();
  }
  Json seq = field(f, "seq");
  auto decide = engine_.on_message(msg, seq, name, replay);
  Json ack = co_await std::move(decide);
  _log_alert("websocket", msg, seq, ack, replay);
}

net::awaitable<void> SignalSource::replay_done(const Json& f) {
  replaying_.erase(str(f, "client"));
  if (replaying_.empty() && state_ == "replaying" && !accepted_.empty()) co_await _go_live();
}

net::awaitable<void> SignalSource::snapshot(const Json& f) {
  if (!accepted_.contains(str(f, "client"))) co_return;
  auto decide = engine_.on_message(map_at(f, "msg"), nullptr, name);
  co_await std::move(decide);
}

void SignalSource::key_revoked(const Json& f) {
  std::string client = str(f, "client"), key = str(f, "key");
  std::string label;
  if (auto it = accepted_.find(client); it != accepted_.end()) {
    label = str(*it, "label");
    accepted_.erase(it);
  }
  replaying_.erase(client);
  if (!key.empty()) key_state_[key] = REVOKED;
  notify("warn", "Zentrovia revoked the key of " + (label.empty() ? std::string(A_USER) : label) +
                     "; their signals stopped. The other users carry on.");
}

void SignalSource::one_key_revoked(const Json& f) {
  std::string client = str(f, "client"), key = str(f, "key");
  Json ks = keys();
  auto table = key_table(ks);
  auto k = table.find(key);
  if (str(f, "status") != "revoked" || k == table.end() || str(k->second, "client") != client) return;
  key_state_[key] = REVOKED;
  std::string label;
  if (auto cur = accepted_.find(client); cur != accepted_.end()) {
    label = str(*cur, "label");
    if (str(*cur, "key") == key) {
      for (const Json& other : ks) {
        std::string id = str(other, "key");
        if (str(other, "client") == client && id != key && str(map_at(key_state_, id), "status") == "connected") {
          (*cur)["key"] = id;
          break;
        }
      }
    }
  }
  bool one_left = field(f, "remaining") == 1;
  notify("info", "Zentrovia revoked one of the keys of " + (label.empty() ? std::string(A_USER) : label) +
                     "; their other " + (one_left ? "key carries" : "keys carry") + " on.");
}

net::awaitable<void> SignalSource::ping(const Json& f) {
  clock_.set_server_time(str(f, "ts"));
  Json pong{{"t", "pong"}, {"ts", field(f, "ts")}};
  co_await send_frame(pong);
}

void SignalSource::error_frame(const Json& f) {
  std::string code = str(f, "code");
  last_error_ = (code.empty() ? std::string("error") : code) + ": " + str(f, "text");
  if (code == "update_required") {
    _update_required(f);
  } else if (code == "replaced") {
    _replaced();
  } else if (auto text = pair_refusals().find(code); text != pair_refusals().end()) {
    last_error_ = text->second;
    notify("error", text->second, "pair_refused");
  } else if (code == "auth_failed" || code == "revoked") {
    notify("error", "Signal source refused this executor: " + last_error_);
  }
}

}  // namespace executor
