// The broker gateway: the one path by which a broker call leaves the process
// (order gate, paper routing, live switch, per-login pacing with a bounded
// resend after 429, the host override, and the traffic capture).
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "executor/accounts/awaitable.h"
#include "executor/accounts/rate_limiter.h"
#include "executor/brokers/base.h"
#include "executor/core/json.h"
#include "executor/core/models.h"

namespace executor {

using brokers::BrokerError;
using brokers::LiveBlocked;

class AccountRows;
namespace brokers {
class PaperVenue;
// The process's one paper exchange (brokers/paper/venue.h).
PaperVenue& paper_venue();
}  // namespace brokers
namespace net {
class HttpClient;
}
namespace test {
struct AccountsTestPeer;
}

// A login or read the user asked for that could not reach the broker (no
// address, no connection, a failed TLS handshake, a time-out): its sentence
// names the broker and the host the call was for, not the host an override
// sent it to.
class BrokerUnreachable : public BrokerError {
 public:
  using BrokerError::BrokerError;
};
// "Couldn't reach Dhan (auth.dhan.co): check this computer's internet
// connection, then <then>."
std::string unreachable_sentence(const std::string& broker_label, const std::string& host, const std::string& then);

// Waits before re-sending an order call the broker answered with 429.
inline constexpr std::array<double, 2> RETRY_429_WAITS = {1.0, 2.0};

// What the outbound path needs of the traffic recorder.
class CallRecorder {
 public:
  virtual ~CallRecorder() = default;
  // True while a capture window is open.
  virtual bool on() = 0;
  // One broker REST call of account `ref`: the reply, or none with an error
  // text when the exchange failed; `ms` is the elapsed time.
  virtual void rest(const std::string& ref, const Request& req, const std::optional<Response>& resp, double ms,
                    bool ordering, const std::string& error) = 0;
  // One message of account `ref`'s order stream, the kind it was given and
  // the event (socket.io event or MQTT topic) it came under, when it had one.
  virtual void ws(const std::string& ref, const brokers::StreamMessage& raw, const std::string& kind,
                  const std::optional<std::string>& event) {
    (void)ref, (void)raw, (void)kind, (void)event;
  }
  // One alert of the signal intake with its final acknowledgement. It never
  // fails its caller; recorders that capture only broker calls keep this.
  virtual void zentrovia(const Json& /*env*/, const Json& /*ack*/, const std::string& /*source*/) {}
  // One broker postback taken ("ok") or refused ("refused") for account
  // `ref` ("" when it matched none); recorders that capture only broker
  // calls keep this.
  virtual void postback(const std::string& /*ref*/, const Json& /*payload*/, const std::string& /*status*/) {}
};

// {"call": "METHOD url-without-query", "status", "body"}: the parsed JSON when
// there is one, else the text, cut to 4000 characters.
Json _reply_of(const Request& req, const Response& resp);

class Gateway {
 public:
  // Empty while order calls may go out, else a lower-case clause saying why not.
  using OrderGate = std::function<std::string()>;

  // `http` never follows redirects; the book answers which broker an account
  // uses; "paper://" calls go to `paper`, the exchange the paper accounts
  // trade on.
  Gateway(AccountRows& rows, net::HttpClient& http, brokers::PaperVenue& paper);
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  void set_order_gate(OrderGate gate);
  // Null: no capture. The recorder outlives its use here.
  void set_recorder(CallRecorder* recorder);
  CallRecorder* recorder() const { return recorder_; }

  awaitable<Response> send(std::string ref, Request req, bool ordering = false, bool urgent = false);
  // One exchange with its capture, unpaced and ungated.
  awaitable<Response> send_once(std::string ref, Request req, bool ordering);
  // The Send a driver gets for reads of one account.
  brokers::Send read_send(const std::string& ref);
  // A read Send for `ref` that appends the reply summary of every call that
  // returned to `replies` (a list), for the login and profile flows.
  brokers::Send logged_send(const std::string& ref, std::shared_ptr<Json> replies);
  // A read Send for a read the user asked for (funds, the broker's own
  // book): a call that cannot reach the broker raises BrokerUnreachable.
  brokers::Send asked_send(const std::string& ref);
  // The limiter of the account's broker login, made on first use and kept
  // for the process's life.
  RateLimiter& limiter(const std::string& ref);

 private:
  friend struct test::AccountsTestPeer;

  void refuse_if_gated() const;
  // Only a paper account's orders may be simulated.
  void refuse_foreign_paper_order(const std::string& ref);
  awaitable<Response> paced_send(RateLimiter& lim, std::string ref, Request req, bool urgent);

  AccountRows& rows_;
  net::HttpClient& http_;
  brokers::PaperVenue& paper_;
  // Limiter key (broker:CLIENT, or the ref) to its limiter.
  std::map<std::string, std::unique_ptr<RateLimiter>> limiters_;
  CallRecorder* recorder_ = nullptr;
  OrderGate order_gate_;
};

}  // namespace executor
