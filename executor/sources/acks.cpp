// Acknowledgements of the service's alerts, the service webhook's hand-over
// and the journal row of every alert.
#include "executor/engine/records/ids.h"
#include "executor/ledger/alerts.h"
#include "executor/net/loop.h"
#include "executor/net/websocket.h"
#include "executor/sources/link_text.h"
#include "executor/sources/signal_source.h"
#include "executor/store/store.h"

namespace executor {

using link::field;
using link::str;

net::awaitable<void> SignalSource::send_ack(Json ack) {
  if (!ack.is_object() || field(ack, "seq").is_null()) co_return;
  if (str(ack, "t") == "ack_update" && !(gw_caps_ && gw_caps_->contains("ack_update"))) co_return;
  std::string id = str(ack, "id");
  Alerts(store_).mark_acked(field(ack, "id"));
  std::string client;
  if (auto it = ack_client_.find(id); it != ack_client_.end()) {
    client = std::move(it->second);
    ack_client_.erase(it);
  }
  if (client.empty()) client = client_of(id);
  ack.erase("client");
  ack["client"] = client;
  if (std::shared_ptr<net::WebSocket> ws = ws_) {
    try {
      auto send = ws->send_text(dumps(ack));
      co_await std::move(send);
      store_.traffic("websocket", "out", name,
                     {.kind = "ack",
                      .seq = link::seq_of(ack["seq"]),
                      .alert_id = id,
                      .status = str(ack, "result"),
                      .detail = Json{{"reason", field(ack, "reason")}}});
      co_return;
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
    }
  }
  pending_acks_.push_back(std::move(ack));
}

std::string SignalSource::client_of(const std::string& alert_id) {
  if (alert_id.empty()) return "";
  return Alerts(store_).client_of(alert_id);
}

net::awaitable<Json> SignalSource::webhook(Json payload, std::string ip) {
  const Json& envelope = link::map_at(payload, "msg");
  Json seq = field(payload, "seq");
  auto decide = engine_.on_message(envelope, seq, name);
  Json ack = co_await std::move(decide);
  _log_alert("webhook", envelope, seq, ack, false, ip);
  co_return ack;
}

void SignalSource::_log_alert(const std::string& channel, const Json& msg, const Json& seq, const Json& ack,
                              bool replay, const std::string& ip) {
  std::string kind = str(msg, "kind");
  const Json& strategy = link::map_at(msg, "strategy");
  store_.traffic(channel, "in", name,
                 {.strategy = env_ids(msg, name).sid,
                  .kind = kind.empty() ? "?" : kind,
                  .seq = link::seq_of(seq),
                  .alert_id = str(msg, "id"),
                  .status = str(ack, "result"),
                  .detail = Json{{"reason", field(ack, "reason")},
                                 {"replay", replay},
                                 {"strategy_name", field(strategy, "name")}},
                  .ip = ip,
                  .size = static_cast<std::int64_t>(dumps(msg).size())});
}

}  // namespace executor
