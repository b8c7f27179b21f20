// The request signer against AWS's published Signature Version 4 test-suite
// vectors and golden requests cross-checked with botocore's signer; the
// fake's own verifier against the same vectors.
#include <gtest/gtest.h>

#include <chrono>

#include "executor/cloud/sigv4.h"
#include "executor/core/text.h"
#include "tests/support/aws_fake.h"

namespace executor::cloud {
namespace test_sigv4 {

using namespace std::chrono;

constexpr char SUITE_KEY[] = "AKIDEXAMPLE";
constexpr char SUITE_SECRET[] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
constexpr char SUITE_TOKEN[] =
    "AQoDYXdzEPT//////////wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSPfIeoIYRqTflfKD8YUuwthA"
    "x7mSEI/qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7WZ0wq5VSXDvp75YU9HFvlRd8Tx6q6fE8YQcHNVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+scqKmlzm8FDrypNC9Yjc8fPOLn9FX9KSYvKTr4rvx3iSIlTJabIQwj2ICCR/oLxBA==";

SysTime at(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return time_point_cast<Micros>(sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss});
}
const SysTime SUITE_AT = at(2015, 8, 30, 12, 36, 0);

std::string authorization(const Headers& h) { return find_header(h, "Authorization").value_or(""); }

struct Vector {
  const char* name;
  const char* method;
  Headers headers;
  const char* body;
  const char* token;
  const char* signed_names;
  const char* signature;
};

// The vectors of the suite this signer's shape can make: no query, path "/",
// every header signed.
const std::vector<Vector> SUITE = {
    {"get-vanilla", "GET", {}, "", "", "host;x-amz-date",
     "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
    {"post-vanilla", "POST", {}, "", "", "host;x-amz-date",
     "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
    {"post-header-key-sort", "POST", {{"My-Header1", "value1"}}, "", "", "host;my-header1;x-amz-date",
     "c5410059b04c1ee005303aed430f6e6645f61f4dc9e1461ec8f8916fdf18852c"},
    {"post-header-value-case", "POST", {{"My-Header1", "VALUE1"}}, "", "", "host;my-header1;x-amz-date",
     "cdbc9802e29d2942e5e10b5bccfdd67c5f22c7c4e8ae67b53629efa58b974b7d"},
    {"post-x-www-form-urlencoded", "POST", {{"Content-Type", "application/x-www-form-urlencoded"}}, "Param1=value1",
     "", "content-type;host;x-amz-date", "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
    {"post-x-www-form-urlencoded-parameters", "POST",
     {{"Content-Type", "application/x-www-form-urlencoded; charset=utf8"}}, "Param1=value1", "",
     "content-type;host;x-amz-date", "1a72ec8f64bd914b0e42e42607c7fbce7fb2c7465f63e3092b3b0d39fa77a6fe"},
    {"post-sts-header-before", "POST", {}, "", SUITE_TOKEN, "host;x-amz-date;x-amz-security-token",
     "85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead"},
};

// RFC 4231's key longer than a block, an empty key, and one of exactly a block.
TEST(SignV4, HmacOfEveryKeyLength) {
  EXPECT_EQ(to_hex(_hmac(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(to_hex(_hmac("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  EXPECT_EQ(to_hex(_hmac(std::string(64, 'k'), "msg")),
            "d62ad25bb128e96ab6ef43464aaf2bb91b5b85f013381e9ba6be747e8d0911b2");
}

TEST(SignV4, MatchesThePublishedTestSuite) {
  for (const Vector& v : SUITE) {
    SCOPED_TRACE(v.name);
    const Headers out = sign_v4(v.method, "example.amazonaws.com", "/", "", v.body, v.headers, "us-east-1", "service",
                                SUITE_KEY, SUITE_SECRET, SUITE_AT, v.token);
    EXPECT_EQ(authorization(out), std::string("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/"
                                              "aws4_request, SignedHeaders=") +
                                      v.signed_names + ", Signature=" + v.signature);
    EXPECT_EQ(find_header(out, "x-amz-date"), "20150830T123600Z");
  }
}

TEST(SignV4, TheFakesVerifierAgreesWithTheSuiteAndRefusesAnyChange) {
  for (const Vector& v : SUITE) {
    SCOPED_TRACE(v.name);
    Headers sent = v.headers;
    sent.emplace_back("Host", "example.amazonaws.com");
    sent.emplace_back("X-Amz-Date", "20150830T123600Z");
    if (*v.token) sent.emplace_back("X-Amz-Security-Token", v.token);
    sent.emplace_back("Authorization", std::string("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/"
                                                   "service/aws4_request, SignedHeaders=") +
                                           v.signed_names + ", Signature=" + v.signature);
    EXPECT_TRUE(test::aws_signature_matches(v.method, "/", "", sent, v.body, SUITE_SECRET));
    EXPECT_FALSE(test::aws_signature_matches(v.method, "/", "", sent, std::string(v.body) + "x", SUITE_SECRET));
    EXPECT_FALSE(test::aws_signature_matches(v.method, "/", "", sent, v.body, "wrong"));
  }
}

// Golden requests on a fixed clock; the signatures were cross-checked with
// botocore's SigV4Auth (tests/fixtures/cloud/botocore_golden.py).
TEST(SignV4, GoldenQueryRequestsMatchBotocore) {
  const SysTime when = at(2026, 1, 5, 3, 45, 30);
  const Headers form = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  struct Golden {
    const char* host;
    const char* service;
    const char* body;
    const char* authorization;
  } cases[] = {
      {"sts.ap-south-1.amazonaws.com", "sts", "Action=GetCallerIdentity&Version=2011-06-15",
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20260105/ap-south-1/sts/aws4_request, "
       "SignedHeaders=content-type;host;x-amz-date, "
       "Signature=c514e044a6a0ac47c5e2e2c74443a0e2ceb9f49431af7e8a026443ef1cd73dbd"},
      {"ec2.ap-south-1.amazonaws.com", "ec2",
       "Action=DescribeVpcs&Filter.1.Name=isDefault&Filter.1.Value.1=true&Version=2016-11-15",
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20260105/ap-south-1/ec2/aws4_request, "
       "SignedHeaders=content-type;host;x-amz-date, "
       "Signature=4c5f3a3a598b068df14a7f8d8488a4fd5597dea69cdffdc570f9c571a4fc1b21"},
  };
  for (const Golden& g : cases) {
    SCOPED_TRACE(g.service);
    const Headers out = sign_v4("POST", g.host, "/", "", g.body, form, "ap-south-1", g.service,
                                "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", when);
    EXPECT_EQ(out, (Headers{{"content-type", "application/x-www-form-urlencoded; charset=utf-8"},
                            {"x-amz-date", "20260105T034530Z"},
                            {"Authorization", g.authorization}}));
  }
}

Headers sign(const Headers& given, SysTime now = SUITE_AT, const char* token = "", const char* path = "/",
             const char* body = "") {
  return sign_v4("POST", "example.amazonaws.com", path, "", body, given, "us-east-1", "service", SUITE_KEY,
                 SUITE_SECRET, now, token);
}

TEST(SignV4, GivenHostAndDateAreReplacedAndHostIsNeverReturned) {
  const Headers plain = sign({});
  for (const Headers& given : {Headers{{"HOST", "evil.example"}, {"X-AMZ-DATE", "19700101T000000Z"}},
                               Headers{{"host", "evil.example"}, {"x-amz-date", "x"}}}) {
    const Headers out = sign(given);
    EXPECT_EQ(authorization(out), authorization(plain));
    EXPECT_EQ(find_header(out, "x-amz-date"), "20150830T123600Z");
    for (const auto& [name, _] : out) EXPECT_NE(to_lower(name), "host");
  }
}

TEST(SignV4, ValuesAreTrimmedAtTheEndsOnlyAndNamesLowerCased) {
  const Headers out = sign({{"Content-Type", "  a  b \t"}, {"X-Amz-Target", "T"}});
  EXPECT_EQ(out[0], (std::pair<std::string, std::string>{"content-type", "a  b"}));
  EXPECT_EQ(out[1].first, "x-amz-target");
  // The inner run of blanks is signed as it stands: collapsing it would sign
  // another canonical request.
  EXPECT_NE(authorization(out), authorization(sign({{"Content-Type", "a b"}, {"X-Amz-Target", "T"}})));
  EXPECT_EQ(authorization(out), authorization(sign({{"content-type", "a  b"}, {"x-amz-target", "T"}})));
}

TEST(SignV4, ATokenIsSignedBetweenTheDateAndTheTarget) {
  const Headers out = sign({{"X-Amz-Target", "T"}}, SUITE_AT, "tok");
  EXPECT_NE(authorization(out).find("SignedHeaders=host;x-amz-date;x-amz-security-token;x-amz-target,"),
            std::string::npos);
  EXPECT_EQ(find_header(out, "x-amz-security-token"), "tok");
  EXPECT_EQ(sign({}).size(), 2u);  // x-amz-date and Authorization
}

TEST(SignV4, TheMomentPathAndBodyChangeTheSignature) {
  const std::string base = authorization(sign({}));
  EXPECT_EQ(authorization(sign({})), base);
  EXPECT_EQ(authorization(sign({}, SUITE_AT, "", "")), base);  // an empty path signs as "/"
  EXPECT_NE(authorization(sign({}, SUITE_AT, "", "/x")), base);
  EXPECT_NE(authorization(sign({}, SUITE_AT, "", "/", "b")), base);
  const std::string later = authorization(sign({}, SUITE_AT + seconds(1)));
  EXPECT_NE(later, base);
  EXPECT_NE(later.find("/20150830/"), std::string::npos);
  EXPECT_NE(authorization(sign({}, SUITE_AT + hours(12))).find("/20150831/"), std::string::npos);
}

}  // namespace test_sigv4
}  // namespace executor::cloud
