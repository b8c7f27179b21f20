#include "executor/net/tls_client.h"

#include "executor/core/platform.h"
#include "executor/core/text.h"
#include "executor/core/util.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <map>
#include <mutex>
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

void add_system_roots(X509_STORE* store) {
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

// Names a file by its present content, so that a bundle replaced in place
// (a package update, a test's new CA) is parsed again.
std::string content_stamp(const std::string& path) {
  std::ifstream in(platform::utf8_path(path), std::ios::binary);
  if (!in) return path + "@absent";
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return path + "@" + sha256_hex(bytes.str());
}

// The certificates and revocation lists of a PEM file, as OpenSSL's
// X509_STORE_load_file adds them, but read here: OpenSSL's file calls take
// the system's narrow names on Windows, which cannot hold every folder's.
bool add_ca_file(X509_STORE* store, const std::string& path) {
  std::ifstream in(platform::utf8_path(path), std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  const std::string pem = text.str();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return false;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!infos) return false;
  int added = 0;
  bool ok = true;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509) {
      ok = ok && X509_STORE_add_cert(store, info->x509) == 1;
      ++added;
    }
    if (info->crl) {
      ok = ok && X509_STORE_add_crl(store, info->crl) == 1;
      ++added;
    }
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  return ok && added > 0;
}

// The trust store of the system's default places (as SSL_CERT_FILE and
// SSL_CERT_DIR move them) with the extra CA file, parsed once per set of
// places and shared by every context. Parsing the system bundle costs tens
// of milliseconds, which callers that open a fresh connection per request
// would otherwise pay on each one. The stores live as long as the process.
X509_STORE* trust_store(const std::string& ca_file) {
  static std::mutex mu;
  static std::map<std::string, X509_STORE*>* stores = new std::map<std::string, X509_STORE*>();
  const char* file = std::getenv(X509_get_default_cert_file_env());
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  const std::string key = content_stamp(file ? file : X509_get_default_cert_file()) + "\n" +
                          (dir ? dir : X509_get_default_cert_dir()) + "\n" +
                          (ca_file.empty() ? "" : content_stamp(ca_file));
  std::lock_guard guard(mu);
  if (auto it = stores->find(key); it != stores->end()) return it->second;
  X509_STORE* store = X509_STORE_new();
  if (!store) throw std::runtime_error("cannot make a certificate store");
  X509_STORE_set_default_paths(store);
#ifdef _WIN32
  add_system_roots(store);
#endif
  if (!ca_file.empty() && !add_ca_file(store, ca_file)) {
    X509_STORE_free(store);
    ERR_clear_error();
    throw std::runtime_error("cannot read the CA file " + ca_file);
  }
  ERR_clear_error();
  stores->emplace(key, store);
  return store;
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
  SSL_CTX_set1_cert_store(ctx, trust_store(options.ca_file));
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
}

}  // namespace executor::net
