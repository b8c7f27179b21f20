#include "executor/net/tls_client.h"

#include "executor/core/text.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>

#include <memory>
#include <vector>
#endif

namespace executor::net {
namespace {

#ifdef _WIN32
// Windows keeps the trust roots in its certificate store, not in files:
// they are read once and added to every client context.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

const std::vector<std::unique_ptr<X509, X509Free>>& system_roots() {
  static const auto roots = [] {
    std::vector<std::unique_ptr<X509, X509Free>> out;
    HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
    if (!store) return out;
    for (PCCERT_CONTEXT c = nullptr; (c = ::CertEnumCertificatesInStore(store, c)) != nullptr;) {
      const unsigned char* der = c->pbCertEncoded;
      if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded))) out.emplace_back(x);
    }
    ::CertCloseStore(store, 0);
    ERR_clear_error();
    return out;
  }();
  return roots;
}

void add_system_roots(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& x : system_roots()) X509_STORE_add_cert(store, x.get());
  ERR_clear_error();  // a root already there is no error
}
#endif

// Stored on the SSL_CTX so that the verify callback can read the pin.
int pin_index() {
  static int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr,
                                            [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
                                              delete static_cast<std::string*>(ptr);
                                            });
  return idx;
}

int verify_pinned(X509_STORE_CTX* store, void* arg) {
  auto* pin = static_cast<std::string*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!leaf || cert_sha256_hex(leaf) != *pin) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

}  // namespace

std::string normalise_fingerprint(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ':' || SPACES.find(c) != std::string_view::npos) continue;
    out.push_back(to_lower(c));
  }
  return out;
}

std::string cert_sha256_hex(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!X509_digest(cert, EVP_sha256(), md, &len)) return {};
  return to_hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

void apply_tls_options(SSL_CTX* ctx, const TlsOptions& options) {
  if (options.insecure) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return;
  }
  if (options.pinned()) {
    auto* pin = new std::string(normalise_fingerprint(options.pin_sha256));
    SSL_CTX_set_ex_data(ctx, pin_index(), pin);  // freed with the context
    SSL_CTX_set_cert_verify_callback(ctx, verify_pinned, pin);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return;
  }
  SSL_CTX_set_default_verify_paths(ctx);
#ifdef _WIN32
  add_system_roots(ctx);
#endif
  if (!options.ca_file.empty() && SSL_CTX_load_verify_locations(ctx, options.ca_file.c_str(), nullptr) != 1) {
    ERR_clear_error();
    throw std::runtime_error("cannot read the CA file " + options.ca_file);
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
}

}  // namespace executor::net
