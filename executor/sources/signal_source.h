// The executor's client of the Zentrovia signal service: one websocket over
// which the service delivers the alerts of every configured service user and
// the executor says hello, proves its keys and sends acknowledgements. Also
// the service webhook's hand-over, the alert journal and the link status.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <boost/asio/any_io_executor.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <set>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include "executor/core/json.h"
#include "executor/sources/sources.h"

namespace executor {

class Store;
class Settings;
class Vault;
class Clock;
class KeyRing;
class AccountRoles;
class AccountRows;
class PairPort;
class PeerLinkPort;
namespace test {
struct SignalSourceTestPeer;
}
namespace net {
class WebSocket;
class TaskGroup;
class AsyncMutex;
}  // namespace net

inline constexpr int UPDATE_REQUIRED_CLOSE = 4026;
inline constexpr double UPDATE_REQUIRED_RETRY_S = 600;
// The close code by which the service drops this copy for another one.
inline constexpr int REPLACED_CLOSE = 4009;
inline constexpr std::size_t LINK_MAX_MESSAGE = 1048576;
inline constexpr double LINK_OPEN_TIMEOUT_S = 10;
inline constexpr double LINK_IDLE_WAIT_S = 2;
inline constexpr double LINK_BACKOFF_MAX_S = 30;
// A connection that lived this long after its hello resets the back-off.
inline constexpr double LINK_STABLE_S = 30;
inline constexpr std::size_t ACK_CLIENT_MAX = 5000;
inline constexpr double CLOCK_WARN_S = 5;
inline constexpr int REPLAY_PAGE = 500;
inline constexpr double REST_TIMEOUT_S = 10;
inline constexpr double RESYNC_EVERY_S = 60;
inline constexpr std::size_t PROBLEMS_KEPT = 50;
inline constexpr std::size_t PROBLEM_TEXT_MAX = 200;

// The build map {"version", "kind", "os", "arch"}.
Json build_info();
// "User-Agent", "X-Executor-Version", "X-Executor-Kind", in that order.
std::vector<std::pair<std::string, std::string>> client_headers();

// Time as the link sees it; tests replace both so nothing waits.
struct LinkTiming {
  // Waits this many seconds (cancellable).
  std::function<boost::asio::awaitable<void>(double)> sleep;
  // Monotonic seconds.
  std::function<double()> monotonic;
};
LinkTiming real_timing();

struct LinkOptions {
  // Also trusted for the service's certificate (tests, private deployments).
  std::string ca_file{};
  LinkTiming timing = real_timing();
};

// The accounts' owners the signal source calls: the rows its hello lists
// and the roles the service gives them.
struct SourceAccounts {
  AccountRows& rows;
  AccountRoles& roles;
};

class SignalSource {
 public:
  static constexpr const char* name = "zentrovia";

  SignalSource(SourceEngine& engine, const SourceAccounts& accounts, Store& store, Settings& settings, Vault& vault, Clock& clock, KeyRing& keyring,
               LinkOptions options = {});
  ~SignalSource();
  SignalSource(const SignalSource&) = delete;
  SignalSource& operator=(const SignalSource&) = delete;

  // Collaborators set by the composition root before `run` starts.
  // The machine identity the hello announces.
  void set_machine(std::function<Json()> machine);
  // Told the version the service demands or recommends.
  void set_on_update_required(std::function<void(const std::string&)> hook);
  void set_on_update_recommended(std::function<void(const std::string&)> hook);
  // The executor pair and its peer link; null for a single executor.
  void set_pair(PairPort* pair, PeerLinkPort* peerlink);
  // Started, each as a task of its own, every time the link goes live.
  void add_on_live(std::function<boost::asio::awaitable<void>()> callback);

  // The settings entry sources.zentrovia, read afresh.
  Json cfg() const;
  // (websocket URL, REST base) from a settings entry.
  static std::pair<std::string, std::string> endpoints(const Json& c);
  std::string install_id();
  // The configured keys that have both "key" and "client".
  Json keys() const;
  // The configured entry that speaks for the executor, or null.
  Json operator_key() const;
  // The stored secret of a key (the operator's for ""), or "".
  std::string secret(const std::string& key_id = "") const;
  Json identity() const;
  Json status() const;
  // Moves whenever status() may read otherwise than at the last call: the
  // link's own state, the settings and stored secrets (key-value table), the
  // journal's sequence numbers, the signing keys and the clock's offset.
  // Asking compares what status() reads with a kept copy; nothing is built.
  std::uint64_t status_version() const;

  // The connection loop; ends only when its task is cancelled.
  boost::asio::awaitable<void> run();
  // Cancels the link's own tasks (problem sends, takeovers, releases, live
  // callbacks) and waits for them: the owner calls it before the link goes.
  boost::asio::awaitable<void> stop_tasks();
  // Closes the open socket, so the loop connects again with fresh settings.
  void reconnect();
  // Lets a replaced link connect again (the user saved the settings).
  void clear_replaced() { replaced_ = false; }

  // The engine's sink for this source's acknowledgements.
  boost::asio::awaitable<void> send_ack(Json ack);
  std::string client_of(const std::string& alert_id);
  // One alert posted to the service webhook; the engine's acknowledgement.
  boost::asio::awaitable<Json> webhook(Json payload, std::string ip = "");

  // One signed REST call to the service; the decoded reply. Raises on every
  // failure (426 records the update demand first).
  boost::asio::awaitable<Json> rest(std::string method, std::string path_q, Json body = nullptr);
  // One replay of the operator's missed alerts, then the post of the kept
  // acknowledgements; the number of alerts handed to the engine.
  boost::asio::awaitable<std::int64_t> resync();
  // The periodic replay while alerts come by webhook; ends when cancelled.
  boost::asio::awaitable<void> resync_loop();

  // Sends one report frame: "websocket", "rest", or "" when not sent.
  boost::asio::awaitable<std::string> send_report(Json frame);
  std::vector<Json> pending_problems() const;

  // Read-only views for the other components and the tests.
  const std::string& state() const { return state_; }
  const std::string& last_error() const { return last_error_; }
  bool replaced() const { return replaced_; }
  bool connected() const { return ws_ != nullptr; }
  const Json& update_required() const { return update_required_; }
  const Json& key_state() const { return key_state_; }
  const Json& accepted() const { return accepted_; }
  const std::set<std::string>& replaying() const { return replaying_; }
  const std::vector<Json>& pending_acks() const { return pending_acks_; }
  const std::optional<std::set<std::string>>& gw_caps() const { return gw_caps_; }
  // Hands the kept acknowledgements over (the REST replay posts them).
  std::vector<Json> take_pending_acks() { return std::exchange(pending_acks_, {}); }
  std::size_t ack_clients() const { return ack_client_.size(); }
  const std::optional<std::string>& last_frame_at() const { return last_frame_at_; }

 private:
  friend struct test::SignalSourceTestPeer;

  // Whether the version text is newer than this build; false when unreadable.
  static bool _newer(const std::string& v);

  // The engine's event listener: notices with a problem code become
  // problem reports. Safe to call from any thread.
  void _on_notice(const std::string& kind, const Json& d);
  Json ident(const std::string& sid);
  void _keep_problem(Json frame);
  boost::asio::awaitable<void> send_problem(Json frame);
  boost::asio::awaitable<void> flush_problems();

  // Beside each connection of a paired executor; ends when cancelled.
  boost::asio::awaitable<void> _pair_loop(std::shared_ptr<net::WebSocket> ws);
  // One of the five pair frames; takeover and release run as tasks.
  boost::asio::awaitable<void> _pair_frame(std::string t, Json f);
  boost::asio::awaitable<void> _takeover(std::string reason);
  boost::asio::awaitable<void> _release();

  // One parsed inbound frame, handled to its end.
  boost::asio::awaitable<void> _frame(Json f);
  Json _hello(const Json& c);
  void _update_required(const Json& f);
  void _update_recommended(const std::string& version, const std::string& text);
  void _roles(const Json& f);
  void _systems(const std::string& client, const Json& strategies);
  void _set_labels(const Json& labels);
  void _log_alert(const std::string& channel, const Json& msg, const Json& seq, const Json& ack, bool replay = false,
                  const std::string& ip = "");

  // One connection from its attempt to its end, closes and failures
  // recorded; only cancellation passes on.
  boost::asio::awaitable<void> connection(const Json& c, const std::string& ws_url, double& opened);
  boost::asio::awaitable<void> connect_once(const Json& c, const std::string& ws_url, double& opened);
  boost::asio::awaitable<void> read_frames(std::shared_ptr<net::WebSocket> ws);
  void on_close(std::optional<int> code, const std::string& reason);
  void on_error(const std::exception& e);
  // Clears what belongs to one connection, with no suspension in between.
  void end_connection();
  std::string idle_state(const Json& c, const std::string& ws_url) const;
  boost::asio::awaitable<void> send_frame(const Json& frame);
  boost::asio::awaitable<void> send_on(std::shared_ptr<net::WebSocket> ws, Json frame);
  // Takeovers and releases take turns: never two on the pair at once.
  boost::asio::awaitable<net::AsyncMutex*> pair_mutex();
  boost::asio::awaitable<void> _go_live();
  // Takes the kept acknowledgements and posts them; put back in front when
  // the post fails (the error passes on).
  boost::asio::awaitable<void> post_kept_acks();
  boost::asio::awaitable<void> post_kept_acks_quietly();
  // Starts a task kept referenced until it ends.
  void spawn_live(boost::asio::awaitable<void> op);
  void _replaced();
  std::int64_t legacy_seq(const Json& k);

  void welcome(const Json& f);
  void welcome_keys(const Json& f);
  // The service's accepted keys that match a configured one (key and user),
  // with their labels and strategy lists.
  void accept_keys(const std::map<std::string, Json>& table, const Json& accepted);
  // The configured keys the service refused, each told once.
  void refuse_keys(const std::map<std::string, Json>& table, const Json& refused);
  // The pair's part of a welcome: a standby replays nothing.
  void welcome_pair(const Json& f);
  // A refusal of the pair's settings is the link's last error.
  void pair_refusal(const Json& refused);
  boost::asio::awaitable<void> alert(const Json& f);
  boost::asio::awaitable<void> replay_done(const Json& f);
  boost::asio::awaitable<void> snapshot(const Json& f);
  void key_revoked(const Json& f);
  void one_key_revoked(const Json& f);
  boost::asio::awaitable<void> ping(const Json& f);
  void error_frame(const Json& f);
  void notify(std::string level, std::string text, std::string problem = "");

  SourceEngine& engine_;
  SourceAccounts accounts_;
  Store& store_;
  Settings& settings_;
  Vault& vault_;
  Clock& clock_;
  KeyRing& keyring_;
  LinkOptions options_;

  std::function<Json()> machine_;
  std::function<void(const std::string&)> on_update_required_;
  std::function<void(const std::string&)> on_update_recommended_;
  PairPort* pair_ = nullptr;
  PeerLinkPort* peerlink_ = nullptr;
  std::vector<std::function<boost::asio::awaitable<void>()>> on_live_;
  Json update_required_ = nullptr;
  std::string recommended_told_;
  // Shared with senders in flight, so ending a connection never pulls the
  // socket from under a send.
  std::shared_ptr<net::WebSocket> ws_;
  bool closing_ = false;
  std::string state_ = "off";
  std::string last_error_;
  bool replaced_ = false;
  Json key_state_ = Json::object();
  // The newest sequence number of each key's client, as status() shows it on
  // every dashboard refresh: kept while the alerts table holds still.
  struct LastSeqs {
    std::uint64_t alerts = 0;
    std::map<std::string, std::int64_t> by_client;
  };
  mutable std::optional<LastSeqs> last_seqs_;
  std::int64_t last_seq_of(const std::string& client) const;
  // What status() last read, as status_version() compares it.
  struct Shown {
    std::uint64_t kv = 0, alerts = 0;
    std::size_t signing_keys = 0;  // the ring only ever grows
    double offset_ms = 0;
    std::string state, error, recommended;
    Json update_required, key_state;
    std::optional<std::string> last_frame_at;
  };
  bool shown_still(const Shown& kept) const;
  mutable std::optional<Shown> shown_;
  mutable std::uint64_t shown_version_ = 0;
  Json accepted_ = Json::object();
  std::set<std::string> replaying_;
  std::vector<Json> pending_acks_;
  std::unordered_map<std::string, std::string> ack_client_;
  std::optional<std::string> last_frame_at_;
  std::optional<std::set<std::string>> gw_caps_;
  std::unique_ptr<net::TaskGroup> live_tasks_;
  // The loop's executor and thread, learnt when the connection loop starts:
  // a notice raised elsewhere is handed to it.
  std::optional<boost::asio::any_io_executor> loop_;
  std::thread::id loop_thread_;
  // Problem frames are kept from any thread.
  mutable std::mutex problems_mutex_;
  std::vector<Json> pending_problems_;
  std::unique_ptr<net::AsyncMutex> pair_mutex_;
};

}  // namespace executor
