// The signal service's REST interface: signed calls, the replay of the
// operator's missed alerts and the post of kept acknowledgements.
#include <boost/asio/this_coro.hpp>
#include <thread>

#include "executor/core/signing.h"
#include "executor/core/text.h"
#include "executor/core/util.h"
#include "executor/net/http_client.h"
#include "executor/net/loop.h"
#include "executor/sources/link_text.h"
#include "executor/sources/signal_source.h"
#include "executor/store/store.h"
#include "executor/ledger/alerts.h"

namespace executor {

using link::field;
using link::str;

namespace {

Json decoded_or_empty(const std::string& body) {
  try {
    return loads(body);
  } catch (const JsonError&) {
    return Json::object();
  }
}

std::string page_query(std::int64_t from_seq) {
  return from_seq > 0 ? "/v0/alerts?from_seq=" + std::to_string(from_seq) + "&limit=" + std::to_string(REPLAY_PAGE)
                      : "/v0/alerts?from=day_start&limit=" + std::to_string(REPLAY_PAGE);
}

}  // namespace

net::awaitable<Json> SignalSource::rest(std::string method, std::string path_q, Json body) {
  Json op = operator_key();
  if (op.is_null()) throw std::runtime_error("no Zentrovia key");
  std::string base = endpoints(cfg()).second;
  Request req;
  req.method = to_upper(method);
  req.url = base + path_q;
  // Each phase has its own limit below; no limit on the whole call.
  req.timeout = 0;
  std::string bytes = body.is_null() ? "" : service_body(body);
  std::string ts = std::to_string(static_cast<std::int64_t>(clock_.local_now().timestamp()));
  std::string nonce = to_hex(random_bytes(12));
  req.headers = {{"X-Key", str(op, "key")},
                 {"X-Executor-Id", install_id()},
                 {"X-Ts", ts},
                 {"X-Nonce", nonce},
                 {"X-Sig", hmac_auth(secret(str(op, "key")), req.method, path_q, bytes, ts, nonce)},
                 {"Content-Type", "application/json"}};
  for (auto& header : client_headers()) req.headers.push_back(std::move(header));
  if (!body.is_null()) req.content = std::move(bytes);

  net::HttpClientOptions client_options;
  client_options.tls.ca_file = options_.ca_file;
  client_options.reuse_connections = false;
  net::HttpClient client(co_await boost::asio::this_coro::executor, client_options);
  net::CallOptions call_options;
  call_options.follow_redirects = false;
  call_options.phase_timeout = REST_TIMEOUT_S;
  auto call = client.request(std::move(req), call_options);
  net::HttpReply reply = co_await std::move(call);
  if (reply.status == 426) {
    _update_required(decoded_or_empty(reply.body));
    throw std::runtime_error(last_error_);
  }
  if (reply.status < 200 || reply.status > 299)
    throw std::runtime_error("Zentrovia answered " + method + " " + path_q.substr(0, path_q.find('?')) +
                             " with HTTP " + std::to_string(reply.status));
  co_return loads(reply.body);
}

net::awaitable<std::int64_t> SignalSource::resync() {
  Json op = operator_key();
  if (op.is_null()) co_return 0;
  std::string user = str(op, "client");
  std::int64_t count = 0;
  std::int64_t from = Alerts(store_).max_seq(name, user);
  bool day_start = from == 0;
  std::string query = page_query(from);
  for (;;) {
    auto fetch = rest("GET", query);
    Json page = co_await std::move(fetch);
    store_.traffic("rest", "out", name, {.kind = "GET /v0/alerts", .detail = Json{{"query", query}}});
    Json items = link::list_of(page, "alerts");
    if (items.empty()) items = link::list_of(page, "items");
    for (const Json& item : items) {
      const Json& msg = link::map_at(item, "msg");
      if (str(msg, "client") != user) continue;
      Json seq = field(item, "seq");
      auto decide = engine_.on_message(msg, seq, name, true);
      Json ack = co_await std::move(decide);
      _log_alert("rest", msg, seq, ack, true);
      ++count;
    }
    if (!link::truthy(page, "more")) break;
    // A page that promises more without moving on would be fetched for ever.
    const Json& next = field(page, "next_seq");
    if (!next.is_number_integer() || (!day_start && next.get<std::int64_t>() <= from))
      throw std::runtime_error("Zentrovia's alert pages did not move on (next_seq " + dumps(next) + ")");
    from = next.get<std::int64_t>();
    day_start = false;
    query = "/v0/alerts?from_seq=" + std::to_string(from) + "&limit=" + std::to_string(REPLAY_PAGE);
  }
  auto post = post_kept_acks_quietly();
  co_await std::move(post);
  co_return count;
}

net::awaitable<void> SignalSource::post_kept_acks() {
  if (pending_acks_.empty()) co_return;
  std::vector<Json> taken = take_pending_acks();
  try {
    auto post = rest("POST", "/v0/acks", Json{{"acks", Json(taken)}});
    co_await std::move(post);
  } catch (const std::exception&) {
    taken.insert(taken.end(), std::make_move_iterator(pending_acks_.begin()),
                 std::make_move_iterator(pending_acks_.end()));
    pending_acks_ = std::move(taken);
    throw;
  }
}

net::awaitable<void> SignalSource::resync_loop() {
  if (!loop_) {
    loop_ = co_await boost::asio::this_coro::executor;
    loop_thread_ = std::this_thread::get_id();
  }
  for (;;) {
    Json c = cfg();
    const Json* enabled = reader::member(c, "enabled");
    if (enabled && *enabled == true && !endpoints(c).second.empty() && str(c, "delivery") == "webhook" &&
        !keys().empty()) {
      try {
        auto run = resync();
        co_await std::move(run);
      } catch (const std::exception& e) {
        if (net::is_cancellation(e)) throw;
        last_error_ = cut_utf8(std::string("resync: ") + e.what(), 200);
      }
    }
    co_await options_.timing.sleep(RESYNC_EVERY_S);
  }
}

}  // namespace executor
