#include "tests/fuzz/entries.h"

#include <stdexcept>
#include <string>

#include "executor/core/json.h"
#include "executor/net/websocket.h"
#include "executor/setup/setup.h"
#include "executor/sources/tradingview.h"
#include "tests/sources/link_env.h"
#include "tests/support/accounts_env.h"
#include "tests/support/signal_source_peer.h"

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

}  // namespace executor::fuzz
