// The peer link's exchange: the receiving side's checks and reply, the
// sending side over its own client, the loop that runs it every 30 s or
// when kicked, and the status the interface shows.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cmath>

#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/core/signing.h"
#include "executor/core/text.h"
#include "executor/net/http_client.h"
#include "executor/net/loop.h"
#include "executor/pair/kept.h"
#include "executor/pair/pair.h"
#include "executor/pair/peerlink.h"
#include "executor/store/store.h"

namespace executor {

namespace asio = boost::asio;

namespace {

constexpr std::size_t ERROR_TEXT_MAX = 120;
constexpr const char* ADDRESS_UNKNOWN = "the other executor's address isn't known yet";

std::string header_or_empty(const std::map<std::string, std::string, std::less<>>& h, std::string_view name) {
  const auto it = h.find(name);
  return it == h.end() ? std::string() : it->second;
}

// Whether a request time of decimal digits lies within SKEW_S of `now`; any
// other text never does. The digits count by their value, however many.
bool ts_fresh(std::string_view ts, double now) {
  if (ts.empty() || !std::all_of(ts.begin(), ts.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  while (ts.size() > 1 && ts.front() == '0') ts.remove_prefix(1);
  if (ts.size() > 15) return false;  // beyond any clock reading
  return std::fabs(now - static_cast<double>(std::stoll(std::string(ts)))) <= SKEW_S;
}

// The name the failure text gives an error's kind.
std::string kind_of(const std::exception& e) {
  if (auto* t = dynamic_cast<const net::TransportError*>(&e)) return t->type_name();
  if (dynamic_cast<const PeerSealError*>(&e)) return "SealError";
  if (dynamic_cast<const DbError*>(&e)) return "DbError";
  if (dynamic_cast<const net::TimeoutError*>(&e)) return "TimeoutError";
  return "Error";
}

std::string failure_text(const std::string& addr, const std::exception& e) {
  const std::string msg = e.what();
  return trim(addr + ": " + kind_of(e) + " " + msg.substr(0, std::min(msg.size(), ERROR_TEXT_MAX)));
}

}  // namespace

std::map<std::string, double, std::less<>>& PeerLink::nonces() {
  if (!nonces_) nonces_ = PairKept(store).nonces();
  return *nonces_;
}

// Written before the request is served: a crash after it cannot bring the
// nonce back. A refusal writes nothing.
void PeerLink::keep_nonces() { PairKept(store).keep_nonces(*nonces_); }

std::string PeerLink::answer(const std::map<std::string, std::string, std::less<>>& headers, std::string_view body) {
  const Json c = cfg();
  const auto id = headers.find("x-pair-id");
  if (!on() || id == headers.end() || id->second != reader::text_at(c, "id")) throw PeerRefused("not paired");
  const std::string ts = header_or_empty(headers, "x-pair-ts");
  const std::string nonce = header_or_empty(headers, "x-pair-nonce");
  const double now = wall_();
  if (!ts_fresh(ts, now) || nonces().contains(nonce)) throw PeerRefused("stale");
  const std::string secret = pair.secret();
  const std::string want = peerlink::sign(secret, "POST", PEER_SYNC_PATH, ts, nonce, body);
  if (!equal_ct(want, header_or_empty(headers, "x-pair-sig"))) throw PeerRefused("bad signature");
  std::erase_if(*nonces_, [now](const auto& kv) { return now - kv.second >= 2 * SKEW_S; });
  (*nonces_)[nonce] = now;
  keep_nonces();
  // From here the nonce is spent, whatever fails below.
  struct KeepOpened {
    PeerLink& l;
    explicit KeepOpened(PeerLink& link) : l(link) { l.keep_opened_ = true; }
    ~KeepOpened() {
      l.keep_opened_ = false;
      l.opened_.clear();
    }
  } keep{*this};
  const std::string aad = _aad();
  const Json p = peerlink::unseal(body, secret, aad);
  const std::vector<std::string> got = merge(p);
  inn = object_of("at", iso(), "in", got.size(), "peer_role", reader::member_or_null(p, "role"));
  return peerlink::seal(payload(), secret, peerlink::reply_aad(aad, nonce));
}

asio::awaitable<Json> PeerLink::sync_once(net::HttpClient* client) {
  const std::vector<std::string> addrs = peer_addrs();
  if (addrs.empty()) {
    out = object_of("at", iso(), "ok", false, "error", ADDRESS_UNKNOWN, "url", "");
    co_return out;
  }
  const std::string secret = pair.secret();
  const std::string aad = _aad();
  const std::string body = peerlink::seal(payload(), secret, aad);
  std::optional<net::HttpClient> own;
  if (!client) {
    // The reply proves the peer, not its certificate.
    net::HttpClientOptions options;
    options.tls.insecure = true;
    own.emplace(co_await asio::this_coro::executor, options);
    client = &*own;
  }
  // The own client goes with the sync, also when it is cancelled.
  struct Closer {
    std::optional<net::HttpClient>& c;
    ~Closer() {
      if (c) c->close();
    }
  } closer{own};
  std::string last;
  for (const std::string& addr : addrs) {
    try {
      const std::string ts = std::to_string(static_cast<int64_t>(std::floor(wall_())));
      const std::string nonce = to_hex(random_bytes(12));
      Request req;
      req.method = "POST";
      req.url = addr + std::string(PEER_SYNC_PATH);
      req.headers = {{"X-Pair-Id", reader::text_at(cfg(), "id")},
                     {"X-Pair-Ts", ts},
                     {"X-Pair-Nonce", nonce},
                     {"X-Pair-Sig", peerlink::sign(secret, "POST", PEER_SYNC_PATH, ts, nonce, body)},
                     {"Content-Type", "application/octet-stream"}};
      req.content = body;
      req.timeout = 0;  // each phase has its own limit below
      net::CallOptions call;
      call.phase_timeout = PEER_PHASE_S;
      // Read before it is proven: no larger than what this side takes from the peer.
      call.max_body = PEER_MAX_BODY;
      const net::HttpReply reply = co_await client->request(std::move(req), std::move(call));
      if (reply.status != 200) {
        last = addr + ": refused (" + std::to_string(reply.status) + ")";
        continue;
      }
      const Json p = peerlink::unseal(reply.body, secret, peerlink::reply_aad(aad, nonce));
      const std::vector<std::string> got = merge(p);
      out = object_of("at", iso(), "ok", true, "error", "", "url", addr, "in", got.size(), "peer_role",
                      reader::member_or_null(p, "role"), "peer_active", reader::member_or_null(p, "active"));
      co_return out;
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
      last = failure_text(addr, e);
    }
  }
  out = object_of("at", iso(), "ok", false, "error", last, "url", "");
  co_return out;
}

asio::awaitable<void> PeerLink::wait_for_kick() {
  if (kicked_) co_return;
  timer_.expires_after(net::seconds_to_duration(SYNC_EVERY_S));
  boost::system::error_code ec;
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // A kick cancels the wait as well as the task's own cancellation does:
  // only the latter ends the loop.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<void> PeerLink::run() {
  auto log = log::get("executor.peerlink");
  for (;;) {
    co_await wait_for_kick();
    kicked_ = false;
    if (!on()) continue;
    try {
      co_await sync_once();
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
      LOG_WARN(log, "peer sync: {}", e.what());
    }
  }
}

void PeerLink::kick() {
  kicked_ = true;
  timer_.cancel();
}

std::optional<double> PeerLink::age(const Json& record) const {
  const std::string at = reader::text_at(record, "at");
  if (at.empty() || !has_time_zone(at)) return std::nullopt;
  try {
    return wall_() - parse_ts(at).timestamp();
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

Json PeerLink::status() {
  if (!pair.paired()) return object_of("state", "off");
  if (!on()) return object_of("state", "off", "why", "sharing broker logins is switched off");
  std::vector<double> fresh;
  const Json* ok = reader::member(out, "ok");
  const std::optional<double> a = ok && ok->is_boolean() && ok->get<bool>() ? age(out) : std::nullopt;
  const std::optional<double> b = inn.empty() ? std::nullopt : age(inn);
  for (const auto& x : {a, b})
    if (x && *x < FRESH_S) fresh.push_back(*x);
  Json last_ok = nullptr;
  if (!fresh.empty()) last_ok = *std::min_element(fresh.begin(), fresh.end());
  std::string why;
  if (fresh.empty()) {
    why = reader::text_at(out, "error");
    if (why.empty()) why = "no contact with the other executor yet";
  }
  Json addrs = Json::array();
  for (const std::string& s : peer_addrs()) addrs.push_back(s);
  return object_of("state", fresh.empty() ? "not_syncing" : "syncing", "last_ok", last_ok, "out", out, "in", inn,
                   "peer_addrs", std::move(addrs), "my_addrs", my_info()["addrs"], "why", why);
}

std::uint64_t PeerLink::status_version() {
  const std::uint64_t kv = store.version("kv");
  if (shown_kv_ == kv && !shown_on_) return shown_version_;
  shown_kv_ = kv;
  shown_on_ = on();
  return ++shown_version_;
}

}  // namespace executor
