// The peer link: a direct, signed and sealed exchange between the two
// executors of a pair. Each posts its shareable broker logins to the other
// and merges the other's in the reply, so a login made on either executor
// serves both. Trust rests on the pair secret alone: the sender checks no
// TLS certificate and accepts a reply only when it opens under the pair key
// and the associated data of its own request.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "executor/core/json.h"
#include "executor/core/util.h"
#include "executor/sources/pair_port.h"

namespace executor {

struct AccountRow;
class AccountRows;
class AccountSessions;
class DriverAccounts;
class Pair;
class Settings;
class Store;
namespace net {
class HttpClient;
}

inline constexpr double SYNC_EVERY_S = 30;
inline constexpr double FRESH_S = 95;
inline constexpr double SKEW_S = 120;
// Credential fields that stay on this executor: where the broker's login
// callback lands is this machine's own business.
inline constexpr std::string_view NO_SHARE_CREDS[] = {"callback"};
// The peer's endpoint, and the largest sealed body it takes.
inline constexpr std::string_view PEER_SYNC_PATH = "/peer/v1/sync";
inline constexpr std::size_t PEER_MAX_BODY = 2097152;
// Seconds for connecting and for each wait of one request to the peer.
inline constexpr double PEER_PHASE_S = 8;

// A request the receiver will not serve; the reason stays on this side.
class PeerRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A sealed body that does not open: not base64, not authentic under its key
// and associated data, or no JSON inside.
class PeerSealError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace peerlink {

// The labels that separate the derived keys and the directions of a body.
inline constexpr std::string_view ENC_LABEL = "executor-peer-enc-v1";
inline constexpr std::string_view MAC_LABEL = "executor-peer-mac-v1";
inline constexpr std::string_view SYNC_LABEL = "|sync";
inline constexpr std::string_view REPLY_LABEL = "|reply";
inline constexpr std::string_view INFO_LABEL = "|info";
static_assert(ENC_LABEL.size() == 20 && MAC_LABEL.size() == 20);

struct Keys {
  std::string enc;
  std::string mac;
};
// Both keys of a pair secret (unpadded base64url of 32 bytes), derived anew
// at every use so that a new secret takes effect at once.
Keys keys(const std::string& secret);
// Standard padded base64 of nonce, ciphertext and tag of the value's JSON
// text (", " and ": ", non-ASCII escaped, keys in their order).
std::string seal(const Json& value, const std::string& secret, std::string_view aad);
// The value inside; PeerSealError when any step fails. Characters outside
// the base64 alphabet are skipped.
Json unseal(std::string_view body, const std::string& secret, std::string_view aad);
// 64 lowercase hex digits of HMAC-SHA256 over method, path, ts, nonce and
// the body's SHA-256 in hex, one a line.
std::string sign(const std::string& secret, std::string_view method, std::string_view path, std::string_view ts,
                 std::string_view nonce, std::string_view body);
// The associated data of a reply: the request's own, the reply label and
// the request's nonce, so that a recorded reply answers no later request.
std::string reply_aad(std::string_view request_aad, std::string_view nonce);

}  // namespace peerlink

class PeerLink : public PeerLinkPort {
 public:
  using Notify = std::function<void(const std::string& level, const std::string& text)>;
  // `wall`: seconds since 1970 (the machine's clock when not given); the
  // request times, the replay memory and the status ages count on it.
  PeerLink(Pair& pair, AccountRows& rows, AccountSessions& sessions, DriverAccounts& drivers, Store& store,
           Settings& settings, Notify notify, boost::asio::any_io_executor ex, TimeSource wall = system_seconds);

  Pair& pair;
  AccountRows& account_rows;
  AccountSessions& sessions;
  DriverAccounts& drivers;
  Store& store;
  Settings& settings;
  Notify notify;
  // The port and host the server listens on, set by the entry before it
  // serves; the announced addresses come from them.
  int port = 0;
  std::string bind_host;
  // EXECUTOR_TLS was "1" when the link was built.
  bool tls = false;
  // The last outgoing exchange and the last accepted incoming request.
  Json out = Json::object();
  Json inn = Json::object();
  // Called once per account whose login a merge changed.
  std::function<void(const std::string&)> on_applied;

  Json cfg();
  bool on();
  std::string _aad();

  // ---- payload and merge
  Json payload();
  static bool _shared_session(const std::string& broker);
  // False, with a warning, for stored keys that the vault cannot open.
  bool _creds_open(const AccountRow& row);
  std::vector<std::string> merge(const Json& p);
  void on_info(const Json& f) override;
  std::vector<std::string> peer_addrs();

  // ---- announcement
  Json my_info();
  Json info_frame() override;

  // ---- exchange
  // Serves one incoming request (header names in lower case); the sealed
  // reply. PeerRefused on a refusal, other errors when the body does not
  // open or merge. Runs to its end without waiting.
  std::string answer(const std::map<std::string, std::string, std::less<>>& headers, std::string_view body);
  // One exchange with the peer's addresses; the new `out`. Failures to reach
  // the peer are recorded in it; errors before the first address pass on.
  boost::asio::awaitable<Json> sync_once(net::HttpClient* client = nullptr);
  boost::asio::awaitable<void> run();
  void kick();
  Json status();
  // Moves whenever status() may read otherwise than at the last call. Off,
  // it reads the settings alone; on, the exchanges' ages move with the clock,
  // so it moves at every call.
  std::uint64_t status_version();

 private:
  boost::asio::awaitable<void> wait_for_kick();
  std::optional<double> age(const Json& record) const;

  // A row's opened credentials or session. While `answer` runs, opened
  // values are kept by their sealed text: its merge and the reply's payload
  // read the same rows, and opening is most of an answer's cost.
  Json open_sealed(const AccountRow& row, bool creds);

  bool keep_opened_ = false;
  std::map<std::string, Json, std::less<>> opened_;

  TimeSource wall_;
  // Nonce -> wall-clock seconds of acceptance, mirrored in kv "peer_nonces"
  // (read at the first request): a recorded request must not be accepted
  // again because this executor restarted within its time window.
  std::optional<std::map<std::string, double, std::less<>>> nonces_;
  std::map<std::string, double, std::less<>>& nonces();
  void keep_nonces();
  bool kicked_ = false;
  boost::asio::steady_timer timer_;
  // The key-value version status_version() last read and whether the link
  // was on then.
  std::optional<std::uint64_t> shown_kv_;
  bool shown_on_ = false;
  std::uint64_t shown_version_ = 0;
};

}  // namespace executor
