// What the signal sources need of the engine: the entry call that decides an
// alert, the acknowledgement sink it calls back, notices and the few strategy
// and market calls that the service's frames drive. The engine implements
// this; tests put a recording engine behind it.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "executor/core/json.h"
#include "executor/engine/calendar/calendar.h"

namespace executor {


// One user notice (level "info", "warn", "error" or "urgent").
struct Notice {
  std::string level;
  std::string text;
  Json detail = nullptr;
  std::string problem{};
  std::string strategy{};
  std::string account{};
};

class SourceEngine {
 public:
  // Receives each acknowledgement of an alert of one source; the engine
  // waits for it before its decision returns.
  using AckSink = std::function<boost::asio::awaitable<void>(Json ack)>;

  // Called with (event, data) for the engine's events; for "notice" the data
  // is {"level", "text", "problem", "strategy", "account"}. May be called off
  // the event loop.
  using Listener = std::function<void(const std::string& event, const Json& data)>;

  virtual ~SourceEngine() = default;

  // Registers (or, with an empty sink, removes) the sink of a source name.
  virtual void set_ack_sink(const std::string& source, AckSink sink) = 0;
  // Adds (or, with an empty listener, removes) the event listener of a name.
  virtual void set_listener(const std::string& name, Listener listener) = 0;
  virtual void notify(const Notice& notice) = 0;
  // The caller's own rows about an alert, written from its answer.
  using WithAnswer = std::function<void(const Json& ack)>;
  // Decides one alert envelope and returns its acknowledgement map; the
  // source's sink has been called with it before this returns.
  // `with_answer` is called once with the answer, inside the decision's
  // transaction when the alert has one, else in a transaction of its own.
  virtual boost::asio::awaitable<Json> on_message(Json envelope, Json seq, std::string source, bool replay = false,
                                                  bool trusted = false, WithAnswer with_answer = {}) = 0;
  // The acknowledgement of a decision as its orders stand once they have
  // gone out or been refused, waiting at most `limit_s`: a refused placement
  // shows as "rejected" with its words in "text", an alert none of whose
  // orders has left yet as "sending". Other acknowledgements come back as
  // they are.
  virtual boost::asio::awaitable<Json> placed_answer(Json ack, double limit_s) = 0;
  // The strategy row, created (source, client, remote id) when new; a changed
  // non-empty name replaces the stored one.
  virtual Json strategy(const std::string& sid, const std::string& name, const std::string& source,
                        const std::string& client, const std::string& remote_id) = 0;
  // Local strategy id -> time of deletion.
  virtual Json deleted_systems() = 0;
  virtual void set_market(const Json& market) = 0;
  // When trading in the contract of instrument map `inst` (null: none given)
  // ends on `day`, by the market timings the engine holds.
  virtual TimeOfDay contract_close(const Json& inst, std::chrono::year_month_day day) = 0;
  virtual void rename_strategies(const Json& renamed) = 0;
};

}  // namespace executor
