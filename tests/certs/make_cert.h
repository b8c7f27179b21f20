// Certificates for the certificate tests: any key, any end of validity.
#pragma once
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <string>

#include "executor/certs/acme.h"

namespace executor::test {

// A certificate for `key` issued by "CN=Test Issuer" (not self-signed),
// ending `end_s` seconds from now, with the given subjectAltName text
// (none when empty).
inline std::string make_cert(const certs::Key& key, long end_s, const std::string& alt = "") {
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  std::time_t now = std::time(nullptr);
  X509_time_adj_ex(X509_getm_notBefore(x), 0, -3600, &now);
  X509_time_adj_ex(X509_getm_notAfter(x), 0, end_s, &now);
  X509_NAME* subject = X509_NAME_new();
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("leaf"), -1, -1, 0);
  X509_set_subject_name(x, subject);
  X509_NAME* issuer = X509_NAME_new();
  X509_NAME_add_entry_by_txt(issuer, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test, Inc."), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test Issuer"), -1,
                             -1, 0);
  X509_set_issuer_name(x, issuer);
  X509_set_pubkey(x, key.get());
  if (!alt.empty()) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, alt.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key.get(), EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_NAME_free(subject);
  X509_NAME_free(issuer);
  X509_free(x);
  return out;
}

// `pem` (one certificate) with the month of its validity date `which` (0:
// notBefore, 1: notAfter) made 13: a date no decoder reads, under a
// signature that no longer matches (nothing here checks it).
inline std::string with_month_13(const std::string& pem, int which) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  unsigned char* der = nullptr;
  const int len = i2d_X509(x, &der);
  X509_free(x);
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  // UTCTime, 13 characters: YYMMDDHHMMSSZ.
  size_t at = bytes.find(std::string("\x17\x0d", 2));
  if (which == 1) at = bytes.find(std::string("\x17\x0d", 2), at + 2);
  bytes.replace(at + 4, 2, "13");
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio(out, "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(bytes.data()),
                static_cast<long>(bytes.size()));
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  std::string text(data, static_cast<size_t>(n));
  BIO_free(out);
  return text;
}

}  // namespace executor::test
