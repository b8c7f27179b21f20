// The link's side of an executor pair: the pair loop beside each connection
// (pings, peer-link details, the standby's readiness, the active side's
// trading state), the relayed pair frames, the takeover and the release.
#include <boost/asio/this_coro.hpp>

#include "executor/core/text.h"
#include "executor/core/util.h"
#include "executor/net/async_mutex.h"
#include "executor/net/loop.h"
#include "executor/net/websocket.h"
#include "executor/sources/link_text.h"
#include "executor/sources/pair_port.h"
#include "executor/sources/signal_source.h"
#include "executor/store/store.h"

namespace executor {

using link::field;
using link::str;

namespace {

constexpr int PING_EVERY = 3;
constexpr int INFO_FIRST = 2;
constexpr int INFO_EVERY = 300;
constexpr int READY_EVERY = 5;
constexpr double READY_RESEND_S = 60;
constexpr double RELEASE_WAIT_S = 120;
constexpr double RELEASE_CHECK_S = 2;
constexpr std::size_t TAKEOVER_ERROR_MAX = 200;
constexpr std::size_t TAKEOVER_NOTICE_MAX = 300;

// The readiness as compared between checks: its age alone is no change.
Json readiness_key(const Json& rd) {
  const Json& logins = link::map_at(rd, "logins");
  return Json::array({field(rd, "ready"), field(rd, "why"), field(logins, "ok"), field(logins, "total")});
}

// "release_wait_s" in seconds, numeric text accepted; 120 when absent, zero
// or empty. Anything else is no number and ends the release.
double release_wait(const Json& cfg) {
  const Json* v = reader::member(cfg, "release_wait_s");
  if (!reader::counts(v)) return RELEASE_WAIT_S;
  if (v->is_number()) return v->get<double>() == 0 ? RELEASE_WAIT_S : v->get<double>();
  if (v->is_string()) {
    std::string text = trim(v->get<std::string>());
    std::size_t used = 0;
    double s = 0;
    try {
      s = std::stod(text, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used > 0 && used == text.size()) return s == 0 ? RELEASE_WAIT_S : s;
  }
  throw std::invalid_argument("release_wait_s is not a number: " + dumps(*v));
}

std::string role_reason(const Json& f) { return str(f, "reason"); }

}  // namespace

net::awaitable<void> SignalSource::send_on(std::shared_ptr<net::WebSocket> ws, Json frame) {
  if (!ws) throw net::WebSocketError("not connected");
  auto send = ws->send_text(dumps(frame));
  co_await std::move(send);
}

net::awaitable<void> SignalSource::_pair_loop(std::shared_ptr<net::WebSocket> ws) {
  const LinkTiming& time = options_.timing;
  std::int64_t n = 0;
  Json ready_sent = nullptr;
  double ready_at = 0;
  for (;;) {
    co_await time.sleep(1);
    ++n;
    try {
      if (n % PING_EVERY == 0) {
        auto sending = send_on(ws, Json{{"t", "ping"}, {"ts", iso()}});
        co_await std::move(sending);
      }
      if (peerlink_ && (n == INFO_FIRST || n % INFO_EVERY == 0)) {
        Json fr = peerlink_->info_frame();
        if (!fr.is_null()) {
        auto sending = send_on(ws, fr);
        co_await std::move(sending);
      }
      }
      if (n % READY_EVERY == 0 && !pair_->active && state_ == "standby") {
        Json rd = pair_->readiness();
        Json key = readiness_key(rd);
        if (key != ready_sent || time.monotonic() - ready_at >= READY_RESEND_S) {
          Json frame{{"t", "pair_ready"}};
          for (auto& [k, v] : rd.items()) frame[k] = v;
          {
        auto sending = send_on(ws, frame);
        co_await std::move(sending);
      }
          ready_sent = std::move(key);
          ready_at = time.monotonic();
        }
      }
      if (n % CHANGE_CHECK_S == 0 && pair_->active && pair_->phase.empty()) {
        Json fr = pair_->state_frame();
        if (!fr.is_null()) {
          {
        auto sending = send_on(ws, fr);
        co_await std::move(sending);
      }
          store_.traffic("websocket", "out", name,
                         {.kind = "pair_state",
                          .seq = link::seq_of(field(fr, "seq")),
                          .detail = Json{{"bytes", str(fr, "blob").size()}}});
        }
      }
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
      // The beat is lost; the next one tries again.
    }
  }
}

net::awaitable<void> SignalSource::_pair_frame(std::string t, Json f) {
  PairPort* p = pair_;
  if (!p || !p->paired()) co_return;
  if (t == "pair_state") p->on_state(f);
  else if (t == "pair_info") {
    if (peerlink_) peerlink_->on_info(f);
  } else if (t == "pair_peer") p->on_peer(f);
  else if (t == "release") spawn_live(_release());
  else if (t == "pair_role") {
    p->note_role(f);
    if (!link::truthy(f, "active")) {
      p->become_standby(role_reason(f));
      replaying_.clear();
      if (!accepted_.empty()) state_ = "standby";
    } else if (link::truthy(f, "takeover")) {
      spawn_live(_takeover(role_reason(f)));
    } else {
      bool was = p->active;
      p->active = true;
      if (!p->active_since) p->active_since = iso();
      if (!was) {
        replaying_.clear();
        for (auto& [user, entry] : accepted_.items()) replaying_.insert(user);
        state_ = "replaying";
        if (replaying_.empty()) {
          auto live = _go_live();
          co_await std::move(live);
        }
      }
    }
  }
}

net::awaitable<net::AsyncMutex*> SignalSource::pair_mutex() {
  if (!pair_mutex_) pair_mutex_ = std::make_unique<net::AsyncMutex>(co_await boost::asio::this_coro::executor);
  co_return pair_mutex_.get();
}

net::awaitable<void> SignalSource::_takeover(std::string reason) {
  auto getting = pair_mutex();
  net::AsyncMutex* mutex = co_await std::move(getting);
  auto turn = mutex->scoped();
  net::AsyncMutex::Guard guard = co_await std::move(turn);
  std::shared_ptr<net::WebSocket> ws = ws_;
  state_ = "taking over";
  Json resume;
  try {
    auto taking = pair_->takeover(reason);
    resume = co_await std::move(taking);
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    pair_->phase.clear();
    pair_->active = false;
    last_error_ = cut_utf8(std::string("taking over failed: ") + e.what(), TAKEOVER_ERROR_MAX);
    notify("urgent",
           cut_utf8(std::string("This executor could not take over from the other one of the pair: ") + e.what(),
                    TAKEOVER_NOTICE_MAX),
           "pair_takeover_failed");
    co_return;
  }
  if (!ws || ws_ != ws) co_return;
  replaying_.clear();
  for (auto& [user, entry] : accepted_.items()) replaying_.insert(user);
  state_ = "replaying";
  {
        auto sending = send_on(ws, Json{{"t", "takeover_ready"}, {"resume", resume}});
        co_await std::move(sending);
      }
  Json points = Json::array();
  if (resume.is_object())
    for (auto& [user, point] : resume.items()) points.push_back(point);
  store_.traffic("websocket", "out", name, {.kind = "takeover_ready", .detail = Json{{"resume", points}}});
  if (replaying_.empty()) {
    auto live = _go_live();
    co_await std::move(live);
  }
}

net::awaitable<void> SignalSource::_release() {
  auto getting = pair_mutex();
  net::AsyncMutex* mutex = co_await std::move(getting);
  auto turn = mutex->scoped();
  net::AsyncMutex::Guard guard = co_await std::move(turn);
  PairPort* p = pair_;
  std::shared_ptr<net::WebSocket> ws = ws_;
  if (!p || !p->active || !ws) co_return;
  const LinkTiming& time = options_.timing;
  double deadline = time.monotonic() + release_wait(p->cfg());
  std::string why = p->idle_reason();
  while (!why.empty() && time.monotonic() < deadline) {
    co_await time.sleep(RELEASE_CHECK_S);
    why = p->idle_reason();
  }
  if (ws_ != ws) co_return;
  if (!why.empty()) {
    {
        auto sending = send_on(ws, Json{{"t", "release_busy"}, {"why", why}});
        co_await std::move(sending);
      }
    store_.traffic("websocket", "out", name, {.kind = "release_busy", .detail = Json{{"why", why}}});
    co_return;
  }
  Json fr = p->state_frame(true);
  if (!fr.is_null()) {
        auto sending = send_on(ws, fr);
        co_await std::move(sending);
      }
  p->become_standby("primary_back");
  replaying_.clear();
  state_ = "standby";
  {
        auto sending = send_on(ws, Json{{"t", "released"}});
        co_await std::move(sending);
      }
  store_.traffic("websocket", "out", name, {.kind = "released", .detail = Json::object()});
}

}  // namespace executor
