// The public inbound endpoints: the signal service's webhook, brokers'
// order postbacks with the journal of postbacks to unknown addresses, login
// notifiers, and the signed-in routes that show and renew those addresses.
// The /hook, /postback and /notifier paths need no session: the address's
// secret segment and the driver's own check are their credentials.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/accounts/account_sessions.h"
#include "executor/core/json.h"
#include "executor/core/util.h"
#include "executor/net/http_server.h"
#include "executor/store/journal_cap.h"

namespace executor {
class Core;
namespace brokers {
class BrokerDriver;
}

// The signal-service webhook reads at most this many bytes.
inline constexpr std::size_t HOOK_MAX_BODY = 65536;
// Postback and notifier bodies are parsed up to this size.
inline constexpr std::size_t POSTBACK_PARSE_MAX = 65536;
// Past the cap of misses, the time a wrong-secret postback's body has to
// arrive at a Zerodha account's address, where it is still read.
inline constexpr double POSTBACK_BODY_PAST_CAP_S = 2;
// Longer postback and notifier bodies are refused unread (413).
inline constexpr std::size_t INBOUND_MAX_BODY = 1u << 20;
// At most this many postbacks to unknown addresses are journaled per window.
inline constexpr int POSTBACK_MISS_MAX = 30;
inline constexpr double POSTBACK_MISS_WINDOW_S = 60;
// Where the rows of notifications that fail are capped and summed up.
inline const JournalCap::Route NOTIFIER_ROUTE{"/notifier", "broker", ""};
// And those of postbacks at a right address that their checks refuse: a
// wrong checksum costs the sender nothing.
inline const JournalCap::Route POSTBACK_ROUTE{"/postback", "broker", ""};
// A login that began waiting this recently counts as waiting for its
// notification.
inline constexpr double NOTIFY_WAIT_S = 900;

// A postback or notification body as a map: JSON when it parses (an empty
// body is {}), else an URL-encoded form (each key's first non-empty value,
// invalid UTF-8 replaced); a list gives its first item when that is a map;
// anything else {}. Never fails.
Json _postback_payload(std::string_view raw);

// The window of the unknown-address journal, one per application, in
// memory only. A window starts at the first miss more than 60 s after the
// previous window's start.
class PostbackMissLog {
 public:
  explicit PostbackMissLog(TimeSource now = system_seconds) : now_(std::move(now)) {}
  // Counts one miss; true while the window has journaled at most
  // POSTBACK_MISS_MAX.
  bool count();
  // Whether the next miss would be past the cap.
  bool full() const;

  double window = 0.0;
  int n = 0;

 private:
  TimeSource now_;
};

class Inbound {
 public:
  explicit Inbound(Core& core, TimeSource now = system_seconds) : misses(std::move(now)), core_(core) {}

  using Route = boost::asio::awaitable<net::HttpResponse>;
  Route hook_signal(net::HttpRequest& req);
  Route postback(net::HttpRequest& req);
  Route postback_other(net::HttpRequest& req);
  Route postback_address(net::HttpRequest& req);
  Route postback_new(net::HttpRequest& req);
  Route notifier(net::HttpRequest& req);
  Route notifier_address(net::HttpRequest& req);
  // The postback routes' answers from the head alone: a request that is a
  // miss whatever its body says is counted and answered 404 with its body
  // unread, journaled below the miss cap with its declared size.
  std::optional<net::HttpResponse> postback_head(net::HttpRequest& req);
  std::optional<net::HttpResponse> postback_other_head(net::HttpRequest& req);

  // What the path of a postback names, from the head alone.
  struct PostbackAddress {
    const brokers::BrokerDriver* broker = nullptr;  // a broker address: its driver
    std::optional<AccountRow> row;                  // an account address: the account's row, if any
    const brokers::BrokerDriver* d = nullptr;       // that account's driver, when it takes postbacks
    bool matches = false;                           // the secret segment is the stored one
  };
  PostbackAddress _postback_address(const net::HttpRequest& req);

  // Journals a postback to an unknown address and ends the request with
  // 404: it never returns. Past the window's cap the body is not read and
  // nothing is written. `row` and `d` are given when the address named an
  // account of a broker with postbacks.
  boost::asio::awaitable<void> _postback_miss(net::HttpRequest& req, std::string ref, std::string reason,
                                              const AccountRow* row = nullptr,
                                              const brokers::BrokerDriver* d = nullptr);
  // The same, from the head alone or once the body is read: counts the
  // miss, journals it below the cap, and raises the 404.
  [[noreturn]] void _journal_miss(const net::HttpRequest& req, const std::string& ref, const std::string& reason,
                                  const AccountRow* row = nullptr, const brokers::BrokerDriver* d = nullptr);
  // Counts a miss past the cap and answers it: no body read, no row.
  std::optional<net::HttpResponse> _miss_unread();
  // The accounts of `broker` that a postback at its broker address belongs
  // to, oldest first.
  std::vector<std::string> _postback_accounts(const std::string& broker, const Json& payload);
  // Takes the postback for each of `refs`: journal, mark, order-sync nudge.
  Json _postback_take(const net::HttpRequest& req, const std::vector<std::string>& refs, const Json& payload,
                      bool old);
  // The account of `broker` that a notification at its broker address
  // belongs to.
  std::optional<std::string> _notifier_account(const std::string& broker, const Json& payload);

  PostbackMissLog misses;

 private:
  Core& core_;
};

// Rows 103-110 of the route table, in order, on `app`.
void add_inbound_routes(Core& core, net::HttpServer& app);

}  // namespace executor
