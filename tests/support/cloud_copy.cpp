/*
 * Runs an HTTPS server on its own thread over state kept in Impl, which the test's thread shares
 * through one mutex. Each route first logs the request with note() and then takes the lock itself
 * to check a sign-in token or look up a canned answer. Key, certificate and routes are all set
 * before the thread starts. pem_fingerprint() stands apart and reads a certificate from disk.
 */
#include "tests/support/cloud_copy.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/io_context.hpp>
#include <mutex>
#include <thread>

#include "executor/cloud/constants.h"
#include "executor/core/json.h"
#include "executor/core/link_token.h"
#include "executor/net/http_server.h"
#include "executor/net/loop.h"
#include "executor/net/tls_client.h"

namespace executor::test {

struct CloudCopy::Impl {
  boost::asio::io_context io;
  net::HttpServer server;
  std::thread thread;
  mutable std::mutex mu;
  std::vector<CloudCopyRequest> log;
  struct Canned {
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  std::map<std::string, Canned> canned;
  UsedNonces used;
  std::string key;

  explicit Impl(const std::string& ip) : server(io.get_executor(), net::ServerOptions{ip, cloud::PORT}) {}

  // Locks `mu` for itself, so a handler must call it before taking its own guard; the mutex isn't
  // recursive.
  void note(const net::HttpRequest& req) {
    std::lock_guard g(mu);
    log.push_back({req.method, req.path, req.body, req.cookie("xs").value_or("")});
  }
};

CloudCopy::CloudCopy(std::string ip, const std::pair<std::filesystem::path, std::filesystem::path>& pair,
                     std::string link_key)
    : impl_(std::make_unique<Impl>(ip)) {
  Impl* self = impl_.get();
  self->key = std::move(link_key);
  self->server.set_tls(std::make_shared<net::ServerTls>(pair.first, pair.second));
  self->server.route({"GET"}, "/link/signin", [self](net::HttpRequest& req) -> net::awaitable<net::HttpResponse> {
    self->note(req);
    net::HttpResponse res = net::HttpResponse::redirect("/");
    std::lock_guard g(self->mu);
    // An empty link key turns down every token. The redirect is the same either way, so only the
    // cookie shows whether the sign-in worked.
    if (!self->key.empty() && link_token_ok(self->key, req.query_param("t").value_or(""), self->used)) {
      net::Cookie c;
      c.name = "xs";
      c.value = "copy-session";
      res.set_cookie(c);
    }
    co_return res;
  });
  self->server.route({"GET", "POST"}, "/api/{rest:path}", [self](net::HttpRequest& req) -> net::awaitable<net::HttpResponse> {
    self->note(req);
    std::lock_guard g(self->mu);
    // Looked up by method and path, such as "GET /api/x". The entry stays in the map, so it
    // answers every later call until on() replaces it.
    auto it = self->canned.find(req.method + " " + req.path);
    if (it == self->canned.end()) co_return net::HttpResponse::json(Json{{"echo", req.body}});
    net::HttpResponse out = net::HttpResponse::bytes(it->second.body, "application/json", it->second.status);
    for (const auto& h : it->second.headers) out.headers.push_back(h);
    co_return out;
  });
  self->server.listen();
  self->thread = std::thread([self] { self->server.run(self->io); });
}

CloudCopy::~CloudCopy() {
  // The server's thread and the route handlers use Impl through a raw pointer, so the thread has
  // to end before Impl is destroyed.
  impl_->server.stop();
  impl_->thread.join();
}

void CloudCopy::on(const std::string& method_and_path, int status, std::string body,
                   std::vector<std::pair<std::string, std::string>> headers) {
  std::lock_guard g(impl_->mu);
  impl_->canned[method_and_path] = {status, std::move(body), std::move(headers)};
}

std::vector<CloudCopyRequest> CloudCopy::requests() const {
  std::lock_guard g(impl_->mu);
  return impl_->log;
}

std::vector<std::string> CloudCopy::calls() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) out.push_back(r.method + " " + r.path);
  return out;
}

std::string pem_fingerprint(const std::filesystem::path& pem) {
  FILE* f = std::fopen(pem.c_str(), "r");
  if (!f) return "";
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  std::string out = cert ? net::cert_sha256_hex(cert) : "";
  // X509_free accepts null, so a file that holds no certificate takes this path too and gives an
  // empty string.
  X509_free(cert);
  return out;
}

}  // namespace executor::test
