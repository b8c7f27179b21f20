// Symbol masters: one per broker and India day, downloaded from the driver's
// addresses and cached in the data folder, with the state of their loads
// (the day of each master, load errors and retry times, loads in flight)
// and a token index per master for reverse lookups.
#pragma once
#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <string>

#include "executor/accounts/awaitable.h"
#include "executor/accounts/wall_clock.h"
#include "executor/brokers/base.h"
#include "executor/core/json.h"
#include "executor/core/models.h"

namespace executor {

using brokers::BrokerError;
using brokers::LiveBlocked;

namespace net {
class HttpClient;
class TaskGroup;
}  // namespace net
namespace test {
struct AccountsTestPeer;
}

using brokers::Master;
using brokers::MasterRow;

// A failed load is not retried in the background sooner than this; each
// download phase has this time limit.
inline constexpr double MASTER_RETRY_S = 1800.0;
inline constexpr double MASTER_TIMEOUT_S = 60.0;
// The largest symbol list taken, decoded: the biggest brokers' full lists
// are a few tens of megabytes, and a list is held whole while it is parsed.
inline constexpr std::size_t MASTER_MAX_BODY = 256u << 20;

// The token index of one loaded master: (exchange, token) to the row of
// `built_from` that has it (the later row wins), hashed by token alone so
// that one table also answers for a token on any exchange. The values are
// laid out in masters.cpp.
struct TokenIndex {
  std::shared_ptr<const Master> built_from;
  brokers::RowIndex tokens;
};

// Why a broker has no symbol list to trade on: today's download failed and
// no list, not even an earlier day's, is in memory, so every order that
// needs a symbol is refused until a later download succeeds.
struct MasterTrouble {
  std::string error;      // the failed download's sentence
  double failed_at = 0;   // seconds since the epoch
  double retry_at = 0;    // the first moment an order or a background load tries again
};

class Masters {
 public:
  // Downloads go through `http`; background loads run in `tasks`; the heavy
  // steps on the blocking pool, resumed on `ex`. Everything else runs on the
  // event loop.
  Masters(boost::asio::any_io_executor ex, net::HttpClient& http, net::TaskGroup& tasks, const WallClock& wall);
  Masters(const Masters&) = delete;
  Masters& operator=(const Masters&) = delete;

  // Today's master of the broker, from the day's file or downloaded; its row count.
  awaitable<std::size_t> load(std::string broker);
  // Starts a background load unless one runs, the last failed within
  // MASTER_RETRY_S, the broker has no addresses, or live calls are off.
  void want(const std::string& broker);
  // The instrument map of the row with `token` (text or number); an empty
  // map when there is none or today's master is not loaded (a load starts).
  Json inst_for_token(const std::string& broker, const Json& token, const std::string& exch = "");
  // The same, loading today's master first when it is not loaded.
  awaitable<Json> inst_for_token_now(std::string broker, Json token, std::string exch = "");
  // The row of today's loaded master under an instrument key; none when the
  // master is not loaded (no load starts) or lacks the key.
  std::optional<MasterRow> loaded_row(const std::string& broker, std::string_view inst_key) const;
  // The driver's row for `inst`.
  awaitable<MasterRow> symbol(const brokers::BrokerDriver& drv, Instrument inst);
  // The day's cache file of a broker.
  std::string path(const std::string& broker, const std::string& day) const;
  // The broker's trouble while it has no list to trade on; none once a list
  // is in memory or before any load failed.
  std::optional<MasterTrouble> trouble(const std::string& broker) const;
  // Moves whenever a load fails or succeeds, so that what shows `trouble`
  // is written again.
  std::uint64_t shown_version() const { return shown_; }

 private:
  friend struct test::AccountsTestPeer;

  // Loads today's master; a failure other than cancellation is recorded in
  // error_ (and, with `open_window`, its time in failed_at_) instead of
  // reaching the caller.
  awaitable<void> load_recorded(std::string broker, bool open_window);
  // The background load: the broker leaves the in-flight set in every case.
  awaitable<void> background_load(std::string broker);
  // Whether the loaded master of the broker is today's.
  bool loaded_today(const std::string& broker) const;
  double failed_at(const std::string& broker) const;
  std::shared_ptr<const Master> loaded(const std::string& broker) const;

  boost::asio::any_io_executor ex_;
  net::HttpClient& http_;
  net::TaskGroup& tasks_;
  const WallClock& wall_;
  // Broker name to its loaded master; a load puts a new object in place.
  std::map<std::string, std::shared_ptr<const Master>> masters_;
  std::map<std::string, std::string> day_;
  std::map<std::string, std::string> error_;
  std::map<std::string, double> failed_at_;
  std::map<std::string, TokenIndex> token_idx_;
  std::set<std::string> loading_;
  std::uint64_t shown_ = 0;
};

}  // namespace executor
