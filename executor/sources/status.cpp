// The link as the user interface shows it; reads only.
#include <cmath>

#include "executor/core/signing.h"
#include "executor/core/util.h"
#include "executor/sources/link_text.h"
#include "executor/sources/signal_source.h"
#include "executor/store/store.h"
#include "executor/ledger/alerts.h"

namespace executor {

using link::str;

// Answers from a per-client cache, so repeated status calls ask the alerts table once per client
// until that table's version moves; then the whole cache is dropped, not just one entry.
std::int64_t SignalSource::last_seq_of(const std::string& client) const {
  const std::uint64_t alerts = store_.version("alerts");
  // The version is read before the query. An alert stored in between leaves the cache marked with
  // the older version, so the next call drops it instead of keeping a stale number.
  if (!last_seqs_ || last_seqs_->alerts != alerts) last_seqs_ = LastSeqs{alerts, {}};
  auto& by_client = last_seqs_->by_client;
  if (const auto kept = by_client.find(client); kept != by_client.end()) return kept->second;
  const std::int64_t seq = Alerts(store_).max_seq(name, client);
  by_client.emplace(client, seq);
  return seq;
}

// Builds one row per user key, then totals over the rows. Secrets leave here only as a yes or no.
Json SignalSource::status() const {
  Json c = cfg();
  Json op = operator_key();
  std::string op_key = op.is_null() ? "" : str(op, "key");
  bool enabled = link::field(c, "enabled") == true;
  Json users = Json::array();
  std::int64_t last_seq = 0;
  bool all_secrets = true;
  for (const Json& k : keys()) {
    std::string key = str(k, "key");
    const Json& st = link::map_at(key_state_, key);
    std::string status = str(st, "status");
    // A key with no status of its own yet shows the switch: "waiting" when enabled is exactly
    // true, else "off".
    if (status.empty()) status = enabled ? "waiting" : "off";
    std::string reason = str(st, "text");
    if (reason.empty()) reason = str(st, "code");
    std::string share = str(k, "share");
    std::int64_t seq = last_seq_of(str(k, "client"));
    bool secret_set = !secret(key).empty();
    all_secrets = all_secrets && secret_set;
    // Starts from 0, so users at 12 and 40 give 40, and no users give 0.
    last_seq = std::max(last_seq, seq);
    users.push_back(Json{{"key", key},
                         {"label", str(k, "label")},
                         {"share", share.empty() ? "own" : share},
                         {"operator", key == op_key},
                         {"status", status},
                         {"reason", reason},
                         {"last_seq", seq},
                         {"secret_set", secret_set}});
  }
  Json signing = Json::array();
  for (const auto& [kid, key] : keyring_.keys()) signing.push_back(kid);
  std::string delivery = str(c, "delivery");
  // The overall secret_set also needs at least one user, because all_secrets stays true when the
  // loop never runs. The clock offset is cut to milliseconds: 0.12345 becomes 0.123.
  return Json{{"enabled", link::field(c, "enabled").is_null() ? Json(false) : c["enabled"]},
              {"state", state_},
              {"error", last_error_},
              {"update_required", update_required_},
              {"update_recommended", !recommended_told_.empty() && _newer(recommended_told_) ? recommended_told_ : ""},
              {"delivery", delivery.empty() ? "websocket" : delivery},
              {"last_frame_at", last_frame_at_ ? Json(*last_frame_at_) : Json(nullptr)},
              {"users", users},
              {"last_seq", last_seq},
              {"clock_offset_s", std::round(clock_.offset_s * 1000) / 1000},
              {"keys", signing},
              {"secret_set", !users.empty() && all_secrets}};
}

// Compares what status() draws on with the kept snapshot. A new input to status() needs a field
// here too, or its changes go unnoticed. Offsets compare in whole milliseconds, so a drift from
// 0.0121 to 0.0124 s (both 12) changes nothing.
bool SignalSource::shown_still(const Shown& kept) const {
  return kept.kv == store_.version("kv") && kept.alerts == store_.version("alerts") &&
         kept.signing_keys == keyring_.keys().size() && kept.offset_ms == std::round(clock_.offset_s * 1000) &&
         kept.state == state_ && kept.error == last_error_ && kept.recommended == recommended_told_ &&
         kept.last_frame_at == last_frame_at_ && kept.update_required == update_required_ &&
         kept.key_state == key_state_;
}

std::uint64_t SignalSource::status_version() const {
  if (shown_ && shown_still(*shown_)) return shown_version_;
  // The values are positional and must follow the order of Shown's fields. The first call has no
  // snapshot, so it always lands here and raises the number.
  shown_ = Shown{store_.version("kv"), store_.version("alerts"), keyring_.keys().size(), std::round(clock_.offset_s * 1000),
                 state_, last_error_, recommended_told_, update_required_, key_state_, last_frame_at_};
  return ++shown_version_;
}

}  // namespace executor
