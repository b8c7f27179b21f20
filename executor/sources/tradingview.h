// TradingView webhooks as a signal source: the configured sources (kv
// "tv_sources", secrets kept only as SHA-256 hashes), the conversion of one
// alert message into an alert envelope whose target is the strategy's
// position, and the handling of one webhook call (checks in a fixed order,
// the engine's decision, one traffic row).
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include "executor/core/json.h"
#include "executor/core/util.h"
#include "executor/sources/sources.h"
#include "executor/store/journal_cap.h"

namespace executor {

class Store;

// The longest webhook body read, in bytes.
inline constexpr std::size_t TV_MAX_BODY = 16384;
// Where the failed webhook calls' rows are capped and summed up.
inline const JournalCap::Route TV_HOOK_ROUTE{"/hook/tv", "webhook", "tradingview"};
// The shortest secret a user may choose: the secret is all that guards a
// public address that places orders.
inline constexpr std::size_t TV_SECRET_MIN = 16;
inline constexpr const char* TV_SHORT_SECRET =
    "Use a secret of 16 or more characters, or leave it empty to get a new one";
// How deep maps and lists may nest in a webhook message.
inline constexpr int TV_MAX_DEPTH = 32;
// Seconds a webhook's answer waits for the alert's orders to go out.
inline constexpr double TV_PLACED_WAIT_S = 2.0;
// Seconds an entry alert stays valid.
inline constexpr int TV_ENTRY_TTL_S = 45;
// The most lots one TradingView contract may stand for (0, like none, is 1).
inline constexpr std::int64_t TV_MAX_LOTS_PER_CONTRACT = 10000;

// The alert message a user pastes into TradingView; TradingView fills the
// placeholders in double curly braces.
const Json& TV_TEMPLATE();

// An exit's expiry: its contract's `close` on now's day in India; after the
// close, TV_ENTRY_TTL_S from now, as an entry's. Each account's window then
// takes the exit or refuses it.
std::string _exit_expiry(const DateTime& now, TimeOfDay close);

// An alert envelope made inside the executor, issued at `now`: no user, no
// signature, an entry valid for TV_ENTRY_TTL_S and an exit until
// _exit_expiry with the contract's `close`.
Json local_envelope(const std::string& kind, const std::string& id, Json strategy, const DateTime& now, Json holding,
                    Json legs, Json target, TimeOfDay close);

// A message that can't become an alert; the text is the answer's "error".
class ConversionError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class TradingViewSource {
 public:
  static constexpr const char* name = "tradingview";

  // `clock` gives the machine time for the webhook's conversions and the
  // minute in their alert ids. `cap`, when given, bounds the rows of failed
  // webhook calls per caller.
  TradingViewSource(SourceEngine& engine, Store& store, Clock& clock, JournalCap* cap = nullptr);

  // The stored list of source maps; empty when none.
  Json sources() const;
  // Saves a source from the client's map and returns it, with "_new_secret"
  // when this call made the secret. InvalidValueError (nothing stored) for a
  // chosen secret shorter than TV_SECRET_MIN characters, or a ticker whose
  // lots_per_contract is no whole number up to TV_MAX_LOTS_PER_CONTRACT.
  Json save(const Json& src);
  // Drops the source of that id, if any.
  void remove(const std::string& sid);

  // The alert envelope of message `p` for source `src`; ConversionError
  // with the answer's sentence when it can't be made.
  Json convert(const Json& src, const Json& p, const DateTime& now) const;

  // One webhook call: {"ok": true, "id", "result", "reason"} (the alert's
  // id) or {"ok": false, "error"}; one traffic row, unless the call failed
  // past its caller's cap. `raw` is the whole body, or empty with
  // `over_limit` its size when the server stopped reading it.
  // DecidedAlertError when the disk fails once the alert is decided.
  boost::asio::awaitable<Json> handle(std::string source_id, std::string raw, std::string client_ip,
                                      std::optional<std::size_t> over_limit = std::nullopt);

 // One call's answer, and what its traffic row tells beside it: the
  // decided alert's strategy, kind and id (empty when none was decided).
  struct Handled {
    Json out;
    std::string strategy{}, kind{}, alert_id{};
    std::string decision{};  // the decision's own result word
    bool durable = false;    // every commit was durable when the answer was read
  };

 private:
  boost::asio::awaitable<Handled> _handle(const std::string& source_id, const std::string& raw,
                                       const std::string& client_ip, std::size_t size, JournalCap::Gate& journal);
  Json enabled_source(const std::string& source_id) const;
  std::string alert_id(const std::string& source_id, const Json& p) const;

  SourceEngine& engine_;
  Store& store_;
  Clock& clock_;
  JournalCap* cap_;
};

}  // namespace executor
