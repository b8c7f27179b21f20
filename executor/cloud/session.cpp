// The signed-in session with the cloud copy. The certificate is checked by
// the TLS layer in the handshake itself, so a server showing another
// certificate fails before a single byte (and with it the sign-in token)
// is sent to it.
#include "executor/cloud/session.h"

#include <boost/asio/this_coro.hpp>

#include "executor/cloud/cloud.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"

namespace executor::cloud {

namespace asio = boost::asio;

namespace {

constexpr const char* PIN_REFUSED =
    "The cloud server's certificate isn't the one this app knows. Press Check, then try again";
constexpr const char* LINK_REFUSED = "The cloud executor didn't accept this app's sign-in link";

// "https://1.2.3.4:8770/link/signin?t=..." -> "/link/signin?t=...".
std::string path_of(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

bool blank_value(const Json* v) {
  if (!v || v->is_null()) return true;
  if (v->is_string()) return v->get<std::string>().empty();
  return (v->is_object() || v->is_array()) && v->empty();
}

}  // namespace

std::string session_cookie(const net::HttpReply& reply) {
  for (const auto& [name, value] : reply.headers) {
    if (name != "set-cookie") continue;
    std::string_view v = trim_view(value);
    if (!v.starts_with("xs=")) continue;
    v.remove_prefix(3);
    return std::string(v.substr(0, v.find(';')));
  }
  return "";
}

CloudSession::CloudSession(asio::any_io_executor ex, std::string base, net::TlsOptions tls)
    : base_(std::move(base)), client_(std::move(ex), net::HttpClientOptions{std::move(tls), true}) {}

asio::awaitable<net::HttpReply> CloudSession::send(std::string method, std::string path_and_query,
                                                   std::optional<Json> body) {
  Request req;
  req.method = method;
  req.url = base_ + path_and_query;
  req.timeout = SESSION_TIMEOUT_S;
  if (!cookie_.empty()) req.headers.emplace_back("Cookie", "xs=" + cookie_);
  if (body) req.json = *body;
  net::CallOptions options;
  options.phase_timeout = SESSION_TIMEOUT_S;
  // Named first: GCC 12 destroys a temporary inside a co_await twice.
  auto call = client_.request(std::move(req), options);
  net::HttpReply reply = co_await std::move(call);
  if (std::string xs = session_cookie(reply); !xs.empty()) cookie_ = std::move(xs);
  co_return reply;
}

asio::awaitable<Json> cloud_api(CloudSession& c, std::string method, std::string path, std::optional<Json> body) {
  auto sending = c.send(method, path, body);
  const net::HttpReply reply = co_await std::move(sending);
  Json answer = Json::object();
  try {
    if (!reply.body.empty()) answer = loads(reply.body);
  } catch (const JsonError&) {
    answer = Json::object();
  }
  if (reply.status >= 400) {
    const Json* detail = reader::member(answer, "detail");
    const Json* error = reader::member(answer, "error");
    std::string why = std::to_string(reply.status);
    if (!blank_value(detail)) why = reader::text(*detail);
    else if (!blank_value(error)) why = reader::text(*error);
    throw CloudError("Cloud executor: " + why);
  }
  co_return answer;
}

asio::awaitable<std::unique_ptr<CloudSession>> Cloud::session() {
  const Json record = state();
  const std::string pin = reader::text_at(record, "cert_sha256");
  net::TlsOptions tls;
  // Without a recorded pin any certificate is taken; the copy's own is
  // self-signed, so a chain check could never pass.
  if (pin.empty()) tls.insecure = true;
  else tls.pin_sha256 = pin;
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_unique<CloudSession>(ex, "https://" + reader::text_at(record, "ip") + ":" + std::to_string(PORT),
                                          std::move(tls));
  std::optional<CloudError> failed;
  try {
    const std::string path = path_of(sign_in_url());
    auto signing_in = c->send("GET", path);
    co_await std::move(signing_in);
    if (c->cookie().empty()) failed = CloudError(LINK_REFUSED);
  } catch (const CloudError& e) {
    failed = e;
  } catch (const net::PinMismatch&) {
    failed = CloudError(PIN_REFUSED);
  } catch (...) {
    c->close();
    throw;
  }
  if (failed) {
    c->close();
    throw *failed;
  }
  co_return c;
}

}  // namespace executor::cloud
