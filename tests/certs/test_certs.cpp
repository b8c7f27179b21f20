// What a certificate file says, which pair a server-mode executor serves,
// and the explanations of failed orders.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <regex>

#include "executor/certs/acme.h"
#include "executor/certs/certs.h"
#include "executor/certs/tls.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "tests/certs/make_cert.h"
#include "tests/support/support.h"

namespace executor::test {
namespace test_certs {

using certs::active_files;
using certs::cert_info;
using certs::CertSource;

// The file holds two certificates: the made one, then the self-signed built-in one. Reading the
// second would give self_signed true and other names, so the values below also tell which of them
// was read.
TEST(CertInfo, ReadsTheFirstCertificateOfAChainInItsMembersOrder) {
  TempDir dir;
  const auto key = certs::new_key();
  const fs::path chain = dir.path() / "chain.pem";
  write_file(chain, make_cert(key, 90 * 86400, "DNS:a.example.com, IP:203.0.113.7, IP:2001:db8::1, DNS:b.example.com") +
                        read_file(certs::ensure_cert(dir.str(), "").cert_path));
  const auto info = cert_info(chain.string());
  ASSERT_TRUE(info);
  const Json j = info->json();
  // The expected order is not alphabetical, so Json has to keep the order of insertion; sorted
  // keys would begin with issuer.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"names", "not_before", "not_after", "issuer", "self_signed", "lifetime_s"}));
  // DNS names come before addresses, each group in the order of the certificate: a, IP, IP, b
  // becomes a, b, IP, IP.
  EXPECT_EQ(j["names"], Json::parse(R"(["a.example.com", "b.example.com", "203.0.113.7", "2001:db8::1"])"));
  // regex_match has to cover the whole text, so fractions of a second or a Z in place of +00:00
  // fail.
  const std::regex utc("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\+00:00");
  EXPECT_TRUE(std::regex_match(info->not_before, utc)) << info->not_before;
  EXPECT_TRUE(std::regex_match(info->not_after, utc)) << info->not_after;
  // The comma inside the organisation's name is escaped, so it can't be taken for the one between
  // two parts.
  EXPECT_EQ(info->issuer, "CN=Test Issuer,O=Test\\, Inc.");
  EXPECT_FALSE(info->self_signed);
  // make_cert starts the validity an hour back: 7776000 seconds ahead and 3600 behind make
  // 7779600.
  EXPECT_EQ(j["lifetime_s"], 90.0 * 86400 + 3600);
  // Json compares 7779600 and 7779600.0 as equal, so the floating type needs a check of its own.
  EXPECT_TRUE(j["lifetime_s"].is_number_float());
}

// Two outcomes that callers must be able to keep apart: a certificate without names is readable
// and has an empty list, while a file that yields no certificate gives an empty optional.
TEST(CertInfo, NoAltNamesGiveAnEmptyListAndUnreadableFilesGiveNone) {
  TempDir dir;
  const fs::path bare = dir.path() / "bare.pem";
  write_file(bare, make_cert(certs::new_key(), 3600));
  const auto info = cert_info(bare.string());
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->names.empty());
  EXPECT_EQ(info->json()["names"], Json::array());

  write_file(dir.path() / "garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  write_file(dir.path() / "key.pem", certs::key_pem(certs::new_key()));
  // A certificate cut short in the middle (its PEM lines still whole).
  const std::string whole = make_cert(certs::new_key(), 3600);
  // Finds the first line end at or after the middle. cut + 1 keeps it, so the END line stands on a
  // line of its own; the block still looks whole as PEM and fails only when its content is
  // decoded.
  const size_t cut = whole.find('\n', whole.size() / 2);
  write_file(dir.path() / "cut.pem", whole.substr(0, cut + 1) + "-----END CERTIFICATE-----\n");
  // A key block before the certificate is passed over.
  write_file(dir.path() / "key_then_cert.pem", read_file(dir.path() / "key.pem") + whole);
  EXPECT_TRUE(cert_info((dir.path() / "key_then_cert.pem").string()));
  // Text that is not base64, a block of another kind, a shortened certificate and no file at all:
  // none may throw, each gives an empty optional.
  for (const char* name : {"garbage.pem", "key.pem", "cut.pem", "missing.pem"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(cert_info((dir.path() / name).string()));
  }
}

// A name list or a date that does not decode makes the certificate
// unreadable, as a cut one is: every caller then falls back as it does for
// a missing file.
TEST(CertInfo, ANameListOrDateThatDoesNotDecodeGivesNone) {
  TempDir dir;
  const std::string good = make_cert(certs::new_key(), 86400, "DNS:a.example.com");
  // Each case spoils one field. DER: makes OpenSSL take the bytes after it as the extension's raw
  // value; the second argument of with_month_13 picks the date, 0 for notBefore and 1 for
  // notAfter.
  const struct {
    const char* what;
    std::string pem;
  } cases[] = {
      {"subjectAltName=DER:0500", make_cert(certs::new_key(), 86400, "DER:0500")},
      {"a notBefore month of 13", with_month_13(good, 0)},
      {"a notAfter month of 13", with_month_13(good, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = dir.path() / "cert.pem";
    write_file(file, c.pem);
    EXPECT_FALSE(cert_info(file.string()));
    EXPECT_FALSE(certs::cert_info_of(c.pem));
  }
  // The control: the undamaged certificate decodes, so the two date cases fail because of the
  // changed month alone.
  ASSERT_TRUE(certs::cert_info_of(good));
  EXPECT_EQ(certs::cert_info_of(good)->names, std::vector<std::string>{"a.example.com"});
}

// The order of the members matters: store opens its database inside dir and settings refers to
// store, so dir is declared first and destroyed last.
class ActiveFiles : public ::testing::Test {
 protected:
  TempDir dir;
  Store store{(dir.path() / "executor.db").string()};
  Settings settings{store};
  fs::path acme = certs::_dir(dir.str());
  certs::Key key = certs::new_key();

  // Writes a pair for the fixture's key. end_s counts from now, so -1 gives a certificate that ran
  // out a second ago. With with_key false an older key.pem stays where it is; a case that needs it
  // absent must empty the directory first.
  void letsencrypt_pair(long end_s, bool with_key = true) {
    fs::create_directories(acme);
    write_file(acme / "cert.pem", make_cert(key, end_s, "IP:198.51.100.3"));
    if (with_key) write_file(acme / "key.pem", certs::key_pem(key));
  }
  void mode(const std::string& m) { settings.update(Json{{"https", {{"mode", m}}}}); }
  // Written with certs:: because inside this class the plain name ActiveFiles means the fixture.
  // The host given here differs from the address in letsencrypt_pair's certificate.
  certs::ActiveFiles pick() { return active_files(settings, dir.str(), "203.0.113.7"); }
};

TEST_F(ActiveFiles, TakesTheLetsEncryptPairOnlyWhenChosenReadableKeyedAndUnexpired) {
  EXPECT_EQ(certs::_dir(dir.str()), (dir.path() / "tls" / "acme").string());
  EXPECT_FALSE(fs::exists(acme));  // _dir makes nothing
  letsencrypt_pair(86400);
  // Issued for another address than the host given: still served.
  mode("letsencrypt");
  auto picked = pick();
  EXPECT_EQ(picked.source, CertSource::letsencrypt);
  EXPECT_EQ(picked.cert_path, (acme / "cert.pem").string());
  EXPECT_EQ(picked.key_path, (acme / "key.pem").string());
  EXPECT_STREQ(certs::source_word(picked.source), "letsencrypt");
  EXPECT_FALSE(fs::exists(dir.path() / "tls" / "cert.pem"));  // nothing built-in made meanwhile

  EXPECT_EQ(picked.passed_over, "");

  // The Let's Encrypt files are still there and still valid; the mode alone decides against them,
  // and the built-in pair is made on demand.
  mode("builtin");
  picked = pick();
  EXPECT_EQ(picked.source, CertSource::builtin);
  EXPECT_EQ(picked.cert_path, (dir.path() / "tls" / "cert.pem").string());
  // The host passed to active_files goes into the built-in certificate, next to the loopback
  // names.
  EXPECT_EQ(certs::cert_info(picked.cert_path)->names, (std::vector<std::string>{"localhost", "203.0.113.7", "127.0.0.1"}));
}

// Each case breaks one condition. The caller must get a pair from the built-in files every time,
// and passed_over must name the condition that failed.
TEST_F(ActiveFiles, FallsBackToTheBuiltinPairWhenTheLetsEncryptOneCannotServe) {
  mode("letsencrypt");
  struct Case {
    const char* what;
    // Runs after the directory was removed, so a case builds its whole state; "no files" leaves it
    // missing.
    std::function<void()> arrange;
    std::string why;  // the pair was passed over
  } cases[] = {
      {"no files", [] {}, "its certificate file cannot be read"},
      {"expired a second ago", [&] { letsencrypt_pair(-1); }, "its certificate ran out"},
      {"no key beside it", [&] { letsencrypt_pair(86400, false); }, "its key file cannot be read"},
      {"a certificate that does not parse", [&] {
         // Starts from a good pair and overwrites one file, so the key is in order and the reason
         // can only come from the certificate.
         letsencrypt_pair(86400);
         write_file(acme / "cert.pem", "garbage");
       }, "its certificate does not decode"},
      {"a date that does not decode", [&] {
         letsencrypt_pair(86400);
         // An end date that can't be read counts as a certificate that does not decode, not as one
         // that ran out.
         write_file(acme / "cert.pem", with_month_13(read_file(acme / "cert.pem"), 1));
       }, "its certificate does not decode"},
      {"names that do not decode", [&] {
         letsencrypt_pair(86400);
         write_file(acme / "cert.pem", make_cert(key, 86400, "DER:0500"));
       }, "its certificate does not decode"},
      // Served, it would fail to load and the built-in pair would go out
      // while the status named this one.
      {"a key that is not the certificate's", [&] {
         // Both files parse on their own here; only comparing the key with the certificate shows
         // that they don't belong together.
         letsencrypt_pair(86400);
         write_file(acme / "key.pem", certs::key_pem(certs::new_key()));
       }, "its key does not fit its certificate"},
      {"a key file that holds no key", [&] {
         // The file can be read, so the reason is not the one for a missing key: text without a
         // key is reported like a foreign key.
         letsencrypt_pair(86400);
         write_file(acme / "key.pem", "garbage");
       }, "its key does not fit its certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, "no key beside it" would find the key of the case before it, which fits, and
    // the pair would be served.
    fs::remove_all(acme);
    c.arrange();
    const auto picked = pick();
    EXPECT_EQ(picked.source, CertSource::builtin);
    EXPECT_EQ(picked.passed_over, c.why);
    EXPECT_EQ(picked.cert_path, (dir.path() / "tls" / "cert.pem").string());
    EXPECT_TRUE(fs::exists(picked.key_path));
  }
}

// ---- explanations

certs::Explanation explained(const std::string& code, const std::string& detail, const std::string& addr,
                             const std::string& public_ip = "") {
  return certs::explain(certs::AcmeError(code, detail, 400), addr, public_ip);
}

TEST(Explain, PicksTheMessageByCodeAndDetail) {
  struct Case {
    std::string code, detail, addr, want;
  } cases[] = {
      {"connection", "Connection REFUSED by 203.0.113.7:80", "203.0.113.7", "refused"},
      {"connection", "Timeout during connect", "203.0.113.7", "unreachable"},
      {"connection", "connection reset by peer", "203.0.113.7", "unreachable"},
      {"unauthorized", "Fetching http://x: Timed Out", "203.0.113.7", "unreachable"},
      {"incorrectResponse", "request TIMEOUT", "203.0.113.7", "unreachable"},
      {"unauthorized", "The key authorization file did not match", "203.0.113.7", "wrong_answer"},
      {"incorrectResponse", "", "203.0.113.7", "wrong_answer"},
      {"dns", "NXDOMAIN", "executor.example.com", "dns"},
      {"caa", "CAA forbids", "executor.example.com", "caa"},
      {"rejectedIdentifier", "no IPs", "203.0.113.7", "ip_not_supported"},
      {"unsupportedIdentifier", "", "2001:db8::1", "ip_not_supported"},
      {"rejectedIdentifier", "policy forbids", "executor.example.com", "other"},
      {"malformed", "bad", "203.0.113.7", "ip_not_supported"},
      {"malformed", "bad", "executor.example.com", "other"},
      {"rateLimited", "too many", "203.0.113.7", "rate_limited"},
      {"no_internet", "Could not resolve host", "203.0.113.7", "no_internet"},
      {"badNonce", "", "203.0.113.7", "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code + " / " + c.detail);
    const auto e = explained(c.code, c.detail, c.addr);
    EXPECT_EQ(e.code, c.want);
    // An empty detail is replaced by the code only in the fallback: badNonce gives "badNonce",
    // while incorrectResponse without a detail keeps "".
    EXPECT_EQ(e.detail, c.detail.empty() && c.want == "other" ? c.code : c.detail);
  }
}

TEST(Explain, FallbackShowsTheDetailOrTheCode) {
  // For a domain name this code ends in the fallback, so the CA's own words become the message.
  auto e = explained("rejectedIdentifier", "Policy forbids issuing for name", "executor.example.com");
  EXPECT_EQ(e.title, "Let's Encrypt refused the certificate");
  EXPECT_EQ(e.message, "Policy forbids issuing for name");
  e = explained("order_invalid", "", "203.0.113.7");
  EXPECT_EQ(e.message, "order_invalid");
  EXPECT_EQ(e.detail, "order_invalid");
  const auto none = certs::_msg("other");
  EXPECT_EQ(none.message, "Unknown reason.");
  EXPECT_EQ(none.detail, "");
  EXPECT_EQ(none.fix, (std::vector<std::string>{"Try again in a few minutes.",
                                                "If it keeps failing, use the built-in certificate meanwhile."}));
  // An unknown code gets the fallback's title but keeps its own code, so a caller can still tell
  // which one it was.
  EXPECT_EQ(certs::_msg("no_such_code").title, "Let's Encrypt refused the certificate");
  EXPECT_EQ(certs::_msg("no_such_code").code, "no_such_code");
}

// v gathers values from step to step, so the order of the assignments matters: the first dns check
// needs public_ip to be still empty.
TEST(Msg, FillsInTheValuesWordForWord) {
  certs::MsgValues v;
  v.addr = "executor.example.com";
  auto dns = certs::_msg("dns", v);
  EXPECT_EQ(dns.message, "Let's Encrypt couldn't find executor.example.com, or it doesn't point to this server.");
  EXPECT_EQ(dns.fix, std::vector<std::string>{"Add an A record for executor.example.com pointing to this server\u2019s "
                                              "public IP at your domain provider, wait a few minutes, then try again."});
  // A known public address changes two places: it is added in brackets to the message, and it
  // replaces the words for it in the fix.
  v.public_ip = "203.0.113.7";
  dns = certs::_msg("dns", v);
  EXPECT_EQ(dns.message,
            "Let's Encrypt couldn't find executor.example.com, or it doesn't point to this server (203.0.113.7).");
  EXPECT_EQ(dns.fix.front(), "Add an A record for executor.example.com pointing to 203.0.113.7 at your domain "
                             "provider, wait a few minutes, then try again.");
  // The same through explain, which passes the public address for dns only.
  EXPECT_EQ(explained("dns", "x", "executor.example.com", "203.0.113.7").message, dns.message);
  EXPECT_EQ(explained("caa", "x", "executor.example.com", "203.0.113.7").message,
            "The domain executor.example.com has a setting (a CAA record) that doesn't allow Let's Encrypt "
            "certificates.");

  v.resolved = "198.51.100.10, 198.51.100.9";
  EXPECT_EQ(certs::_msg("dns_mismatch", v).message,
            "executor.example.com points to 198.51.100.10, 198.51.100.9, but this server's address is 203.0.113.7.");
  // The message quotes the text as typed, scheme and capitals included; nothing is cleaned on the
  // way.
  v.addr = "https://Executor.example.com/";
  const auto bad = certs::_msg("bad_domain", v);
  EXPECT_EQ(bad.message, "\u201chttps://Executor.example.com/\u201d doesn't look like a domain name (for example: "
                         "trade.example.com).");
  EXPECT_EQ(bad.fix, std::vector<std::string>{"Type the full name, without https:// or a path."});
  v.local = "192.168.1.20";
  EXPECT_EQ(certs::_msg("behind_router", v).message,
            "Its internet address is 203.0.113.7, but the computer itself is 192.168.1.20. That's normal for a home "
            "or office PC: the internet can't reach it directly, so Let's Encrypt can't check it and can't give it "
            "a certificate.");
  v.addr = "203.0.113.7";
  const auto refused = certs::_msg("refused", v);
  EXPECT_EQ(refused.fix.back(), "Check that 203.0.113.7 is really this server's address. If it belongs to a router, "
                                "the router isn't passing port 80 to this computer.");
  EXPECT_EQ(certs::_msg("caa", v).fix.front(),
            "Add letsencrypt.org to the domain's CAA record, or remove the CAA record.");
}

// A code without an entry would get the fallback's title and fail here. The fallback itself,
// "other", is not in the list; its own test is above.
TEST(Msg, EveryEntryHasItsTitleAndANewFixListPerCall) {
  const std::vector<std::pair<std::string, std::string>> titles = {
      {"not_server", "Not needed on this computer"},
      {"no_public_ip", "Couldn't find this computer's internet address"},
      {"private_ip", "That address can't get a certificate"},
      {"behind_router", "This computer is behind a router"},
      {"port_in_use", "Port 80 is already in use"},
      {"port_denied", "The executor isn't allowed to use port 80"},
      {"unreachable", "Let's Encrypt couldn't reach this executor"},
      {"refused", "Nothing answered on port 80"},
      {"wrong_answer", "Something else answered on port 80"},
      {"dns", "The domain name doesn't point to this server"},
      {"dns_mismatch", "The domain name points somewhere else"},
      {"caa", "Your domain doesn't allow Let's Encrypt"},
      {"ip_not_supported", "Let's Encrypt won't certify this address"},
      {"rate_limited", "Too many tries for now"},
      {"no_internet", "Couldn't reach Let's Encrypt"},
      {"not_agreed", "Please accept the terms"},
      {"bad_domain", "That isn't a domain name"},
  };
  certs::MsgValues v;
  v.detail = "low-level text";
  for (const auto& [code, title] : titles) {
    SCOPED_TRACE(code);
    auto first = certs::_msg(code, v);
    EXPECT_EQ(first.title, title);
    EXPECT_EQ(first.detail, "low-level text");
    const Json j = first.json();
    EXPECT_EQ(j.begin().key(), "code");
    EXPECT_EQ(j["code"], code);
    // An assertion that stops the test, because front() of an empty list is undefined.
    ASSERT_FALSE(first.fix.empty());
    // The returned list is changed on purpose: if _msg handed out a shared one, the next call
    // would begin with "changed".
    first.fix.front() = "changed";
    first.fix.push_back("more");
    EXPECT_NE(certs::_msg(code, v).fix.front(), "changed");
  }
  EXPECT_EQ(certs::_msg("port_denied").detail, "");
}

}  // namespace test_certs
}  // namespace executor::test
