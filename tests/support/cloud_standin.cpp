/*
 * Serves a settable "/api/auth" answer over TLS from a thread of its own. The handler and the
 * test's calls share the status, body and hit count under one mutex. The TLS object is kept beside
 * the server, so new_certificate() can load another pair into it while the server runs, and
 * fingerprint() reads the certificate file issued last.
 */
#include "tests/support/cloud_standin.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "executor/cloud/constants.h"
#include "executor/core/util.h"
#include "executor/net/http_server.h"

namespace executor::test {

// One address per test process (unique for process ids below 62,500), so
// programs running side by side never meet on the cloud port.
std::string standin_ip(int host) {
  const long pid = ::getpid();
  return "127." + std::to_string(1 + pid / 250 % 250) + "." + std::to_string(pid % 250) + "." + std::to_string(host);
}

struct CloudStandIn::Impl {
  const TestCa& ca;
  std::string ip;
  boost::asio::io_context io;
  std::unique_ptr<net::HttpServer> server;
  std::shared_ptr<net::ServerTls> tls;
  std::thread thread;
  mutable std::mutex mu;
  int status = 200;
  std::string body = R"({"mode":"server","signed_in":false,"version":"2.4.1"})";
  int hits = 0;
  int serial = 0;
  std::filesystem::path cert;

  std::pair<std::filesystem::path, std::filesystem::path> issue() {
    // Cleared first, so that if issuing throws, fingerprint() finds no file and gives an empty
    // string rather than the old certificate's hash. The growing serial gives each certificate its
    // own name: cloud-1, then cloud-2.
    cert.clear();
    auto pair = ca.issue("cloud-" + std::to_string(++serial), ip);
    cert = pair.first;
    return pair;
  }
};

CloudStandIn::CloudStandIn(const TestCa& ca, const std::string& ip) : impl_(new Impl{ca, ip}) {
  Impl* self = impl_.get();
  net::ServerOptions options;
  options.host = ip;
  options.port = cloud::PORT;
  self->server = std::make_unique<net::HttpServer>(self->io.get_executor(), options);
  const auto [crt, key] = self->issue();
  self->tls = std::make_shared<net::ServerTls>(crt, key);
  self->server->set_tls(self->tls);
  self->server->route({"GET"}, "/api/auth", [self](net::HttpRequest&) -> boost::asio::awaitable<net::HttpResponse> {
    std::lock_guard guard(self->mu);
    ++self->hits;
    co_return net::HttpResponse::bytes(self->body, "application/json", self->status);
  });
  self->server->listen();
  self->thread = std::thread([self] { self->server->run(self->io); });
}

CloudStandIn::~CloudStandIn() {
  impl_->server->stop();
  impl_->thread.join();
}

void CloudStandIn::answer(int status, std::string body) {
  std::lock_guard guard(impl_->mu);
  impl_->status = status;
  impl_->body = std::move(body);
}

void CloudStandIn::new_certificate() {
  std::lock_guard guard(impl_->mu);
  const auto [crt, key] = impl_->issue();
  impl_->tls->load(crt, key);
}

std::string CloudStandIn::fingerprint() const {
  std::lock_guard guard(impl_->mu);
  std::FILE* f = std::fopen(impl_->cert.c_str(), "r");
  if (!f) return {};
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!x) return {};
  unsigned char* der = nullptr;
  // Given a null `der`, i2d_X509 allocates the buffer itself, which is why OPENSSL_free releases
  // it once the bytes are copied.
  const int len = i2d_X509(x, &der);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  X509_free(x);
  return sha256_hex(bytes);
}

int CloudStandIn::hits() const {
  std::lock_guard guard(impl_->mu);
  return impl_->hits;
}

}  // namespace executor::test
