#include "executor/certs/ossl.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <openssl/err.h>

#include "executor/certs/acme.h"

namespace executor::certs::ossl {

std::runtime_error error(std::string_view what) {
  std::string text(what);
  bool first = true;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += first ? ": " : "; ";
    text += buf;
    first = false;
  }
  return std::runtime_error(text);
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

void add_name(GENERAL_NAMES* names, const std::string& value) {
  GENERAL_NAME* name = nullptr;
  if (is_ip(value)) {
    ASN1_OCTET_STRING* ip = must(a2i_IPADDRESS(value.c_str()), "an IP address entry");
    name = GENERAL_NAME_new();
    if (!name) {
      ASN1_OCTET_STRING_free(ip);
      throw error("an IP address entry");
    }
    GENERAL_NAME_set0_value(name, GEN_IPADD, ip);
  } else {
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    if (!dns || !ASN1_STRING_set(dns, value.data(), static_cast<int>(value.size()))) {
      ASN1_IA5STRING_free(dns);
      throw error("a DNS name entry");
    }
    name = GENERAL_NAME_new();
    if (!name) {
      ASN1_IA5STRING_free(dns);
      throw error("a DNS name entry");
    }
    GENERAL_NAME_set0_value(name, GEN_DNS, dns);
  }
  if (!sk_GENERAL_NAME_push(names, name)) {
    GENERAL_NAME_free(name);
    throw error("a subjectAltName list");
  }
}

X509Ext alt_names_extension(GENERAL_NAMES* names) {
  return X509Ext(must(X509V3_EXT_i2d(NID_subject_alt_name, 0, names), "the subjectAltName extension"));
}

X509Name common_name(const std::string& cn) {
  X509Name name(must(X509_NAME_new(), "a name"));
  must(X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                  static_cast<int>(cn.size()), -1, 0),
       "the commonName");
  return name;
}

}  // namespace executor::certs::ossl
