// The connection loop of the signal-service link: endpoints, install id,
// usable keys, one websocket at a time with back-off, close handling, the
// step into the live phase.
#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <thread>

#include "executor/core/log.h"
#include "executor/core/signing.h"
#include "executor/core/text.h"
#include "executor/core/util.h"
#include "executor/net/async_mutex.h"
#include "executor/net/loop.h"
#include "executor/net/websocket.h"
#include "executor/sources/link_kept.h"
#include "executor/sources/link_text.h"
#include "executor/sources/pair_port.h"
#include "executor/sources/signal_source.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"

namespace executor {

using link::str;
using link::truthy;

LinkTiming real_timing() {
  return {[](double s) { return net::sleep_for(s); },
          [] {
            using namespace std::chrono;
            return duration<double>(steady_clock::now().time_since_epoch()).count();
          }};
}

SignalSource::SignalSource(SourceEngine& engine, const SourceAccounts& accounts, Store& store, Settings& settings,
                           Vault& vault, Clock& clock, KeyRing& keyring, LinkOptions options)
    : engine_(engine),
      accounts_(accounts),
      store_(store),
      settings_(settings),
      vault_(vault),
      clock_(clock),
      keyring_(keyring),
      options_(std::move(options)) {
  engine_.set_ack_sink(name, [this](Json ack) { return send_ack(std::move(ack)); });
  engine_.set_listener(name, [this](const std::string& kind, const Json& d) { _on_notice(kind, d); });
}

SignalSource::~SignalSource() {
  engine_.set_listener(name, {});
  engine_.set_ack_sink(name, {});
}

void SignalSource::set_machine(std::function<Json()> machine) { machine_ = std::move(machine); }

void SignalSource::set_on_update_required(std::function<void(const std::string&)> hook) {
  on_update_required_ = std::move(hook);
}

void SignalSource::set_on_update_recommended(std::function<void(const std::string&)> hook) {
  on_update_recommended_ = std::move(hook);
}

void SignalSource::set_pair(PairPort* pair, PeerLinkPort* peerlink) {
  pair_ = pair;
  peerlink_ = peerlink;
}

void SignalSource::add_on_live(std::function<boost::asio::awaitable<void>()> callback) {
  on_live_.push_back(std::move(callback));
}

Json SignalSource::cfg() const { return link::map_at(settings_.section("sources"), "zentrovia"); }

std::pair<std::string, std::string> SignalSource::endpoints(const Json& c) {
  std::string addr = std::string(trim_end_view(trim_view(str(c, "address")), "/"));
  if (!addr.empty()) {
    if (addr.find("://") == std::string::npos) addr = "https://" + addr;
    std::string ws = addr;
    if (auto at = ws.find("https://"); at != std::string::npos) ws.replace(at, 8, "wss://");
    if (auto at = ws.find("http://"); at != std::string::npos) ws.replace(at, 7, "ws://");
    return {ws + "/v0/ws", addr};
  }
  return {str(c, "url"), std::string(trim_end_view(str(c, "rest_url"), "/"))};
}

std::string SignalSource::install_id() {
  InstallId kept(store_);
  if (std::string id = kept.get(); !id.empty()) return id;
  std::string id = uuid4();
  kept.set(id);
  return id;
}

Json SignalSource::keys() const {
  Json out = Json::array();
  for (const Json& k : link::list_of(cfg(), "keys"))
    if (k.is_object() && !str(k, "key").empty() && !str(k, "client").empty()) out.push_back(k);
  return out;
}

std::string SignalSource::idle_state(const Json& c, const std::string& ws_url) const {
  const Json* enabled = reader::member(c, "enabled");
  if (!enabled || *enabled != true) return "off";
  std::string delivery = c.contains("delivery") ? str(c, "delivery") : "websocket";
  if (delivery == "webhook") return "webhook";
  if (delivery != "websocket" || ws_url.empty() || keys().empty()) return "not set up";
  return "";
}

net::awaitable<void> SignalSource::connection(const Json& c, const std::string& ws_url, double& opened) {
  state_ = "connecting";
  // Runs also when this task is cancelled mid-connection.
  struct EndGuard {
    SignalSource& link;
    ~EndGuard() { link.end_connection(); }
  } guard{*this};
  try {
    co_await connect_once(c, ws_url, opened);
  } catch (const net::WebSocketClosed& e) {
    if (e.by_peer() || closing_) on_close(e.by_peer() ? e.code() : std::optional<int>(1000), e.reason());
    else on_error(e);
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    if (closing_) on_close(1000, "");
    else on_error(e);
  }
}

net::awaitable<void> SignalSource::run() {
  loop_ = co_await boost::asio::this_coro::executor;
  loop_thread_ = std::this_thread::get_id();
  const LinkTiming& time = options_.timing;
  double backoff = 1;
  for (;;) {
    Json c = cfg();
    std::string ws_url = endpoints(c).first;
    if (std::string idle = idle_state(c, ws_url); !idle.empty()) {
      state_ = idle;
      co_await time.sleep(LINK_IDLE_WAIT_S);
      continue;
    }
    if (replaced_) {
      state_ = "replaced";
      co_await time.sleep(LINK_IDLE_WAIT_S);
      continue;
    }
    double opened = time.monotonic();
    co_await connection(c, ws_url, opened);
    if (time.monotonic() - opened >= LINK_STABLE_S) backoff = 1;
    if (!update_required_.is_null()) {
      state_ = "update_required";
      co_await time.sleep(UPDATE_REQUIRED_RETRY_S);
      continue;
    }
    co_await time.sleep(std::min(backoff, LINK_BACKOFF_MAX_S));
    backoff = std::min(2 * backoff, LINK_BACKOFF_MAX_S);
  }
}

net::awaitable<void> SignalSource::connect_once(const Json& c, const std::string& ws_url, double& opened) {
  std::string url = ws_url + "?executor_id=" + install_id();
  net::WebSocketOptions o;
  o.max_message = LINK_MAX_MESSAGE;
  o.open_timeout = LINK_OPEN_TIMEOUT_S;
  o.tls.ca_file = options_.ca_file;
  for (auto& [header, value] : client_headers()) {
    if (header == "User-Agent") o.user_agent = value;
    else o.headers.emplace_back(header, value);
  }
  // Calls are built apart from their co_await throughout: GCC 12 destroys
  // temporaries of a co_await expression twice.
  auto opening = net::WebSocket::open(url, o);
  std::shared_ptr<net::WebSocket> ws = co_await std::move(opening);
  ws_ = ws;
  closing_ = false;
  Json hello = _hello(c);
  co_await send_frame(hello);
  Json resume = Json::array();
  for (auto& [user, point] : hello["resume"].items()) resume.push_back(point);
  store_.traffic("websocket", "out", name,
                 {.source = ws_url,
                  .kind = "hello",
                  .detail = Json{{"users", hello["keys"].size()}, {"version", hello["version"]}, {"resume", resume}}});
  opened = options_.timing.monotonic();
  // The pair task lives exactly as long as this connection.
  struct PairTask {
    net::Task task;
    ~PairTask() {
      if (task.valid()) task.cancel();
    }
  } pair_task;
  if (pair_ && pair_->paired()) pair_task.task = net::spawn(*loop_, _pair_loop(ws));
  auto reading = read_frames(std::move(ws));
  co_await std::move(reading);
}

net::awaitable<void> SignalSource::read_frames(std::shared_ptr<net::WebSocket> ws) {
  for (;;) {
    net::WsMessage m = co_await ws->receive();
    auto handle = _frame(loads(m.data));
    co_await std::move(handle);
  }
}

void SignalSource::on_close(std::optional<int> code, const std::string& reason) {
  if (code == REPLACED_CLOSE) _replaced();
  else if (code == UPDATE_REQUIRED_CLOSE && update_required_.is_null()) _update_required(Json{{"text", reason}});
  if (replaced_ || !update_required_.is_null()) return;
  last_error_ = !code || *code == 1000 ? "" : "closed by Zentrovia (" + std::to_string(*code) + ")";
}

void SignalSource::on_error(const std::exception& e) {
  last_error_ = cut_utf8(e.what(), 200);
  state_ = "error";
}

void SignalSource::end_connection() {
  ws_.reset();
  closing_ = false;
  accepted_ = Json::object();
  replaying_.clear();
  for (auto it = key_state_.begin(); it != key_state_.end();) {
    if (str(it.value(), "status") == "connected") it = key_state_.erase(it);
    else ++it;
  }
}

void SignalSource::reconnect() {
  if (!ws_) return;
  closing_ = true;
  ws_->abort();
}

net::awaitable<void> SignalSource::send_frame(const Json& frame) {
  auto send = send_on(ws_, frame);
  co_await std::move(send);
}

net::awaitable<void> SignalSource::_go_live() {
  if (pair_ && pair_->paired() && !pair_->active) {
    state_ = "standby";
    co_return;
  }
  state_ = "live";
  std::vector<std::string> users;
  for (auto& [user, entry] : accepted_.items()) users.push_back(user);
  for (const std::string& user : users) {
    Json request{{"t", "snapshot_req"}, {"client", user}, {"strategy", "*"}};
    co_await send_frame(request);
  }
  if (!loop_) {
    loop_ = co_await boost::asio::this_coro::executor;
    loop_thread_ = std::this_thread::get_id();
  }
  auto flush = flush_problems();
  co_await std::move(flush);
  // Acknowledgements kept while the socket was down would otherwise wait
  // for a replay that only runs on webhook delivery.
  if (!pending_acks_.empty()) spawn_live(post_kept_acks_quietly());
  for (auto& callback : on_live_) spawn_live(callback());
}

net::awaitable<void> SignalSource::post_kept_acks_quietly() {
  try {
    auto post = post_kept_acks();
    co_await std::move(post);
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
  }
}

net::awaitable<void> SignalSource::stop_tasks() {
  if (!live_tasks_) co_return;
  auto stopping = live_tasks_->stop();
  co_await std::move(stopping);
}

void SignalSource::spawn_live(net::awaitable<void> op) {
  if (!live_tasks_) live_tasks_ = std::make_unique<net::TaskGroup>(*loop_);
  live_tasks_->spawn(std::move(op));
}

void SignalSource::_replaced() {
  if (replaced_) return;
  replaced_ = true;
  last_error_ = "Another copy of this executor connected to Zentrovia, so this one stopped receiving.";
  notify("error", last_error_ + " Keep only one copy running, then save Signal sources again to reconnect this one.");
}

void SignalSource::notify(std::string level, std::string text, std::string problem) {
  engine_.notify(Notice{.level = std::move(level), .text = std::move(text), .problem = std::move(problem)});
}

}  // namespace executor
