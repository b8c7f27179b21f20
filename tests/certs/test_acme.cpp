// The ACME client's keys, signatures and request loop, against a scripted CA.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "executor/certs/acme.h"
#include "executor/core/signing.h"
#include "executor/net/http_client.h"
#include "tests/certs/scripted_ca.h"
#include "tests/support/support.h"

namespace executor::test {
namespace test_acme {

using certs::AcmeError;
using certs::Client;
using Answer = ScriptedCa::Answer;

// Checks an ES256 JWS signature (raw r||s) over `input` with `key`.
bool verifies(const certs::Key& key, const std::string& input, const std::string& raw) {
  if (raw.size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx, der, static_cast<size_t>(len),
                                   reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

TEST(AcmeKeys, JwkThumbprintAndPemRoundTrip) {
  EXPECT_EQ(b64u(""), "");
  EXPECT_EQ(b64u("\xfb\xff"), "-_8");
  // Enough keys that some coordinates start with a zero byte.
  for (int i = 0; i < 64; ++i) {
    const certs::Key k = certs::new_key();
    const Json j = certs::jwk(k);
    ASSERT_EQ(dumps(j).substr(0, 30), R"({"crv": "P-256", "kty": "EC", )");
    ASSERT_EQ(j["x"].get<std::string>().size(), 43u);
    ASSERT_EQ(j["y"].get<std::string>().size(), 43u);
    const std::string t = certs::thumbprint(k);
    ASSERT_EQ(t.size(), 43u);
    const std::string pem = certs::key_pem(k);
    ASSERT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    ASSERT_EQ(certs::thumbprint(certs::load_key(pem)), t);
  }
  EXPECT_THROW(certs::load_key("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"), std::runtime_error);
  EXPECT_THROW(certs::load_key("garbage"), std::runtime_error);
}

TEST(AcmeKeys, ThumbprintIsRfc7638sOverTheCompactSortedJwk) {
  // RFC 7638's form of a JWK is the compact, sorted JSON; the digest of it
  // computed apart from the client.
  const certs::Key k = certs::new_key();
  const Json j = certs::jwk(k);
  const std::string compact = R"({"crv":"P-256","kty":"EC","x":")" + j["x"].get<std::string>() + R"(","y":")" +
                              j["y"].get<std::string>() + R"("})";
  TempDir dir;
  write_file(dir.path() / "jwk", compact);
  const std::string hex =
      sh("openssl dgst -sha256 -hex < '" + (dir.path() / "jwk").string() + "' | sed 's/.*= //'").output;
  std::string digest;
  for (size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2)
    digest.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  EXPECT_EQ(certs::thumbprint(k), b64u(digest));
}

TEST(AcmeSign, FlattenedJwsWithHeaderInOrderAndRawSignature) {
  boost::asio::io_context io;
  const certs::Key k = certs::new_key();
  Client c(io.get_executor(), k);
  for (int i = 0; i < 32; ++i) {
    const Json s = c._sign("https://ca.test/acct", std::nullopt, "nonce-1");
    std::vector<std::string> members;
    for (auto it = s.begin(); it != s.end(); ++it) members.push_back(it.key());
    ASSERT_EQ(members, (std::vector<std::string>{"protected", "payload", "signature"}));
    ASSERT_EQ(s["payload"], "");
    ASSERT_EQ(s["signature"].get<std::string>().size(), 86u);
    const std::string header = b64u_dec(s["protected"].get<std::string>());
    ASSERT_EQ(header, R"({"alg": "ES256", "nonce": "nonce-1", "url": "https://ca.test/acct", "jwk": )" +
                          dumps(certs::jwk(k)) + "}");
    ASSERT_TRUE(verifies(k, s["protected"].get<std::string>() + ".", b64u_dec(s["signature"].get<std::string>())));
  }
  EXPECT_EQ(c._sign("u", Json::object(), "n")["payload"], "e30");
  const Json body = c._sign("u", Json{{"csr", "abc"}, {"note", "\u00e9"}}, "n");
  EXPECT_EQ(b64u_dec(body["payload"].get<std::string>()), R"({"csr": "abc", "note": "\u00e9"})");
  c.kid = "https://ca.test/acct/7";
  const Json after = c._sign("u", std::nullopt, "n");
  EXPECT_EQ(b64u_dec(after["protected"].get<std::string>()),
            R"({"alg": "ES256", "nonce": "n", "url": "u", "kid": "https://ca.test/acct/7"})");
}

TEST(AcmeProblem, ConvertsErrorAnswers) {
  const std::string page = "<html><body>" + std::string(400, 'x') + "</body></html>";
  struct Case {
    std::string body;
    int status;
    std::string code, detail;
  } cases[] = {
      {R"({"type": "urn:ietf:params:acme:error:rateLimited", "detail": "too many"})", 429, "rateLimited", "too many"},
      {R"({"type": "custom", "detail": "d"})", 400, "custom", "d"},
      {R"({"type": "urn:x:", "detail": "d"})", 400, "error", "d"},
      {R"({"detail": "no type"})", 500, "error", "no type"},
      {R"({"type": "urn:ietf:params:acme:error:rejectedIdentifier", "detail": "outer",
           "subproblems": [{"type": "urn:ietf:params:acme:error:caa", "detail": "first"},
                           {"type": "urn:ietf:params:acme:error:dns", "detail": "second"}]})",
       400, "dns", "second"},
      {R"({"type": "urn:ietf:params:acme:error:malformed", "detail": "outer",
           "subproblems": [{"detail": "only a detail"}, {"type": "urn:a:connection"}]})",
       400, "connection", "only a detail"},
      {page, 502, "http_error", page.substr(0, 300)},
      {R"(["a list"])", 400, "http_error", R"(["a list"])"},
      {"42", 503, "http_error", "42"},
      {"", 500, "http_error", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const AcmeError e = certs::_problem(net::HttpReply{c.status, {}, c.body});
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.detail, c.detail);
    EXPECT_EQ(e.status, c.status);
  }
  EXPECT_STREQ(AcmeError("error").what(), "error: ");
  // A cut never splits a character.
  const std::string wide = std::string(299, 'a') + "\u20ac" + "tail";
  EXPECT_EQ(certs::_problem(net::HttpReply{500, {}, wide}).detail, wide.substr(0, 302));
}

// A client against the scripted CA, its requests run on the test's loop.
class AcmeClient : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  ScriptedCa ca{io};
  certs::Key key = certs::new_key();
  std::unique_ptr<Client> client = make();

  std::unique_ptr<Client> make() {
    certs::ClientOptions o;
    o.directory = ca.url("/dir");
    return std::make_unique<Client>(io.get_executor(), key, o);
  }
  void TearDown() override { client->close(); }

  template <typename T>
  T await(boost::asio::awaitable<T> op) {
    return run(io, std::move(op));
  }
  static Answer bad_nonce() {
    return ScriptedCa::json(400, {{"type", "urn:ietf:params:acme:error:badNonce"}, {"detail", "stale"}});
  }
  static Answer created(const std::string& location) {
    return ScriptedCa::json(201, {{"status", "valid"}}, {{"Location", location}});
  }
  AcmeError acme_error(boost::asio::awaitable<std::string> op) {
    try {
      await(std::move(op));
    } catch (const AcmeError& e) {
      return e;
    }
    ADD_FAILURE() << "no AcmeError";
    return AcmeError("none");
  }
};

TEST_F(AcmeClient, AccountSignsWithTheJwkThenUsesTheKidAndEveryAnswersNonce) {
  ca.script("/acct", {created(ca.url("/acct/1"))});
  ca.script("/other", {ScriptedCa::json(200, Json::object())});
  EXPECT_EQ(await(client->account()), ca.url("/acct/1"));
  EXPECT_EQ(client->kid, ca.url("/acct/1"));
  await(client->post(ca.url("/other")));
  const auto seen = ca.requests();
  ASSERT_EQ(seen.size(), 4u);  // directory, one HEAD, two POSTs
  EXPECT_EQ(seen[0].method + seen[0].path, "GET/dir");
  EXPECT_EQ(seen[1].method + seen[1].path, "HEAD/nonce");
  EXPECT_EQ(seen[2].payload, R"({"termsOfServiceAgreed": true})");
  EXPECT_EQ(seen[2].header["nonce"], ca.nonces_given[0]);
  EXPECT_EQ(seen[2].header["url"], ca.url("/acct"));
  EXPECT_EQ(seen[2].header["jwk"], certs::jwk(key));
  EXPECT_FALSE(seen[2].header.contains("kid"));
  EXPECT_EQ(seen[3].header["nonce"], ca.nonces_given[1]);  // the newAccount answer's
  EXPECT_EQ(seen[3].header["kid"], ca.url("/acct/1"));
  EXPECT_FALSE(seen[3].header.contains("jwk"));
  EXPECT_EQ(seen[3].payload_b64, "");
  for (const auto& s : seen) EXPECT_EQ(s.user_agent, "executor-acme/1") << s.method << s.path;
  EXPECT_EQ(seen[2].content_type, "application/jose+json");

  auto second = make();
  await(second->account("ops@example.com"));
  EXPECT_EQ(ca.requests("POST").back().payload,
            R"({"termsOfServiceAgreed": true, "contact": ["mailto:ops@example.com"]})");
  second->close();
}

TEST_F(AcmeClient, BadNonceIsRetriedTwiceWithTheNonceItCarried) {
  ca.script("/acct", {bad_nonce(), bad_nonce(), bad_nonce()});
  const AcmeError e = acme_error(client->account());
  EXPECT_EQ(e.code, "badNonce");
  EXPECT_EQ(e.status, 400);
  auto posts = ca.requests("POST");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[1].header["nonce"], ca.nonces_given[1]);
  EXPECT_EQ(posts[2].header["nonce"], ca.nonces_given[2]);
  EXPECT_EQ(ca.requests("HEAD").size(), 1u);

  ca.script("/acct", {bad_nonce(), bad_nonce(), created(ca.url("/acct/2"))});
  EXPECT_EQ(await(client->account()), ca.url("/acct/2"));
  EXPECT_EQ(ca.requests("POST").size(), 6u);

  // Mentioned only in the detail of another problem: still a nonce refusal.
  ca.script("/acct", {ScriptedCa::json(400, {{"type", "urn:x:malformed"}, {"detail", "JWS has badNonce"}}),
                      created(ca.url("/acct/3"))});
  EXPECT_EQ(await(client->account()), ca.url("/acct/3"));
  EXPECT_EQ(ca.requests("POST").size(), 8u);
}

TEST_F(AcmeClient, OtherErrorAnswersAreRaisedAtOnce) {
  struct Case {
    Answer answer;
    std::string code;
    int status;
  } cases[] = {
      {ScriptedCa::json(400, {{"type", "urn:ietf:params:acme:error:malformed"}, {"detail", "x"}}), "malformed", 400},
      {Answer{503, "<html>Service Unavailable</html>", {{"Content-Type", "text/html"}}}, "http_error", 503},
      {Answer{500, R"("badNonce")", {}}, "http_error", 500},  // 500, not 400: no retry
      {Answer{403, "[1, 2]", {}}, "http_error", 403},
  };
  size_t posts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.body);
    ca.script("/acct", {c.answer, created(ca.url("/acct/1"))});
    const AcmeError e = acme_error(client->account());
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(ca.requests("POST").size(), ++posts);
    EXPECT_FALSE(client->kid);
  }
}

// The text of an error that is no AcmeError.
std::string plain_error(boost::asio::io_context& io, boost::asio::awaitable<std::string> op) {
  try {
    run(io, std::move(op));
  } catch (const AcmeError& e) {
    return std::string("an AcmeError: ") + e.what();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

TEST_F(AcmeClient, MissingNonceOrLocationIsAPlainError) {
  ca.nonce_header = false;
  EXPECT_EQ(plain_error(io, client->account()), "the CA's newNonce answer carries no Replay-Nonce");
  ca.nonce_header = true;
  ca.answer_nonces = false;
  ca.script("/acct", {ScriptedCa::json(201, Json::object())});
  EXPECT_EQ(plain_error(io, client->account()), "the CA's newAccount answer carries no Location");
  EXPECT_FALSE(client->kid);
  // Nor one that is not UTF-8 text: the requests carry it in their JSON
  // header, which would fail in the JSON writer's words.
  ca.script("/acct", {created(ca.url("/acct/\xff" "1"))});
  EXPECT_EQ(plain_error(io, client->account()), "the CA's newAccount answer carries no Location");
  EXPECT_FALSE(client->kid);
  // An answer without a nonce leaves none: the next request asks for one.
  const size_t heads = ca.requests("HEAD").size();
  ca.script("/acct", {created(ca.url("/acct/1"))});
  await(client->account());
  EXPECT_EQ(ca.requests("HEAD").size(), heads + 1);
}

TEST_F(AcmeClient, DirectoryFailuresAndProfiles) {
  ca.directory = Json::object();
  ca.script("/dir2", {Answer{503, "down", {}}, ScriptedCa::json(200, {{"newNonce", ca.url("/nonce")}})});
  certs::ClientOptions o;
  o.directory = ca.url("/dir2");
  Client flaky(io.get_executor(), key, o);
  EXPECT_EQ(acme_error(flaky.account()).code, "http_error");
  // Fetched again, and then cached.
  EXPECT_TRUE(await(flaky.profiles()).empty());
  await(flaky.profiles());
  EXPECT_EQ(ca.requests("GET").size(), 2u);
  flaky.close();

  // A directory the client cannot use is told as the CA's fault, in words:
  // one that is no JSON text (not in the parser's words), and one whose
  // newNonce is no address (never an error of the request's making).
  struct Unusable {
    std::string path;
    Answer answer;
    bool registers;
    const char* said;
  };
  const std::vector<Unusable> unusable = {
      {"/dir3", Answer{200, "<html>down</html>", {}}, false, "the CA's directory is not a JSON object"},
      {"/dir4", ScriptedCa::json(200, {{"newNonce", "no address"}, {"newAccount", ca.url("/acct")}}), true,
       "the CA's answer gives an address that is not an http or https URL"}};
  for (const Unusable& u : unusable) {
    ca.script(u.path, {u.answer});
    certs::ClientOptions o2;
    o2.directory = ca.url(u.path);
    Client c(io.get_executor(), key, o2);
    try {
      if (u.registers) await(c.account());
      else await(c.profiles());
      ADD_FAILURE() << u.path << " was taken";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), u.said) << u.path;
    }
    c.close();
  }

  for (const Json& dir : {Json::parse(R"({"meta": {}})"), Json::parse(R"({"meta": {"profiles": {}}})"),
                          Json::parse(R"({"meta": {"profiles": {"classic": "c", "shortlived": "s"}}})")}) {
    ca.directory = dir;
    auto c = make();
    EXPECT_EQ(await(c->profiles()), dir.contains("meta") && dir["meta"].contains("profiles") ? dir["meta"]["profiles"]
                                                                                              : Json::object());
    c->close();
  }

  certs::ClientOptions gone;
  gone.directory = "http://127.0.0.1:" + std::to_string(free_port()) + "/dir";
  Client offline(io.get_executor(), key, gone);
  const AcmeError e = acme_error(offline.account());
  EXPECT_EQ(e.code, "no_internet");
  EXPECT_EQ(e.status, 0);
  EXPECT_FALSE(e.detail.empty());
  offline.close();
}

TEST_F(AcmeClient, TransportFailureOfAPostPassesUnconvertedAndLeavesNoNonce) {
  ca.script("/acct", {created(ca.url("/acct/1"))});
  await(client->account());
  ASSERT_TRUE(client->nonce);
  const std::string dead = "http://127.0.0.1:" + std::to_string(free_port()) + "/x";
  try {
    await(client->post(dead));
    ADD_FAILURE() << "no error";
  } catch (const AcmeError&) {
    ADD_FAILURE() << "converted";
  } catch (const net::TransportError&) {
  }
  EXPECT_FALSE(client->nonce);
}

}  // namespace test_acme
}  // namespace executor::test
