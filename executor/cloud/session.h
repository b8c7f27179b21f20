// The desktop program's signed-in client for its cloud copy: one HTTPS
// connection to the server's static IP, bound to the certificate recorded
// when the server was made, carrying the copy's session cookie, and the
// calls of the copy's own web API made on it.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "executor/core/json.h"
#include "executor/net/http_client.h"

namespace executor::cloud {

// Every network wait of a session call is limited to this.
inline constexpr double SESSION_TIMEOUT_S = 30;

class CloudSession {
 public:
  // `base`: "https://<ip>:<port>"; `tls` decides which certificate is taken.
  CloudSession(boost::asio::any_io_executor ex, std::string base, net::TlsOptions tls);
  CloudSession(const CloudSession&) = delete;
  CloudSession& operator=(const CloudSession&) = delete;

  const std::string& base() const { return base_; }
  // The copy's session cookie "xs"; empty before the sign-in took.
  const std::string& cookie() const { return cookie_; }
  // One exchange with `path_and_query` (from "/"), a JSON body when given,
  // the session cookie when there is one; a redirect is never followed.
  // Remembers an "xs" cookie the reply sets.
  // (Arguments by value: the call may outlive the caller's temporaries.)
  boost::asio::awaitable<net::HttpReply> send(std::string method, std::string path_and_query,
                                              std::optional<Json> body = std::nullopt);
  void close() { client_.close(); }
  bool closed() const { return client_.closed(); }

 private:
  std::string base_;
  std::string cookie_;
  net::HttpClient client_;
};

// One call of the copy's web API: its JSON answer (an empty map when the
// answer is not JSON). A status of 400 or more raises CloudError "Cloud
// executor: " with the answer's "detail", else its "error", else the status.
boost::asio::awaitable<Json> cloud_api(CloudSession& c, std::string method, std::string path,
                                       std::optional<Json> body = std::nullopt);

// The "xs" value among the Set-Cookie headers of a reply; empty when none.
std::string session_cookie(const net::HttpReply& reply);

}  // namespace executor::cloud
