#include "tests/fuzz/entries.h"

#include <stdexcept>
#include <string>

#include "executor/core/json.h"
#include "executor/setup/setup.h"
#include "executor/sources/tradingview.h"
#include "tests/sources/link_env.h"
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
  Sources& s = Sources::get();
  // The link reads each message so; a text it refuses ends the connection.
  const Json f = loads_or_discarded(data);
  if (f.is_discarded()) return;
  try {
    s.t.run(s.peer.frame(f));
  } catch (const std::invalid_argument&) {
    // The link's refusal of a frame, which ends the connection in its words.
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

}  // namespace executor::fuzz
