// OpenSSL objects held by unique_ptr, the library's error text, and the one
// rule that turns an address or a name into a subjectAltName entry; shared by
// the built-in certificate, the certificate signing request and the reader.
#pragma once
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace executor::certs::ossl {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using X509Req = std::unique_ptr<X509_REQ, Deleter<X509_REQ_free>>;
using X509Name = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using X509Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using EcSig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;

// The library's error queue as text (emptied), after `what`.
std::runtime_error error(std::string_view what);

// Throws error(what) when `ok` is false; returns `ok` for chaining.
template <typename T>
T must(T ok, std::string_view what) {
  if (!ok) throw error(what);
  return ok;
}

// The bytes a memory BIO holds.
std::string bio_text(BIO* bio);

// Appends to `names` an IP address entry when `value` is an IPv4 or IPv6
// address, else a DNS name entry holding it verbatim.
void add_name(GENERAL_NAMES* names, const std::string& value);

// A subjectAltName extension, not critical, of `names`.
X509Ext alt_names_extension(GENERAL_NAMES* names);

// A name of one commonName attribute.
X509Name common_name(const std::string& cn);

}  // namespace executor::certs::ossl
