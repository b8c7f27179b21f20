// One order-update stream per account: connection attempts with back-off,
// refusals that park the account or end its login, and messages that only
// ever nudge a book read.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <variant>

#include "executor/accounts/account_rows.h"
#include "executor/accounts/account_sessions.h"
#include "executor/accounts/accounts.h"
#include "executor/accounts/driver_accounts.h"
#include "executor/accounts/gateway.h"
#include "executor/brokers/base.h"
#include "executor/brokers/kit/request.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/net/websocket.h"
#include "executor/store/store.h"
#include "executor/sync/callbacks.h"
#include "executor/sync/sync.h"

namespace executor {

namespace {

constexpr double WS_OPEN_TIMEOUT_S = 15;
constexpr std::size_t BROKER_WORDS_CHARS = 120;
constexpr std::size_t REFUSAL_BODY_BYTES = 300;

// An error of one attempt, in the words the user and the journal get.
struct Failure {
  std::string text;
  std::optional<std::string> body;  // set when the broker answered the upgrade
  bool stale = false;
};

// Rethrows the stored exception so that its type picks the wording. Only a refused upgrade fills
// `body`, and _stream relies on that to tell a barred websocket from other errors. An empty
// message becomes "error", so the reason is never blank.
Failure failure_of(const std::exception_ptr& err) {
  try {
    std::rethrow_exception(err);
  } catch (const net::WebSocketRefused& e) {
    return {"server rejected WebSocket connection: HTTP " + std::to_string(e.status()), e.body(), false};
  } catch (const sync::Stale& e) {
    return {e.what(), std::nullopt, true};
  } catch (const std::exception& e) {
    const std::string what = e.what();
    return {what.empty() ? "error" : what, std::nullopt, false};
  }
}

// The broker's own sentence from a refused upgrade's body.
std::string broker_words(const std::string& body, const std::vector<std::string>& secrets) {
  // The byte cut may split a multi-byte character, so the text is repaired before it is masked and
  // parsed.
  std::string text = body.substr(0, REFUSAL_BODY_BYTES);
  replace_invalid_utf8(text);
  text = sync::_mask(text, secrets);
  try {
    const Json j = loads(text);
    // A missing or blank "message" leaves the whole masked text as the answer.
    if (const Json* m = reader::member(j, "message"); m && !reader::blank(m)) text = reader::text(*m);
  } catch (const std::exception&) {
    // not JSON: the text as it is
  }
  return cut_utf8(text, BROKER_WORDS_CHARS);
}

net::WebSocketOptions ws_options(const StreamSpec& spec, const std::string& ca_file) {
  net::WebSocketOptions o;
  bool agent_seen = false;
  for (const auto& [name, value] : spec.headers) {
    // The user agent has its own option, so no such header is passed on in the list. The first one
    // decides, even when it is empty; later ones are dropped.
    if (to_lower(name) == "user-agent") {
      if (!agent_seen && !value.empty()) o.user_agent = value;
      agent_seen = true;
      continue;
    }
    o.headers.emplace_back(name, value);
  }
  o.open_timeout = WS_OPEN_TIMEOUT_S;
  o.max_message = net::WS_MAX_MESSAGE;
  o.tls.ca_file = ca_file;
  return o;
}

brokers::StreamMessage message_of(bool binary, const std::string& raw) {
  if (!binary) return raw;
  return std::vector<std::uint8_t>(raw.begin(), raw.end());
}

// The kinds of stream this build cannot open yet.
std::string closed_text(const std::optional<int>& code) {
  // A normal close (1000) and a close without a code read the same; 1011 gives "closed by the
  // broker (1011)".
  if (!code || *code == 1000) return "closed by the broker";
  return "closed by the broker (" + std::to_string(*code) + ")";
}

}  // namespace

// What _stream still needs once an attempt has thrown: the texts to mask, the start of the
// stability clock and the driver. attempt() fills it step by step, so after an early failure `d`
// can be null and `secrets` empty.
struct BookSync::Attempt {
  std::vector<std::string> secrets;
  double opened = 0;
  const brokers::BrokerDriver* d = nullptr;
};

boost::asio::awaitable<void> BookSync::_stream(std::string ref) {
  std::size_t tries = 0;
  for (;;) {
    Attempt a;
    a.opened = mono();
    std::exception_ptr err;
    try {
      if (co_await attempt(ref, a)) co_return;
      continue;
    } catch (const std::exception& e) {
      // A cancelled task must end here; treated as a failure, it would back off and connect again.
      if (net::is_cancellation(e)) throw;
      // The exception is kept for later because a catch block cannot co_await, and handling it
      // needs a REST read and a sleep.
      err = std::current_exception();
    }
    Failure f = failure_of(err);
    // When the heartbeat closed the socket, the receive loop saw only a closed connection. The
    // reason the heartbeat left replaces that error, and is erased so that it cannot explain a
    // later failure.
    if (auto why = _stale_why.find(ref); why != _stale_why.end()) {
      f = {why->second, std::nullopt, true};
      _stale_why.erase(why);
    }
    // Masking comes before the cut; a secret cut in half would no longer match and its first part
    // would show.
    f.text = sync::_cut_error(sync::_mask(f.text, a.secrets));
    const std::string words = f.body && !f.body->empty() ? broker_words(*f.body, a.secrets) : "";
    // The broker's words count too: an HTTP 400 whose message is "Invalid token" is a login
    // refusal, though its status alone is not.
    if (sync::_is_auth(f.text) || sync::_is_auth(words)) {
      Json detail = {{"error", f.text}};
      if (!words.empty()) detail["broker"] = words;
      // A refused upgrade may concern the websocket alone, so a REST read decides. If it works,
      // the session stays and the account is polled; if not, or if the error was no refused
      // upgrade, the login is ended.
      if (f.body && co_await _rest_works(ref)) {
        if (a.d && a.d->postback) PostbackMarks(store_).set_no_stream(ref, iso());
        std::string reason = "the broker didn't allow its websocket for this login";
        if (!words.empty()) reason += " (" + std::string(trim_end_view(words, ".")) + ")";
        if (a.d && !a.d->stream_refused_hint.empty()) reason += ". " + a.d->stream_refused_hint;
        _park(ref, "unavailable", reason + "; polling instead", detail);
      } else {
        const auto row = accounts_.rows.get(ref);
        const std::string session = row ? row->session.value_or("") : "";
        if (!session.empty()) accounts_.sessions.mark_session_ended(ref, session);
        _park(ref, "refused", "the broker refused this login; log in again", detail);
      }
      co_return;
    }
    // A connection that held for 60 s starts the back-off over. Otherwise successive failures wait
    // 1, 2, 5, 5, 10, 10, 30 and 60 s, and the index then stays on the last entry.
    if (mono() - a.opened >= sync::STABLE_S) tries = 0;
    const double wait = sync::BACKOFF_S[std::min(tries, sync::BACKOFF_S.size() - 1)];
    ++tries;
    Json fields = {{"reason", f.text + "; retrying in " + std::to_string(static_cast<int>(wait)) + " s"}};
    if (f.stale) {
      const auto st = streams_.find(ref);
      fields["stale"] = (st == streams_.end() ? 0 : reader::to_int(reader::member(st->second, "stale"))) + 1;
    }
    _set(ref, "down", fields);
    _log(ref, f.stale ? "stale" : "down", Json{{"error", f.text}});
    co_await sleep_(wait);
  }
}

// One connection: true when the task is to end (parked or refused).
boost::asio::awaitable<bool> BookSync::attempt(const std::string& ref, Attempt& a) {
  const brokers::BrokerDriver& d = accounts_.drivers.driver(ref);
  a.d = &d;
  const brokers::Account acct = accounts_.drivers.account(ref);
  _set(ref, "connecting", {{"reason", ""}});
  // The details are fetched anew for each attempt, so a reconnect does not reuse the previous
  // address or secrets.
  std::optional<StreamSpec> described = co_await d.fetch_stream_spec(acct, accounts_.gateway.read_send(ref));
  if (!described) {
    _park(ref, "unavailable", "this login has no websocket details; polling instead");
    co_return true;
  }
  // Shared with the heartbeat, which reads the timing the handshake learns.
  const auto spec = std::make_shared<StreamSpec>(std::move(*described));
  // Copied before anything connects, so that _stream can mask the error of every later step.
  a.secrets = spec->secrets;
  if (spec->protocol == "mqtt") {
    auto session = _mqtt_stream(ref, d, *spec);
    co_return co_await std::move(session);
  }
  const bool nats = spec->protocol == "nats";
  const int eio = sync::_eio(spec->protocol);

  std::shared_ptr<net::WebSocket> ws;
  try {
    ws = co_await net::WebSocket::open(brokers::kit::apply_host_override(spec->url),
                                       ws_options(*spec, accounts_.client.extra_ca_file()));
  } catch (const net::TimeoutError&) {
    throw net::ConnectionError("timed out during opening handshake");
  }
  // The stability clock restarts after the handshake, so time spent opening does not count towards
  // STABLE_S. `_rx` starts here too; a value left from the previous connection would look like
  // silence.
  a.opened = mono();
  _rx[ref] = a.opened;
  if (nats) co_await _nats_open(*ws, *spec);
  for (const auto& frame : spec->on_open) co_await ws->send_text(frame);
  // Reached only after every opening frame was sent, so a failed send is not shown as connected,
  // and the book read it nudges comes after those frames.
  _connected(ref);
  // The heartbeat shares the connection, so it can never outlive it.
  struct Beat {
    net::Task task;
    // Runs on every way out of attempt(), exceptions included.
    ~Beat() { task.cancel(); }
  } beat{tasks_.spawn(_beat(ref, ws, spec, eio))};
  auto receiving = receive(ref, d, ws, spec, eio);
  co_return co_await std::move(receiving);
}

boost::asio::awaitable<bool> BookSync::receive(const std::string& ref, const brokers::BrokerDriver& d,
                                               std::shared_ptr<net::WebSocket> ws, std::shared_ptr<StreamSpec> spec,
                                               int eio) {
  const bool nats = spec->protocol == "nats";
  const SendText send = [ws](std::string text) { return ws->send_text(std::move(text)); };
  for (;;) {
    net::WsMessage m;
    try {
      m = co_await ws->receive();
    } catch (const net::WebSocketClosed& e) {
      // Turned into a connection error so that _stream retries it with back-off.
      throw net::ConnectionError(closed_text(e.code()));
    }
    // Any frame proves the connection alive, whatever its kind; _beat and silence() read this
    // time. `shown_` moves only if there was a doubt to clear.
    _rx[ref] = mono();
    if (_doubt.erase(ref)) ++shown_;
    std::string kind;
    if (nats) {
      auto decoding = _nats_kind(ref, d, *ws, std::move(m.data));
      kind = co_await std::move(decoding);
    } else {
      kind = co_await _message(ref, d, send, *spec, eio, message_of(m.binary, m.data));
    }
    if (kind == "auth_failed") {
      _refused(ref);
      co_return true;
    }
  }
}

// Engine.IO connections are judged by silence alone. Others get a websocket ping each period,
// after the stream's own ping text if it has one, and are closed after STALE_MISSES misses in a
// row.
boost::asio::awaitable<void> BookSync::_beat(std::string ref, std::shared_ptr<net::WebSocket> ws,
                                            std::shared_ptr<StreamSpec> spec, int eio) {
  int misses = 0;
  for (;;) {
    // Read afresh: the Engine.IO handshake may have changed the period.
    const double every = std::max(sync::MIN_BEAT_S, spec->ping_every);
    co_await sleep_(every);
    if (eio) {
      // In Engine.IO 3 the client sends the pings; in version 4 the server does, so there is only
      // silence to check.
      if (eio == 3) co_await ws->send_text("2");
      if (auto why = silence(ref, *spec, eio, every)) {
        // The reason is stored before closing, because the close wakes the receive loop and
        // _stream then looks for it.
        _stale_why[ref] = *why;
        co_await _close_stale(ws);
        co_return;
      }
      continue;
    }
    if (spec->ping_text) co_await ws->send_text(*spec->ping_text);
    // Noted before the ping, so that a frame arriving during the wait for the pong shows as a
    // later time.
    const double heard = _rx[ref];
    try {
      co_await ws->ping(sync::PONG_TIMEOUT_S);
      _rx[ref] = mono();
      if (_doubt.erase(ref)) ++shown_;
      misses = 0;
      continue;
    } catch (const net::TimeoutError&) {
      // a missed pong; counted below
    }
    misses = _rx[ref] > heard ? 0 : misses + 1;  // frames still arriving are no miss
    if (misses == 0) continue;
    // The first miss already marks the connection as doubtful; the second in a row closes it.
    if (_doubt.insert(ref).second) ++shown_;
    if (misses >= sync::STALE_MISSES) {
      _stale_why[ref] = "the broker stopped answering pings (" + std::to_string(misses) + " missed)";
      co_await _close_stale(ws);
      co_return;
    }
  }
}

std::optional<std::string> BookSync::silence(const std::string& ref, const StreamSpec& spec, int eio,
                                             double every) {
  // With a period of 25 s and a ping timeout of 20 s, version 3 may be silent for 25 + 20 = 45 s
  // and version 4, given one more period, for 70 s.
  const double limit =
      every + std::max(sync::PONG_TIMEOUT_S, spec.ping_timeout.value_or(0)) + (eio == 4 ? every : 0);
  const double quiet = mono() - _rx[ref];
  if (!(quiet > limit)) return std::nullopt;
  return "no heartbeat from the broker for " + std::to_string(std::llround(quiet)) + " s";
}

boost::asio::awaitable<void> BookSync::_close_stale(std::shared_ptr<net::WebSocket> ws) {
  try {
    // A peer that stopped answering may not finish the closing handshake, so it gets 2 s before
    // the connection is aborted.
    co_await net::with_timeout(ws->close(4000, "stale"), 2.0);
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    ws->abort();
  }
}

boost::asio::awaitable<bool> BookSync::_rest_works(std::string ref) {
  try {
    // `true` forces a read even without working orders. The returned book is not used, since none
    // can also mean there was nothing to read; the engine's record gives the verdict, and so
    // errors other than cancellation are dropped.
    co_await engine_.poll_account(ref, true);
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
  }
  _check_login(ref);
  const Json r = engine_.book_reads(ref);
  const Json* ok = reader::member(r, "ok");
  // A missing record or an "ok" that is not a boolean counts as not working.
  co_return ok && ok->is_boolean() && ok->get<bool>();
}

}  // namespace executor
