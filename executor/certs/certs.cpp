/*
 * Reads PEM certificates into a short summary, chooses the certificate and key files to serve, and
 * words failed issuances for users. active_files considers the CA's pair only when the settings
 * ask for it; unservable then vets the files, and a reason it gives travels in the result beside
 * the built-in pair. cert_info_of decodes through the ASN.1 templates declared here, while
 * key_fits goes through OpenSSL's full certificate type because it needs the public key. explain
 * turns an AcmeError into a code with the values its text needs, and _msg joins these to the
 * wording held in entry.
 */
#include "executor/core/platform.h"
#include "executor/certs/certs.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "executor/certs/acme.h"
#include "executor/certs/ossl.h"
#include "executor/certs/tls.h"
#include "executor/core/text.h"
#include "executor/core/util.h"
#include "executor/store/settings.h"

namespace executor::certs {

namespace fs = std::filesystem;

namespace {

// An empty folder stands for the default one. active_files resolves it once, so that the CA's pair
// and the built-in pair are looked up under the same folder.
std::string folder_or_default(const std::string& ddir) { return ddir.empty() ? data_dir() : ddir; }

// A validity date in UTC; nothing when it does not decode (a month of 13).
std::optional<std::tm> utc_tm(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return tm;
}

// The offset is literal text, so `tm` must already be in UTC. A four-digit year gives 25
// characters, as in 2031-01-31T08:05:09+00:00, which with the terminator fits the 32 bytes.
std::string utc_text(const std::tm& tm) {
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

// Prints the name with its last stored part first: C=US, O=Example, CN=R1 becomes
// CN=R1,O=Example,C=US.
std::string rfc4514(const X509_NAME* name) {
  ossl::Bio bio(ossl::must(BIO_new(BIO_s_mem()), "a memory buffer"));
  // RFC 2253's order and escapes, with UTF-8 left as it is (as RFC 4514 has it).
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  return ossl::bio_text(bio.get());
}

std::string ip_text(const ASN1_OCTET_STRING* ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  const int len = ASN1_STRING_length(ip);
  const unsigned char* data = ASN1_STRING_get0_data(ip);
  if (len == 4) ::inet_ntop(AF_INET, data, buf, sizeof buf);
  else if (len == 16) ::inet_ntop(AF_INET6, data, buf, sizeof buf);
  return buf;
}

// The DNS names, then the IP addresses, of the subjectAltName extension; an
// empty list without one, nothing when it does not decode.
std::optional<std::vector<std::string>> alt_names(const STACK_OF(X509_EXTENSION)* extensions) {
  int crit = 0;
  ossl::Names names(static_cast<GENERAL_NAMES*>(X509V3_get_d2i(extensions, NID_subject_alt_name, &crit, nullptr)));
  // A null result has several causes, and `crit` tells them apart: -1 means the extension is
  // absent, which is an ordinary certificate without names. A repeated extension or one that fails
  // to decode leaves another value, and the caller then gives up on the certificate.
  if (!names) {
    if (crit == -1) return std::vector<std::string>();  // no such extension
    return std::nullopt;
  }
  std::vector<std::string> dns, ips;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
    if (n->type == GEN_DNS) {
      const ASN1_IA5STRING* s = n->d.dNSName;
      // Built from pointer and length, so the text does not depend on a terminating zero and a
      // zero byte inside the name does not cut it short.
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (n->type == GEN_IPADD) {
      ips.push_back(ip_text(n->d.iPAddress));
    }
  }
  dns.insert(dns.end(), ips.begin(), ips.end());
  return dns;
}

// A certificate's fields as read here, its public key kept as the DER it came
// in: OpenSSL 3.0 builds a key object for every certificate it decodes, about
// 150 us of the 180 us a certificate costs, and nothing here needs the key.
// The layout is X.509's (RFC 5280 section 4.1), decoded as strictly.
struct CertFields {
  // Optional in the template, so null when the certificate leaves it out; the same holds for the
  // two uids and the extensions. The other members are non-null after a successful decode.
  ASN1_INTEGER* version;
  ASN1_INTEGER* serial;
  X509_ALGOR* signature;
  X509_NAME* issuer;
  X509_VAL* validity;
  X509_NAME* subject;
  // ASN1_ANY takes one element of whatever type and keeps its bytes, which is what spares the cost
  // of building a key. Giving this member a public key type would bring that cost back.
  ASN1_TYPE* key;
  ASN1_BIT_STRING* issuer_uid;
  ASN1_BIT_STRING* subject_uid;
  // Null for a certificate without extensions; alt_names then reports an empty list, not a
  // failure.
  STACK_OF(X509_EXTENSION)* extensions;
};
// The outer sequence around the fields. The algorithm and signature are not used after decoding,
// but the template must list them because the decoder expects the whole sequence.
struct SignedCertFields {
  CertFields* fields;
  X509_ALGOR* algorithm;
  ASN1_BIT_STRING* signature;
};

}  // namespace

// The templates drive both decoding and freeing. Their entries must stay in the order of the
// encoded sequence, and the last argument of the tagged ones is the context tag: version 0,
// issuer_uid 1, subject_uid 2, extensions 3. EXP wraps the value in a tag of its own, IMP replaces
// the value's tag; swapping them makes certificates with that field fail to decode.
ASN1_SEQUENCE(CertFields) = {
    ASN1_EXP_OPT(CertFields, version, ASN1_INTEGER, 0),
    ASN1_SIMPLE(CertFields, serial, ASN1_INTEGER),
    ASN1_SIMPLE(CertFields, signature, X509_ALGOR),
    ASN1_SIMPLE(CertFields, issuer, X509_NAME),
    ASN1_SIMPLE(CertFields, validity, X509_VAL),
    ASN1_SIMPLE(CertFields, subject, X509_NAME),
    ASN1_SIMPLE(CertFields, key, ASN1_ANY),
    ASN1_IMP_OPT(CertFields, issuer_uid, ASN1_BIT_STRING, 1),
    ASN1_IMP_OPT(CertFields, subject_uid, ASN1_BIT_STRING, 2),
    ASN1_EXP_SEQUENCE_OF_OPT(CertFields, extensions, X509_EXTENSION, 3),
} ASN1_SEQUENCE_END(CertFields)

ASN1_SEQUENCE(SignedCertFields) = {
    ASN1_SIMPLE(SignedCertFields, fields, CertFields),
    ASN1_SIMPLE(SignedCertFields, algorithm, X509_ALGOR),
    ASN1_SIMPLE(SignedCertFields, signature, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(SignedCertFields)

namespace {

// Frees the whole tree by its template, nested fields included. Pointers taken out of a
// certificate, such as its names or dates, therefore end with the CertPtr.
struct FreeCert {
  void operator()(SignedCertFields* c) const {
    ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(c), ASN1_ITEM_rptr(SignedCertFields));
  }
};
using CertPtr = std::unique_ptr<SignedCertFields, FreeCert>;

// The first certificate of PEM text (other blocks before it skipped).
CertPtr read_first_certificate(std::string_view pem) {
  // OpenSSL takes the length as an int, and a negative one makes it look for a terminating zero,
  // which a string_view need not have. 2147483648 bytes would turn into such a length.
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return nullptr;
  // The buffer reads `pem` in place without copying it, so the text must stay alive as long as
  // `bio`.
  ossl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  CertPtr cert;
  // Only the first certificate block is tried: if its contents do not decode, later blocks are not
  // looked at and the result is null.
  if (PEM_bytes_read_bio(&der, &len, nullptr, PEM_STRING_X509, bio.get(), nullptr, nullptr) == 1) {
    // Decoding advances the pointer it is given, so a second one is used and `der` still points to
    // the start of the allocation when it is freed.
    const unsigned char* p = der;
    ASN1_VALUE* decoded = ASN1_item_d2i(nullptr, &p, len, ASN1_ITEM_rptr(SignedCertFields));
    cert.reset(reinterpret_cast<SignedCertFields*>(decoded));
    OPENSSL_free(der);
  }
  // Text without a certificate also leaves an entry in the thread's OpenSSL error queue. Clearing
  // it keeps a later call from reporting this failure as its own.
  ERR_clear_error();
  return cert;
}

}  // namespace

// Builds <folder>/tls/acme, the place where active_files expects cert.pem and key.pem.
std::string _dir(const std::string& ddir) {
  return platform::utf8_under(platform::utf8_under(folder_or_default(ddir), "tls"), "acme");
}

Json CertInfo::json() const {
  return object_of("names", names, "not_before", not_before, "not_after", not_after, "issuer", issuer, "self_signed",
                   self_signed, "lifetime_s", lifetime_s);
}

std::optional<CertInfo> cert_info_of(std::string_view pem) {
  const CertPtr cert = read_first_certificate(pem);
  if (!cert) return std::nullopt;
  const CertFields& x = *cert->fields;
  // The decoder keeps the extensions and dates as they came: a name list or
  // a date that does not decode makes the certificate unreadable here.
  std::optional<std::vector<std::string>> names = alt_names(x.extensions);
  // Both dates are decoded before the difference is taken, and one unreadable part is enough to
  // give no result: callers get a complete CertInfo or none.
  const std::optional<std::tm> from = utc_tm(x.validity->notBefore);
  const std::optional<std::tm> to = utc_tm(x.validity->notAfter);
  int days = 0, secs = 0;
  const bool period = names && from && to && ASN1_TIME_diff(&days, &secs, x.validity->notBefore, x.validity->notAfter) == 1;
  ERR_clear_error();
  if (!period) return std::nullopt;
  CertInfo info;
  info.names = std::move(*names);
  info.not_before = utc_text(*from);
  info.not_after = utc_text(*to);
  // The same moment as not_after, as a number, which unservable compares with the clock.
  info.not_after_time = platform::utc_from_tm(*to);
  info.issuer = rfc4514(x.issuer);
  // Compares the two names only; the signature plays no part in this flag.
  info.self_signed = X509_NAME_cmp(x.issuer, x.subject) == 0;
  // Computed as double because an int would overflow beyond 24855 days, about 68 years. A period
  // of 6 days and 57600 seconds gives 576000.
  info.lifetime_s = static_cast<double>(days) * 86400.0 + secs;
  return info;
}

namespace {

// Nothing when the file cannot be opened or reading breaks off; an empty file is a success and
// gives an empty string.
std::optional<std::string> file_text(const std::string& path) {
  std::ifstream f(platform::utf8_path(path), std::ios::binary);
  if (!f) return std::nullopt;
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return std::nullopt;
  return bytes;
}

using KeyPtr = std::unique_ptr<EVP_PKEY, ossl::Deleter<EVP_PKEY_free>>;

// Whether the PEM key `key` is the key of the first certificate of `chain`.
bool key_fits(const std::string& chain, const std::string& key) {
  if (chain.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return false;
  ossl::Bio cert_bio(BIO_new_mem_buf(chain.data(), static_cast<int>(chain.size())));
  ossl::Bio key_bio(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())));
  if (!cert_bio || !key_bio) return false;
  // Takes the first certificate of the chain, the same one cert_info_of describes, so the dates
  // and the key are checked against one certificate.
  ossl::X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  KeyPtr pkey(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  // The check compares the public halves. A mismatch also queues an OpenSSL error, hence the
  // clearing before the return.
  const bool fits = cert && pkey && X509_check_private_key(cert.get(), pkey.get()) == 1;
  ERR_clear_error();
  return fits;
}

// Why the CA's pair in `acme` cannot be served; empty when it can.
std::string unservable(const fs::path& acme) {
  const std::optional<std::string> chain = file_text(platform::path_utf8(acme / "cert.pem"));
  if (!chain) return "its certificate file cannot be read";
  const std::optional<CertInfo> info = cert_info_of(*chain);
  if (!info) return "its certificate does not decode";
  // A certificate whose end is the current second already counts as run out.
  if (info->not_after_time <= std::time(nullptr)) return "its certificate ran out";
  const std::optional<std::string> key = file_text(platform::path_utf8(acme / "key.pem"));
  if (!key) return "its key file cannot be read";
  if (!key_fits(*chain, *key)) return "its key does not fit its certificate";
  return "";
}

}  // namespace

// Folds an unreadable file and an undecodable certificate into one empty result. unservable makes
// the two steps itself because it words them differently.
std::optional<CertInfo> cert_info(const std::string& path) {
  const std::optional<std::string> bytes = file_text(path);
  if (!bytes) return std::nullopt;
  return cert_info_of(*bytes);
}

const char* source_word(CertSource s) { return s == CertSource::letsencrypt ? "letsencrypt" : "builtin"; }

// The files are examined anew on each call, so a CA pair that has run out gives way to the
// built-in one without a change of settings.
ActiveFiles active_files(const Settings& settings, const std::string& ddir, const std::string& host) {
  const std::string folder = folder_or_default(ddir);
  const Json https = settings.section("https");
  // Points into the local `https`, which must outlive it. The key is tested first because [] on a
  // const object requires it to exist.
  const Json* mode = https.is_object() && https.contains("mode") ? &https["mode"] : nullptr;
  std::string passed_over;
  // A missing mode, one that is no string or another word leads to the built-in pair with
  // `passed_over` empty; a non-empty reason thus means that the CA's pair was wanted but could not
  // be served.
  if (mode && mode->is_string() && mode->get_ref<const std::string&>() == "letsencrypt") {
    const fs::path acme = platform::utf8_path(_dir(folder));
    passed_over = unservable(acme);
    if (passed_over.empty())
      return {platform::path_utf8(acme / "cert.pem"), platform::path_utf8(acme / "key.pem"), CertSource::letsencrypt};
  }
  // Reached only when the CA's pair is not used, so ensure_cert is not called while that pair is
  // being served.
  CertFiles built_in = ensure_cert(folder, host);
  return {built_in.cert_path, built_in.key_path, CertSource::builtin, passed_over};
}

// ---- explanations

Json Explanation::json() const {
  return object_of("code", code, "title", title, "message", message, "fix", fix, "detail", detail);
}

namespace {

// Let's Encrypt's issuer domain name in CAA records.
constexpr char CAA_ISSUER[] = "letsencrypt.org";
constexpr char SAMPLE_DOMAIN[] = "trade.example.com";

struct Entry {
  std::string title, message;
  std::vector<std::string> fix;
};

// Chooses the wording by exact match of the code; one without a branch, such as "other", gets the
// general text at the end. Most values are inserted as they are, so a caller must fill those its
// code uses: an empty one leaves a gap in the sentence.
Entry entry(const std::string& code, const MsgValues& v) {
  const std::string& addr = v.addr;
  if (code == "not_server")
    return {"Not needed on this computer",
            "This executor is set up to be used only on this computer, so it doesn't use HTTPS and doesn't need a "
            "certificate.",
            {"Keep opening it on this computer.",
             "Free certificates are for an executor installed on a cloud server that you open from your phone or "
             "other computers."}};
  if (code == "no_public_ip")
    return {"Couldn't find this computer's internet address",
            "The executor couldn't work out the public IP address of this computer.",
            {"Check the internet connection and try again.", "Or use a domain name that points to this server."}};
  if (code == "private_ip")
    return {"That address can't get a certificate",
            addr + " is a private address used only inside a home or company network. Let's Encrypt can only give "
                   "certificates to public internet addresses.",
            {"On a home or office PC you don't need a certificate: open the executor on this computer.",
             "On a cloud server, use its public (static) IP or a domain name."}};
  if (code == "behind_router")
    return {"This computer is behind a router",
            "Its internet address is " + v.public_ip + ", but the computer itself is " + v.local +
                ". That's normal for a home or office PC: the internet can't reach it directly, so Let's Encrypt "
                "can't check it and can't give it a certificate.",
            {"You don't need a certificate here: open the executor on this computer, and use websocket delivery for "
             "Zentrovia alerts (Settings > Signal sources).",
             "Only if your router forwards port 80 to this computer, press Try anyway."}};
  if (code == "port_in_use")
    return {"Port 80 is already in use",
            "Another program on this computer is already using port 80 (often a web server such as IIS, Apache or "
            "nginx). Let's Encrypt checks this computer on port 80, so the executor needs it for a few seconds.",
            {"Stop that program and try again.", "Or install the executor on a server where port 80 is free."}};
  if (code == "port_denied")
    return {"The executor isn't allowed to use port 80",
            "This computer didn't let the executor open port 80. On most computers port 80 needs administrator "
            "rights.",
            {"On a server, use the Docker setup from the install guide (it maps port 80 for you).",
             "On a home PC you don't need a certificate: open the executor on this computer."}};
  if (code == "unreachable")
    return {"Let's Encrypt couldn't reach this executor",
            "Let's Encrypt tried " + addr +
                " on port 80 from the internet and got no answer. Usually a firewall is blocking port 80.",
            {"On a cloud server: open port 80 (TCP) to everyone (0.0.0.0/0) in its firewall or security group, then "
             "try again. The executor only answers Let's Encrypt's check there.",
             "On a home or office PC this is expected: you don't need a certificate there."}};
  if (code == "refused")
    return {"Nothing answered on port 80", "Let's Encrypt reached " + addr + ", but nothing there answered on port 80.",
            {"If you use Docker, check that port 80 is mapped to the executor (-p 80:8080).",
             "Check that " + addr +
                 " is really this server's address. If it belongs to a router, the router isn't passing port 80 to "
                 "this computer."}};
  if (code == "wrong_answer")
    return {"Something else answered on port 80",
            "Let's Encrypt reached " + addr + " on port 80, but the answer didn't come from this executor.",
            {"Check that " + addr + " is really this server's address.",
             "Check that no other web server or load balancer sits in front of this server on port 80."}};
  if (code == "dns")
    return {"The domain name doesn't point to this server",
            "Let's Encrypt couldn't find " + addr + ", or it doesn't point to this server" +
                (v.public_ip.empty() ? "" : " (" + v.public_ip + ")") + ".",
            {"Add an A record for " + addr + " pointing to " +
             (v.public_ip.empty() ? std::string("this server\u2019s public IP") : v.public_ip) +
             " at your domain provider, wait a few minutes, then try again."}};
  // Needs `resolved` and `public_ip` both filled, as there is no substitute wording here. explain
  // does not produce this code.
  if (code == "dns_mismatch")
    return {"The domain name points somewhere else",
            addr + " points to " + v.resolved + ", but this server's address is " + v.public_ip + ".",
            {"Change the A record for " + addr + " to " + v.public_ip +
             " at your domain provider, wait a few minutes, then try again."}};
  if (code == "caa")
    return {"Your domain doesn't allow Let's Encrypt",
            "The domain " + addr + " has a setting (a CAA record) that doesn't allow Let's Encrypt certificates.",
            {std::string("Add ") + CAA_ISSUER + " to the domain's CAA record, or remove the CAA record."}};
  if (code == "ip_not_supported")
    return {"Let's Encrypt won't certify this address",
            "Let's Encrypt refused a certificate for the IP address " + addr + ".",
            {"Use a domain name that points to this server instead (a free one from DuckDNS works)."}};
  if (code == "rate_limited")
    return {"Too many tries for now",
            "Let's Encrypt limits how many certificates one address or name can get in a period.",
            {"Wait and try again later. The executor keeps using its current certificate meanwhile."}};
  if (code == "no_internet")
    return {"Couldn't reach Let's Encrypt", "The executor couldn't connect to Let's Encrypt.",
            {"Check this server's internet connection and try again."}};
  if (code == "not_agreed")
    return {"Please accept the terms",
            "Let's Encrypt asks you to accept its subscriber agreement before it issues a certificate.",
            {"Tick the box to accept, then try again."}};
  if (code == "bad_domain")
    return {"That isn't a domain name",
            "\u201c" + addr + "\u201d doesn't look like a domain name (for example: " + SAMPLE_DOMAIN + ").",
            {"Type the full name, without https:// or a path."}};
  // The CA's own detail serves as the message, since nothing more specific is known.
  return {"Let's Encrypt refused the certificate", v.detail.empty() ? "Unknown reason." : v.detail,
          {"Try again in a few minutes.", "If it keeps failing, use the built-in certificate meanwhile."}};
}

// Finds parts of words too, and expects `low` and `words` in lower case.
bool mentions(const std::string& low, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (low.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

// The code is returned as given even when entry had no branch for it, and the detail goes along
// unchanged beside the friendlier text.
Explanation _msg(const std::string& code, const MsgValues& values) {
  Entry e = entry(code, values);
  return {code, std::move(e.title), std::move(e.message), std::move(e.fix), values.detail};
}

Explanation explain(const AcmeError& e, const std::string& addr, const std::string& public_ip) {
  const std::string& code = e.code;
  // Lowered only for searching; the user is shown the detail in its original case.
  const std::string low = to_lower(e.detail);
  MsgValues v;
  v.addr = addr;
  v.detail = e.detail;
  // The detail separates a closed port from silence: "Connection refused" becomes "refused",
  // "Timeout during connect" becomes "unreachable".
  if (code == "connection") return _msg(mentions(low, {"refused"}) ? "refused" : "unreachable", v);
  // These codes normally mean that a wrong answer came back, but a detail that speaks of a timeout
  // means none came, so the advice about firewalls fits better.
  if (code == "unauthorized" || code == "incorrectResponse")
    return _msg(mentions(low, {"timeout", "timed out"}) ? "unreachable" : "wrong_answer", v);
  if (code == "dns") {
    // Filled for this code alone, because the DNS text is the only one chosen here that tells the
    // user which address to point the name to.
    v.public_ip = public_ip;
    return _msg("dns", v);
  }
  if (code == "caa") return _msg("caa", v);
  // The advice to use a domain name instead helps only when an address was refused; a refused name
  // gets the general text with the CA's detail.
  if (code == "rejectedIdentifier" || code == "unsupportedIdentifier")
    return _msg(is_ip(addr) ? "ip_not_supported" : "other", v);
  // A malformed request for a domain name does not stop here: it falls through to the general text
  // below.
  if (code == "malformed" && is_ip(addr)) return _msg("ip_not_supported", v);
  v.addr.clear();
  if (code == "rateLimited") return _msg("rate_limited", v);
  if (code == "no_internet") return _msg("no_internet", v);
  // Without a detail the CA's code takes its place, so "badNonce" is shown instead of "Unknown
  // reason.".
  if (v.detail.empty()) v.detail = code;
  return _msg("other", v);
}

}  // namespace executor::certs
