// The executor's own ACME client (RFC 8555), just large enough to obtain a
// certificate for its own address: P-256 keys, ES256-signed requests with one
// replay nonce carried from answer to answer, the account, and the order of
// one identifier through HTTP-01 to the issued chain. The CA's answers come
// back as codes (AcmeError); the sentences for users are elsewhere.
#pragma once
#include <openssl/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executor/core/json.h"

namespace executor::net {
class HttpClient;
struct HttpReply;
}  // namespace executor::net

namespace executor::certs {

namespace asio = boost::asio;

inline constexpr char PRODUCTION[] = "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr char STAGING[] = "https://acme-staging-v02.api.letsencrypt.org/directory";

// A failure the CA reported (or the transport, at the directory): `code` is
// a machine word such as "badNonce", "connection", "no_internet",
// "http_error"; `status` the HTTP status, 0 when no answer came.
class AcmeError : public std::runtime_error {
 public:
  AcmeError(std::string code, std::string detail = "", int status = 0);
  std::string code;
  std::string detail;
  int status;
};

// An EC private key (P-256), shared between its users.
using Key = std::shared_ptr<EVP_PKEY>;

Key new_key();
// Unencrypted PKCS#8 PEM.
std::string key_pem(const Key& k);
// A PEM private key without password; std::runtime_error with the crypto
// library's text otherwise.
Key load_key(std::string_view pem);
// {"crv": "P-256", "kty": "EC", "x", "y"}: coordinates as 32 bytes each.
Json jwk(const Key& k);
// RFC 7638 SHA-256 thumbprint of jwk(k).
std::string thumbprint(const Key& k);

// An error answer of the CA as an AcmeError: its problem document's type
// name and detail (the last subproblem carrying one wins); "http_error" with
// the body's first 300 characters when the body is no JSON object.
AcmeError _problem(const net::HttpReply& r);

// An IPv4 or IPv6 address (no port, no brackets).
bool is_ip(std::string_view value);
// A PKCS#10 request (DER) for one identifier: subjectAltName of `value` as an
// IP or DNS entry, commonName `value` for a name, signed by `k`.
std::string csr_der(const Key& k, const std::string& value);

// Makes the key authorization of a token available to the CA's check, and
// withdraws it.
using Publish = std::function<asio::awaitable<void>(std::string token, std::string key_authorization)>;
using Unpublish = std::function<asio::awaitable<void>(std::string token)>;

struct ClientOptions {
  std::string directory = PRODUCTION;
  // Also trust the CAs in this PEM file (a private CA, a test CA).
  std::string ca_file;
};

// One issuance's conversation with the CA. Used by one task at a time: the
// nonce slot is not guarded. Its coroutines take texts and values by copy,
// so a call may be built apart from its co_await; the publish and unpublish
// callbacks are referred to and must outlive the call.
class Client {
 public:
  // Makes its own HTTP client unless one is passed.
  Client(asio::any_io_executor ex, Key account_key, ClientOptions options = {},
         std::shared_ptr<net::HttpClient> http = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Closes the HTTP client, a passed-in one too.
  void close();

  // The directory, fetched once ("no_internet" when it cannot be reached).
  asio::awaitable<Json> _directory();
  // A nonce not used yet: the stored one, else a HEAD to newNonce.
  asio::awaitable<std::string> _nonce();
  // The flattened JWS of `payload` (none: POST-as-GET) for `url`.
  Json _sign(const std::string& url, const std::optional<Json>& payload, const std::string& nonce) const;
  // One signed POST; answers of 400 mentioning "badNonce" are retried at once
  // `retries` times, other answers of 400 or more raise _problem. Transport
  // errors pass unchanged.
  asio::awaitable<net::HttpReply> post(std::string url, std::optional<Json> payload = std::nullopt,
                                       int retries = 2);
  // Registers the account key (or finds its account) and keeps the account
  // URL as kid.
  asio::awaitable<std::string> account(std::string email = "");
  // The CA's certificate profiles, name to description; empty when none.
  asio::awaitable<Json> profiles();

  // Orders a certificate for `value` (an IP address or a domain name),
  // answers HTTP-01 through `publish`, finalizes with a request signed by
  // `cert_key` and returns the chain as the CA sent it. Every token
  // published is unpublished, in order, however the call ends.
  asio::awaitable<std::string> issue(std::string value, Key cert_key, const Publish& publish,
                                     const Unpublish& unpublish, double poll_s = 2.0, double timeout_s = 120.0);
  // The object at `url` once its status is one of `done`; polled at once,
  // then every poll_s; "timeout" past timeout_s.
  asio::awaitable<Json> _wait(std::string url, std::vector<std::string> done, double poll_s,
                              double timeout_s);

  Key key;
  std::string directory_url;
  std::shared_ptr<net::HttpClient> http;
  Json dir = Json::object();
  std::optional<std::string> kid;
  std::optional<std::string> nonce;

 private:
  asio::awaitable<std::string> run_order(std::string value, Key cert_key, Json order,
                                         std::string order_url, const Publish& publish,
                                         std::vector<std::string>& published, double poll_s, double timeout_s);
  asio::awaitable<void> authorize(std::string authz_url, const Publish& publish,
                                  std::vector<std::string>& published, double poll_s, double timeout_s);
  // POSTs `payload` to the directory's `resource` (newAccount, newOrder):
  // the answer and its Location, which both must carry.
  asio::awaitable<std::pair<net::HttpReply, std::string>> create(std::string resource, Json payload);
  asio::awaitable<Json> post_json(std::string url, std::optional<Json> payload = std::nullopt);
};

}  // namespace executor::certs
