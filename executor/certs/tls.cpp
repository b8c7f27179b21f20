#include "executor/certs/tls.h"

#include <openssl/pem.h>
#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <vector>

#include "executor/certs/acme.h"
#include "executor/certs/ossl.h"
#include "executor/core/platform.h"
#include "executor/core/platform_folders.h"

namespace executor::certs {

namespace fs = std::filesystem;

namespace {

constexpr long DAY_S = 24L * 3600;
constexpr long VALID_DAYS = 825;
constexpr int SERIAL_BYTES = 20;

// 20 random octets shifted right by one bit: positive and at most 159 bits,
// inside the 20 octets a serial number may take.
void set_random_serial(X509* cert) {
  unsigned char raw[SERIAL_BYTES];
  ossl::must(RAND_bytes(raw, sizeof raw) == 1, "random serial bytes");
  ossl::Bn serial(ossl::must(BN_bin2bn(raw, sizeof raw, nullptr), "the serial number"));
  ossl::must(BN_rshift1(serial.get(), serial.get()), "the serial number");
  // Zero is not positive; one chance in 2^159.
  if (BN_is_zero(serial.get())) ossl::must(BN_one(serial.get()), "the serial number");
  ossl::must(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)), "the serial number");
}

std::string self_signed_pem(const Key& key, const std::string& host) {
  ossl::X509Ptr cert(ossl::must(X509_new(), "a certificate"));
  ossl::must(X509_set_version(cert.get(), X509_VERSION_3), "the certificate's version");
  set_random_serial(cert.get());
  ossl::X509Name name = ossl::common_name(host.empty() ? "localhost" : host);
  ossl::must(X509_set_subject_name(cert.get(), name.get()), "the subject");
  ossl::must(X509_set_issuer_name(cert.get(), name.get()), "the issuer");
  std::time_t now = std::time(nullptr);
  ossl::must(X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -DAY_S, &now), "the start of validity");
  ossl::must(X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(VALID_DAYS), 0, &now),
             "the end of validity");
  ossl::must(X509_set_pubkey(cert.get(), key.get()), "the certificate's key");

  ossl::Names names(ossl::must(GENERAL_NAMES_new(), "a subjectAltName list"));
  ossl::add_name(names.get(), "localhost");
  std::vector<std::string> values;
  for (const std::string& v : {host, std::string("127.0.0.1")})
    if (!v.empty() && (values.empty() || values.front() != v)) values.push_back(v);
  for (const std::string& v : values) ossl::add_name(names.get(), v);
  ossl::X509Ext ext = ossl::alt_names_extension(names.get());
  ossl::must(X509_add_ext(cert.get(), ext.get(), -1), "the subjectAltName extension");

  ossl::must(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing the certificate");
  ossl::Bio bio(ossl::must(BIO_new(BIO_s_mem()), "a memory buffer"));
  ossl::must(PEM_write_bio_X509(bio.get(), cert.get()) == 1, "the certificate's PEM form");
  return ossl::bio_text(bio.get());
}

}  // namespace


CertFiles ensure_cert(const std::string& data_dir, const std::string& host) {
  const fs::path folder = platform::utf8_path(data_dir) / "tls";
  platform::create_owner_only_folders(folder);
  const fs::path cert = folder / "cert.pem";
  const fs::path key = folder / "key.pem";
  CertFiles out{platform::path_utf8(cert), platform::path_utf8(key)};
  const bool has_cert = fs::exists(cert);
  const bool has_key = fs::exists(key);
  if (has_cert && has_key) return out;
  // A survivor of a cut pair goes first: a certificate left alone by a crash
  // may be cut short, and one found beside a new key would be returned
  // unopened at every later start.
  if (has_cert) fs::remove(cert);
  const Key k = new_key();
  const std::string cert_text = self_signed_pem(k, host);
  replace_private_file(platform::path_utf8(key), key_pem(k));
  replace_file(platform::path_utf8(cert), cert_text);
  return out;
}

}  // namespace executor::certs
