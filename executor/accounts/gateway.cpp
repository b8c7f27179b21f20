// The broker gateway: order gate, paper routing, live switch, the paper
// account's refusal, per-login pacing of order calls with a bounded resend
// after 429, and the HTTP exchange with its traffic capture.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "executor/accounts/gateway.h"

#include "executor/accounts/account_rows.h"
#include "executor/accounts/live_switch.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/brokers/kit/request.h"
#include "executor/brokers/paper/venue.h"
#include "executor/brokers/registry.h"
#include "executor/core/log.h"
#include "executor/net/http_client.h"
#include "executor/net/loop.h"
#include "executor/net/stream.h"

namespace executor {

namespace kit = brokers::kit;

namespace {

constexpr std::string_view PAPER_SCHEME = "paper://";
constexpr std::size_t REPLY_TEXT_MAX = 2000;
constexpr std::size_t SUMMARY_TEXT_MAX = 4000;
const char* const LIVE_OFF = "Broker access is switched off on this executor (EXECUTOR_ALLOW_LIVE=0 is set; remove it).";
const char* const PAPER_ACCOUNT = "This is the paper account: its orders are simulated, never sent to a broker.";

spdlog::logger& logger() {
  static const auto l = log::get("executor.accounts");
  return *l;
}

std::string without_query(const std::string& url) { return url.substr(0, url.find('?')); }

std::string missing_account(const std::string& ref) {
  return "Account " + ref + " does not exist on this executor, so its order call was not sent.";
}

// The gate's clause as a sentence: capital first letter, full stop.
std::string sentence(std::string reason) {
  reason[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(reason[0])));
  if (reason.back() != '.') reason += '.';
  return reason;
}

// Releases the limiter slot however the exchange ends.
struct Slot {
  RateLimiter& lim;
  ~Slot() { lim.release(); }
};

// One header per name (lower case, first-arrival order); repeats are joined
// with ", " as HTTP list headers are.
Headers fold_headers(const Headers& in) {
  Headers out;
  for (const auto& [name, value] : in) {
    std::string key = to_lower(name);
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& h) { return h.first == key; });
    if (it == out.end()) out.emplace_back(std::move(key), value);
    else it->second += ", " + value;
  }
  return out;
}

Response response_of(const net::HttpReply& reply) {
  Response r;
  r.status = reply.status;
  try {
    r.json = loads(reply.body);
  } catch (const JsonError&) {
    // Not JSON (an empty body included): the text says it all.
  }
  r.text = cut_utf8(reply.body, REPLY_TEXT_MAX);
  r.headers = fold_headers(reply.headers);
  return r;
}

// "<type name>: <message>" of a failed exchange, for the capture.
std::string error_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const net::TransportError& x) {
    return x.describe();
  } catch (const net::TimeoutError& x) {
    return std::string("TimeoutError: ") + x.what();
  } catch (const std::invalid_argument& x) {
    return std::string("InvalidRequest: ") + x.what();
  } catch (const boost::system::system_error& x) {
    return std::string("SystemError: ") + x.what();
  } catch (const std::exception& x) {
    return std::string("Error: ") + x.what();
  } catch (...) {
    return "Error: unknown failure";
  }
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The limiter of a broker login: broker:CLIENT, or the ref without a client code.
std::string limiter_key(const AccountRow& row, const std::string& ref) {
  std::string client = to_upper(trim(row.client_code));
  return client.empty() ? ref : row.broker + ":" + client;
}

// The host of an address ("https://auth.dhan.co/x" -> "auth.dhan.co").
std::string host_of(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A failure that means the broker was never reached, as opposed to a reply
// that could not be read.
bool unreachable(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return net::never_reached(x);
  } catch (...) {
    return false;
  }
}

// The HTTP client refuses a request it cannot send (an address that is no
// http or https URL, a header it cannot carry) with std::invalid_argument:
// for the user that is a broker call that went wrong, said in words.
void refused_by_client(const std::exception_ptr& e, const std::string& label) {
  try {
    std::rethrow_exception(e);
  } catch (const std::invalid_argument& refused) {
    std::string why = refused.what();
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    throw BrokerError(label + " was not called: " + why);
  } catch (...) {
  }
}

std::string broker_label(AccountRows& rows, const std::string& ref) {
  const auto broker = rows.broker_of(ref);
  const brokers::BrokerDriver* d = broker ? brokers::DRIVERS.find(*broker) : nullptr;
  return d ? d->label : broker.value_or("the broker");
}

// One read of the account the user asked for: a broker that cannot be
// reached is a refusal in words; `replies`, when given, keeps each reply's
// summary.
awaitable<Response> asked_call(Gateway* gateway, AccountRows* rows, std::string ref, Request req,
                               std::shared_ptr<Json> replies, const char* then) {
  std::exception_ptr failure;
  try {
    auto call = gateway->send(ref, req, false, false);
    Response resp = co_await std::move(call);
    if (replies) replies->push_back(_reply_of(req, resp));
    co_return resp;
  } catch (...) {
    failure = std::current_exception();
  }
  if (net::is_cancellation(failure) || !unreachable(failure)) std::rethrow_exception(failure);
  throw BrokerUnreachable(unreachable_sentence(broker_label(*rows, ref), host_of(req.url), then));
}

}  // namespace

Gateway::Gateway(AccountRows& rows, net::HttpClient& http, brokers::PaperVenue& paper)
    : rows_(rows), http_(http), paper_(paper) {}

void Gateway::set_order_gate(OrderGate gate) { order_gate_ = std::move(gate); }

void Gateway::set_recorder(CallRecorder* recorder) { recorder_ = recorder; }

void Gateway::refuse_if_gated() const {
  if (!order_gate_) return;
  if (std::string reason = order_gate_(); !reason.empty()) throw LiveBlocked(sentence(std::move(reason)));
}

// An order call for an account that is gone (the order driver falls back to
// the paper driver then) or for a real broker's account must not come back
// as a paper fill.
void Gateway::refuse_foreign_paper_order(const std::string& ref) {
  auto broker = rows_.broker_of(ref);
  if (!broker) throw BrokerError(missing_account(ref));
  if (*broker != PAPER)
    throw BrokerError("Account " + ref + " is not a paper account, so a simulated order call for it was refused.");
}

awaitable<Response> Gateway::paced_send(RateLimiter& lim, std::string ref, Request req, bool urgent) {
  const std::int64_t before = lim.waited();
  co_await lim.acquire(urgent);
  Slot slot{lim};
  if (lim.waited() != before)
    logger().info("{}: order call held back to stay within {} orders a second for this login", ref, lim.per_sec());
  auto op = send_once(ref, std::move(req), true);
  co_return co_await std::move(op);
}

awaitable<Response> Gateway::send(std::string ref, Request req, bool ordering, bool urgent) {
  if (ordering) refuse_if_gated();
  if (req.url.starts_with(PAPER_SCHEME)) {
    if (ordering) refuse_foreign_paper_order(ref);
    co_return paper_.handle(req);
  }
  if (!live_allowed()) throw LiveBlocked(LIVE_OFF);
  if (!ordering) {
    auto op = send_once(std::move(ref), std::move(req), false);
    co_return co_await std::move(op);
  }
  // A real order call for the paper account, or for a ref without a row.
  if (auto broker = rows_.broker_of(ref); !broker || *broker == PAPER) throw LiveBlocked(PAPER_ACCOUNT);

  RateLimiter& lim = limiter(ref);
  for (std::size_t sent = 1;; ++sent) {
    auto op = paced_send(lim, ref, req, urgent);
    Response resp = co_await std::move(op);
    if (resp.status != 429) co_return resp;
    lim.slow_down();
    if (sent > RETRY_429_WAITS.size()) co_return resp;
    const double wait = RETRY_429_WAITS[sent - 1];
    LOG_WARN(&logger(), "{}: the broker answered {} {} with 429 Too Many Requests; sending it again in {:g} s", ref,
                  req.method, without_query(req.url), wait);
    co_await net::sleep_for(wait);
  }
}

awaitable<Response> Gateway::send_once(std::string ref, Request req, bool ordering) {
  const bool captured = recorder_ && recorder_->on();
  const auto start = std::chrono::steady_clock::now();
  std::optional<net::HttpReply> reply;
  try {
    // The HTTP client lets an address with letters beyond ASCII through to
    // the transfer, which then fails as a protocol error.
    if (std::any_of(req.url.begin(), req.url.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      throw std::invalid_argument(
          "Its address has letters outside ASCII (a host in other letters is written in its xn-- form).");
    Request wire = req;
    wire.url = kit::apply_host_override(req.url);
    net::CallOptions options;  // no redirects: a 3xx reaches the driver
    options.never_resend = ordering;
    auto op = http_.request(std::move(wire), std::move(options));
    reply.emplace(co_await std::move(op));
  } catch (...) {
    auto e = std::current_exception();
    if (captured && !net::is_cancellation(e))
      recorder_->rest(ref, req, std::nullopt, ms_since(start), ordering, error_text(e));
    refused_by_client(e, broker_label(rows_, ref));
    throw;
  }
  Response resp = response_of(*reply);
  if (captured) recorder_->rest(ref, req, resp, ms_since(start), ordering, "");
  co_return resp;
}

brokers::Send Gateway::read_send(const std::string& ref) {
  return [this, ref](Request req) { return send(ref, std::move(req), false, false); };
}

brokers::Send Gateway::logged_send(const std::string& ref, std::shared_ptr<Json> replies) {
  return [this, ref, replies](Request req) {
    return asked_call(this, &rows_, ref, std::move(req), replies, "log in again");
  };
}

brokers::Send Gateway::asked_send(const std::string& ref) {
  return [this, ref](Request req) { return asked_call(this, &rows_, ref, std::move(req), nullptr, "try again"); };
}

std::string unreachable_sentence(const std::string& broker_label, const std::string& host, const std::string& then) {
  return "Couldn't reach " + broker_label + " (" + host + "): check this computer's internet connection, then " + then +
         ".";
}

RateLimiter& Gateway::limiter(const std::string& ref) {
  const std::optional<AccountRow> row = rows_.get(ref, true);
  if (!row) throw BrokerError(missing_account(ref));
  const std::string& broker = row->broker;
  const brokers::BrokerDriver* d = brokers::DRIVERS.find(broker);
  if (!d)
    throw BrokerError("Account " + ref + " uses the broker \"" + broker +
                      "\", which has no driver on this executor, so its order call was not sent.");
  std::string key = limiter_key(*row, ref);
  auto it = limiters_.find(key);
  if (it == limiters_.end()) it = limiters_.emplace(key, std::make_unique<RateLimiter>(d->rules.orders_per_sec)).first;
  return *it->second;
}

Json _reply_of(const Request& req, const Response& resp) {
  Json out = Json::object();
  out["call"] = req.method + " " + without_query(req.url);
  out["status"] = resp.status;
  out["body"] = resp.json ? *resp.json : Json(cut_utf8(resp.text, SUMMARY_TEXT_MAX));
  return out;
}

}  // namespace executor
