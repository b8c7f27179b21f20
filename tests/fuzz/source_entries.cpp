#include "tests/fuzz/entries.h"

#include <stdexcept>
#include <string>

#include "executor/core/cipher.h"
#include "executor/core/json.h"
#include "executor/core/json_reader.h"
#include "executor/core/signing.h"
#include "executor/core/util.h"
#include "executor/net/websocket.h"
#include "executor/pair/pair.h"
#include "executor/pair/peerlink.h"
#include "executor/setup/setup.h"
#include "executor/sources/tradingview.h"
#include "executor/store/sql/sql.h"
#include "tests/fuzz/scripted_server.h"
#include "tests/sources/link_env.h"
#include "tests/support/accounts_env.h"
#include "tests/support/engine_env.h"
#include "tests/support/signal_source_peer.h"
#include "tests/support/test_driver.h"

namespace executor::fuzz {
namespace {

// One data folder with a signal-service link and a TradingView source behind
// a recording engine, kept for the life of the program.
struct Sources {
  static constexpr const char* SECRET = "fuzz-secret-0123456789";
  test::LinkEnv t;
  test::SignalSourceTestPeer peer{t.link};
  TradingViewSource tv{t.engine, t.env.store, t.clock};
  Json source;

  Sources() {
    t.configure("svc.example", Json::array({{{"key", "k1"}, {"client", "U1"}, {"label", "Desk"}}}));
    source = tv.save(Json{{"id", "tv_fuzz"},
                          {"secret", SECRET},
                          {"tickers", {{"NIFTY1!", {{"inst", {{"exch", "NFO"},
                                                              {"symbol", "NIFTY"},
                                                              {"type", "FUT"},
                                                              {"expiry", "2031-03-27"},
                                                              {"lot_size", 75}}}}}}}});
    source.erase("_new_secret");
  }
  static Sources& get() {
    static Sources s;
    return s;
  }
};

// Hands one frame to the link; false when the link ends the connection on
// it: a frame it refuses, or an answer (a pong) it cannot send, as these
// links have no socket.
bool handled(Sources& s, const Json& f) {
  try {
    s.t.run(s.peer.frame(f));
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  } catch (const net::WebSocketError&) {
    return false;
  }
}

// The signal service's REST side stood in for on loopback, and a link in a
// data folder of its own that replays the operator's alerts from it.
struct Rest {
  ScriptedServer service;
  test::LinkEnv t;
  Rest() {
    t.configure(service.base(), Json::array({{{"key", "k1"}, {"client", "U1"}}}), {{"delivery", "webhook"}});
    t.set_secret("k1", "fuzz-rest-secret-0123456789");
  }
};

// An engine with a paper account and the signal service's strategy s1
// traded on it, at the engine's own fixed time (Monday 2026-03-02 10:00
// India time), so that an envelope of that time is fresh.
struct Alerts {
  test::EngineEnv env;
  Alerts() {
    env.add_paper("P1", Json{{"label", "Paper one"}});
    env.add_strategy("s1", Json{{"source", "zentrovia"}, {"settings", {{"accounts", {{{"account_ref", "P1"}}}}}}});
    env.record();
  }
  ~Alerts() {
    try {
      env.run(env.engine.placement().tasks().stop());
    } catch (const std::exception&) {
    }
  }
};

// One executor of a pair: its accounts, its pair (set up as the primary)
// and its peer link, whose clock moves a second for every request.
struct Paired {
  static constexpr const char* HOST = "https://h1.example";
  test::EngineEnv env;
  double wall = 1.8e9;
  Pair pair{env.settings, env.store, env.acc_env.vault, env.engine, env.acc_env.pair_accounts};
  PeerLink link{pair, env.acc_env.rows, env.acc_env.sessions, env.acc_env.drivers, env.store, env.settings, {},
                env.acc_env.io.get_executor(), [this] { return wall; }};
  PairCode code;
  int requests = 0;
  Paired() {
    code = parse_code(pair.setup("primary", "").at("code").get<std::string>());
    auto& hosted = test::install_test_driver("fuzzhost", "Fuzz host", "https://127.0.0.1:1");
    hosted.cred_fields = {{"api_key", "API key"}, {"host", "Server address", false, false, "", true}};
    test::install_test_driver("testbroker", "Test broker", "https://127.0.0.1:1");
  }
  // The accounts as every request finds them: what one merged does not meet
  // the next.
  void seed() {
    env.store.sql().x("DELETE FROM accounts", {});
    env.acc_env.add("L1", "testbroker", {{"api_key", "mine"}, {"_at", "2026-03-02T10:05:00.000+05:30"}},
                    {{"token", "t"}, {"_at", "2026-03-02T10:00:00.000+05:30"}}, {{"client_code", "C1"}});
    env.acc_env.add("H1", "fuzzhost", {{"api_key", "k"}, {"host", HOST}}, Json::object());
  }
};

}  // namespace

void tradingview(std::string_view data) {
  Sources& s = Sources::get();
  (void)s.t.run(s.tv.handle("tv_fuzz", std::string(data), "127.0.0.1", std::nullopt));
  // The conversion itself, past the secret a mutated body seldom keeps.
  const Json p = loads_or_discarded(data);
  if (!p.is_object()) return;
  try {
    (void)s.tv.convert(s.source, p, s.t.clock.local_now());
  } catch (const ConversionError&) {
  }
}

void signal_frames(std::string_view data) {
  // The link reads each message so; a text it refuses ends the connection.
  const Json f = loads_or_discarded(data);
  if (!f.is_discarded()) (void)handled(Sources::get(), f);
}

void signal_sequence(std::string_view data) {
  Sources& s = Sources::get();
  // One frame a line, handled in order by the same link, as one connection
  // reads them: what a frame leaves behind (a welcome, a sequence number, a
  // pairing step) meets the frames after it. The link ends the connection
  // at a text it cannot read or a frame it refuses, and so does this.
  while (!data.empty()) {
    const std::size_t cut = data.find('\n');
    const Json f = loads_or_discarded(data.substr(0, cut));
    data = cut == std::string_view::npos ? std::string_view() : data.substr(cut + 1);
    if (f.is_discarded() || !handled(s, f)) return;
  }
}

void setup(std::string_view data) {
  Sources& s = Sources::get();
  if (nests_deeper_than(data, SETUP_MAX_DEPTH + 1)) return;
  Json body = loads_or_discarded(data);
  if (body.is_discarded()) return;
  try {
    // The passphrase is left out: the box's key takes seconds to derive.
    (void)prepare_import(s.t.env.store, std::move(body), "");
  } catch (const BackupError&) {
  }
}

void setup_import(std::string_view data) {
  // A data folder of its own: an import rewrites the settings the signal
  // link of the other entries reads.
  static test::AccountsEnv env;
  if (nests_deeper_than(data, SETUP_MAX_DEPTH + 1)) return;
  Json body = loads_or_discarded(data);
  if (body.is_discarded()) return;
  try {
    // The file as it is once its box is opened: "secrets" holds the opened
    // document ({"accounts", "kv"}) that the import writes from.
    const PreparedImport prepared = prepare_import(env.store, std::move(body), "opened");
    const Json secrets = prepared.box.is_null() ? Json::object() : prepared.box;
    (void)apply_import(env.store, env.rows, env.vault, prepared, secrets, "fuzz");
  } catch (const BackupError&) {
  }
}

// The signal service's replies to a replay (ScriptedServer): pages of
// missed alerts, then the answer to the kept acknowledgements' post. A
// reply it cannot use ends the replay in its own words (a runtime_error, or
// a JsonError for a page that is no JSON text), as its loop keeps them.
void signal_rest(std::string_view data) {
  static Rest r;
  r.service.play(data);
  (void)r.t.link.take_pending_acks();  // each input's replay posts its own
  try {
    (void)r.t.run(r.t.link.resync());
  } catch (const std::runtime_error&) {
  } catch (const JsonError&) {
  }
}

// An alert's envelope as the engine receives it from a source, past its
// signature: a JSON text of the envelope, or [seq, envelope]. A map is
// signed with the key the engine trusts; anything else goes as it came.
// Whatever it holds, the engine decides it with an acknowledgement it can
// send (its texts UTF-8), and the orders it placed run to their end.
void alert_envelope(std::string_view data) {
  static Alerts a;
  Json given = loads_or_discarded(data);
  if (given.is_discarded()) return;
  Json seq = nullptr;
  if (given.is_array() && given.size() == 2) {
    seq = given[0];
    given = Json(given[1]);
  }
  const bool sign = given.is_object();
  const Json ack = a.env.run(a.env.engine.on_message(sign ? a.env.sign(given) : given, seq, "zentrovia", false, false));
  (void)dumps(ack);
  a.env.run(a.env.engine.placement().tasks().join());
}

// A paired executor's sync payload past the checks no outsider passes: the
// input is the plaintext, sealed with the pair's secret and signed as the
// other executor sends it. The merge takes what the account form takes and
// never changes a typed address; the reply seals this executor's payload.
void peer_payload(std::string_view data) {
  static Paired p;
  p.seed();
  p.wall += 1;
  const std::string nonce = "n" + std::to_string(++p.requests);
  const std::string iv = random_bytes(12);
  const GcmSealed sealed = aes256_gcm_seal(peerlink::keys(p.code.secret).enc, iv, data, p.link._aad());
  const std::string body = b64_std(iv + sealed.ciphertext + sealed.tag);
  const std::string ts = std::to_string(static_cast<std::int64_t>(p.wall));
  const std::map<std::string, std::string, std::less<>> headers = {
      {"x-pair-id", p.code.id_hex},
      {"x-pair-ts", ts},
      {"x-pair-nonce", nonce},
      {"x-pair-sig", peerlink::sign(p.code.secret, "POST", PEER_SYNC_PATH, ts, nonce, body)}};
  try {
    const std::string reply = p.link.answer(headers, body);
    (void)peerlink::unseal(reply, p.code.secret, peerlink::reply_aad(p.link._aad(), nonce));
  } catch (const PeerSealError&) {
    return;  // a plaintext that is no JSON text
  }
  const std::optional<Json> h1 = p.env.acc_env.stored("H1");
  if (!h1 || reader::text_at(p.env.acc_env.drivers.creds_of(*h1), "host") != Paired::HOST)
    throw std::logic_error("the peer changed a typed address");
}

}  // namespace executor::fuzz
