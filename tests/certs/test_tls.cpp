// The built-in pair as openssl reads it, its file modes, and when it is
// made again.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "executor/certs/certs.h"
#include "executor/certs/tls.h"
#include "tests/support/support.h"

namespace executor::test {
namespace test_tls {

using certs::ensure_cert;

std::string openssl(const std::string& args) { return sh("openssl " + args + " 2>&1").output; }
std::string x509_text(const std::string& cert) { return openssl("x509 -noout -text -in '" + cert + "'"); }

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The line after "X509v3 Subject Alternative Name:".
std::string alt_names(const std::string& text) {
  std::smatch m;
  return std::regex_search(text, m, std::regex("Subject Alternative Name:\\s*\\n\\s*([^\\n]*)")) ? m[1].str() : "";
}

TEST(BuiltinCert, NamesTheHostBesideLocalhostAndLoopbackInItsOnlyExtension) {
  struct Case {
    std::string host, cn, names;
  } cases[] = {
      {"", "localhost", "DNS:localhost, IP Address:127.0.0.1"},
      {"127.0.0.1", "127.0.0.1", "DNS:localhost, IP Address:127.0.0.1"},
      {"203.0.113.7", "203.0.113.7", "DNS:localhost, IP Address:203.0.113.7, IP Address:127.0.0.1"},
      {"2001:db8::7", "2001:db8::7", "DNS:localhost, IP Address:2001:DB8:0:0:0:0:0:7, IP Address:127.0.0.1"},
      {"executor.example.com", "executor.example.com",
       "DNS:localhost, DNS:executor.example.com, IP Address:127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    TempDir dir;
    const auto files = ensure_cert(dir.str(), c.host);
    EXPECT_EQ(files.cert_path, (dir.path() / "tls" / "cert.pem").string());
    EXPECT_EQ(files.key_path, (dir.path() / "tls" / "key.pem").string());
    const std::string text = x509_text(files.cert_path);
    EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: CN = " + c.cn + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Issuer: CN = " + c.cn + "\n"), std::string::npos) << text;
    EXPECT_EQ(alt_names(text), c.names) << text;
    EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos) << text;
    EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos) << text;
    // "X509v3 extensions:" and the one extension under it, not critical.
    EXPECT_EQ(count(text, "X509v3 "), 2u) << text;
    EXPECT_EQ(text.find("critical"), std::string::npos) << text;
    // The key is the certificate's own, unencrypted PKCS#8, the owner's alone.
    EXPECT_EQ(openssl("x509 -noout -pubkey -in '" + files.cert_path + "'"),
              openssl("pkey -pubout -in '" + files.key_path + "'"));
    EXPECT_EQ(read_file(files.key_path).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(mode_of(files.key_path), 0600u);
    EXPECT_EQ(mode_of(files.cert_path), 0666u & ~[] {
      const mode_t m = ::umask(0);
      ::umask(m);
      return m;
    }());
  }
}

TEST(BuiltinCert, SerialIsPositiveWithinOneHundredFiftyNineBitsAndNewEachTime) {
  std::set<std::string> serials;
  for (int i = 0; i < 8; ++i) {
    TempDir dir;
    const auto files = ensure_cert(dir.str(), "");
    std::string serial = openssl("x509 -noout -serial -in '" + files.cert_path + "'");
    ASSERT_EQ(serial.rfind("serial=", 0), 0u) << serial;
    serial = serial.substr(7, serial.find('\n') - 7);
    // 40 hex digits at most, the first below 8: no more than 159 bits, and
    // never the sign bit of a 20-octet integer.
    ASSERT_LE(serial.size(), 40u);
    if (serial.size() == 40) {
      EXPECT_LT(std::stoi(serial.substr(0, 1), nullptr, 16), 8) << serial;
    }
    EXPECT_NE(serial.find_first_not_of('0'), std::string::npos);
    serials.insert(serial);
  }
  EXPECT_EQ(serials.size(), 8u);
}

TEST(BuiltinCert, ValidFromADayAgoFor825Days) {
  TempDir dir;
  const std::time_t before = std::time(nullptr);
  const auto files = ensure_cert(dir.str(), "");
  const std::time_t after = std::time(nullptr);
  const auto info = certs::cert_info(files.cert_path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->lifetime_s, 826.0 * 86400);
  EXPECT_GE(info->not_after_time, before + 825L * 86400);
  EXPECT_LE(info->not_after_time, after + 825L * 86400);
  EXPECT_TRUE(info->self_signed);
}

TEST(BuiltinCert, BothFilesPresentAreReturnedUnopenedWhateverTheyHold) {
  TempDir dir;
  fs::create_directories(dir.path() / "tls");
  write_file(dir.path() / "tls" / "cert.pem", "not a certificate");
  write_file(dir.path() / "tls" / "key.pem", "not a key");
  const auto files = ensure_cert(dir.str(), "203.0.113.7");
  EXPECT_EQ(read_file(files.cert_path), "not a certificate");
  EXPECT_EQ(read_file(files.key_path), "not a key");

  // A pair made for another host stays that host's.
  TempDir other;
  const auto first = ensure_cert(other.str(), "one.example.com");
  const std::string cert = read_file(first.cert_path), key = read_file(first.key_path);
  ensure_cert(other.str(), "two.example.com");
  EXPECT_EQ(read_file(first.cert_path), cert);
  EXPECT_EQ(read_file(first.key_path), key);
}

TEST(BuiltinCert, LoneSurvivorOfACutPairIsReplacedByAMatchingPair) {
  for (const char* survivor : {"cert.pem", "key.pem"}) {
    SCOPED_TRACE(survivor);
    TempDir dir;
    fs::create_directories(dir.path() / "tls");
    // What a crash in the middle of a write leaves.
    write_file(dir.path() / "tls" / survivor, "-----BEGIN CERTIFICATE-----\nMIIB");
    const auto files = ensure_cert(dir.str(), "");
    EXPECT_EQ(openssl("x509 -noout -pubkey -in '" + files.cert_path + "'"),
              openssl("pkey -pubout -in '" + files.key_path + "'"));
    EXPECT_EQ(mode_of(files.key_path), 0600u);
    // No temporary file is left beside them.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path() / "tls")) ++entries;
    EXPECT_EQ(entries, 2u);
  }
}

TEST(BuiltinCert, PrivateFileIsNeverWiderThanTheOwnerEvenUnderAWideUmask) {
  TempDir dir;
  const mode_t old = ::umask(0);
  certs::replace_private_file(dir.path() / "secret.pem", "x");
  ::umask(old);
  EXPECT_EQ(mode_of((dir.path() / "secret.pem").string()), 0600u);
  EXPECT_THROW(certs::replace_private_file(dir.path() / "missing" / "secret.pem", "x"), std::system_error);
}

}  // namespace test_tls
}  // namespace executor::test
