// The service key format: what a pasted key must hold, the messages for what
// it must not, and which of its signing keys are trusted.
#include <gtest/gtest.h>

#include "executor/core/signing.h"
#include "executor/sources/pairing.h"
#include "tests/support/scoped_env.h"

namespace executor {
namespace test_pairing {

using pairing::BAD;
using pairing::ELSEWHERE;
using pairing::NEWER;
using pairing::OLD_SETUP;

// The default address of the documents below, and also what parse must give back once spaces and
// closing slashes are gone.
const std::string HOME = "https://api.zentrovia.com";

// A key made of a document written as it is.
std::string key_of(const Json& doc) { return std::string(pairing::PREFIX) + b64u(doc.dump()); }
// Takes raw text, so a case can hold bytes that are not JSON or not UTF-8, which key_of has no way
// to express.
std::string key_of_text(const std::string& text) { return std::string(pairing::PREFIX) + b64u(text); }

// Starts from a complete version 2 document and overlays extra, so a case states just the field it
// changes. A null under a name with a leading dash removes the field: {"-v", nullptr} drops v,
// while {"key", nullptr} keeps key and sets it to null.
Json doc(Json extra = Json::object()) {
  Json d{{"v", 2}, {"addr", HOME}, {"key", "k1"}, {"client", "U1"}, {"secret", "s3cret"}};
  for (auto& [k, v] : extra.items()) {
    if (v.is_null() && k.starts_with("-")) d.erase(k.substr(1));
    else d[k] = v;
  }
  return d;
}

// An empty result means parse accepted the key. Other exception types pass through and fail the
// test, so a refusal counts only when it is an InvalidValueError.
std::string message_of(const std::string& key) {
  try {
    pairing::parse(key);
    return "";
  } catch (const InvalidValueError& e) {
    return e.what();
  }
}

TEST(PairingKey, RefusedKeysGiveTheirMessage) {
  // The loopback row depends on this: AcceptedAddresses takes the same address when the variable
  // is "1".
  test::ScopedEnv env("EXECUTOR_DEV", std::nullopt);
  std::string pub32 = b64u(std::string(32, 'x'));
  struct Case {
    std::string name;
    std::string key;
    std::string_view message;
  };
  // Some rows pin the order of the checks. A list in keys together with v 1 gives BAD, so the
  // shape of keys is judged before the version; v 1 with nothing else gives OLD_SETUP, so the
  // version is judged before the missing fields. The host must be the domain itself or end with a
  // dot and the domain, wherever else in the address the domain's text appears.
  const std::vector<Case> cases = {
      {"empty", "", BAD},
      {"white space only", " \n\t ", BAD},
      {"prefix in another case", "ZNTV_" + key_of(doc()).substr(5), BAD},
      {"not base64", std::string(pairing::PREFIX) + "!!!!", BAD},
      {"not JSON", key_of_text("not json"), BAD},
      {"not UTF-8", key_of_text("{\"v\": 2, \"addr\": \"\xff\"}"), BAD},
      {"an array", key_of(Json::array({1, 2})), BAD},
      {"a string", key_of("text"), BAD},
      {"null", key_of(nullptr), BAD},
      {"keys a string", key_of(doc({{"keys", "abc"}})), BAD},
      {"keys a list, before the version", key_of(doc({{"keys", {1}}, {"v", 1}})), BAD},
      {"v 1 with nothing else", key_of(Json{{"v", 1}}), OLD_SETUP},
      {"v 3", key_of(doc({{"v", 3}})), NEWER},
      {"v missing", key_of(doc({{"-v", nullptr}})), NEWER},
      {"v the text 2", key_of(doc({{"v", "2"}})), NEWER},
      {"addr missing", key_of(doc({{"-addr", nullptr}})), BAD},
      {"addr only slashes", key_of(doc({{"addr", "///"}})), BAD},
      {"key null", key_of(doc({{"key", nullptr}})), BAD},
      {"client empty", key_of(doc({{"client", ""}})), BAD},
      {"secret false", key_of(doc({{"secret", false}})), BAD},
      {"signing key of 31 bytes", key_of(doc({{"keys", {{"a", b64u(std::string(31, 'x'))}}}})), BAD},
      {"signing key of 33 bytes", key_of(doc({{"keys", {{"a", b64u(std::string(33, 'x'))}}}})), BAD},
      {"http on the service's domain", key_of(doc({{"addr", "http://api.zentrovia.com"}})), ELSEWHERE},
      {"domain without a dot before it", key_of(doc({{"addr", "https://evilzentrovia.com"}})), ELSEWHERE},
      {"another host", key_of(doc({{"addr", "https://example.com/zentrovia.com"}})), ELSEWHERE},
      {"the domain as user information", key_of(doc({{"addr", "https://zentrovia.com@example.com"}})), ELSEWHERE},
      {"loopback outside development", key_of(doc({{"addr", "http://127.0.0.1:9000"}})), ELSEWHERE},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(c.key), c.message) << c.name;
  // The counterpart of the 31 and 33 byte rows: without it they would also pass if parse refused
  // signing keys of whatever length.
  EXPECT_EQ(message_of(key_of(doc({{"keys", {{"a", pub32}}}}))), "") << "a 32-byte key passes";
}

// Outside development the scheme must be https and the host on the service's domain, while letter
// case, port, path and query do not matter. Of the values tried, "1" alone opens other hosts and
// plain http; "true" and "0" do not. Even then ftp and an address without a host are refused.
TEST(PairingKey, AcceptedAddresses) {
  struct Case {
    std::optional<std::string> dev;
    std::string addr;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "https://zentrovia.com", ""},
      {std::nullopt, "https://a.b.zentrovia.com", ""},
      {std::nullopt, "HTTPS://API.ZENTROVIA.COM", ""},
      {std::nullopt, "https://api.zentrovia.com:8443/x/y?z=1", ""},
      {"true", "http://127.0.0.1:9000", ELSEWHERE},
      {"0", "http://127.0.0.1:9000", ELSEWHERE},
      {"1", "http://127.0.0.1:9000", ""},
      {"1", "https://example.com", ""},
      {"1", "ftp://example.com", ELSEWHERE},
      {"1", "http://", ELSEWHERE},
      {"1", "http://[::1]:9000/", ""},
  };
  for (const Case& c : cases) {
    // Made inside the loop so that a row's value ends with its pass and cannot reach the next row.
    test::ScopedEnv env("EXECUTOR_DEV", c.dev);
    EXPECT_EQ(message_of(key_of(doc({{"addr", c.addr}}))), c.message) << c.addr;
  }
}

TEST(PairingKey, PastedWithWhiteSpaceOrPaddingReadsTheSame) {
  test::ScopedEnv env("EXECUTOR_DEV", std::nullopt);
  auto [priv, pub] = new_keypair();
  // The space in "k 1" lies inside the encoded text, so it must survive the removal of white space
  // from the pasted key. The field extra is unknown to parse and must not show up in the result.
  std::string key = key_of(doc({{"addr", "  https://api.zentrovia.com///  "},
                                {"key", "k 1"},
                                {"keys", {{"svc", pub + "="}}},
                                {"extra", 1}}));
  // The result says address where the document says addr, and a signing key keeps the padding it
  // was written with.
  Json want{{"address", HOME}, {"key", "k 1"}, {"client", "U1"}, {"secret", "s3cret"}, {"keys", {{"svc", pub + "="}}}};
  EXPECT_EQ(pairing::parse(key), want);
  // White space goes at both ends and inside the key, including the no-break space and the
  // ideographic space, which a check for ASCII white space would miss.
  std::string mangled = " \t" + key.substr(0, 10) + "\n " + key.substr(10, 7) + "\u00a0\u3000" + key.substr(17) + "\r\n";
  EXPECT_EQ(pairing::parse(mangled), want);
  std::string body = key.substr(pairing::PREFIX.size());
  // Fills the body up to a multiple of 4: 10 characters get 2 signs. The outer remainder turns 4
  // into 0 when the body is already full.
  std::string padded = key + std::string((4 - body.size() % 4) % 4, '=');
  EXPECT_EQ(pairing::parse(padded), want);
  // Empty values of several types count as no signing keys, unlike "abc" or a list with an item,
  // which are refused above.
  for (const Json& empty : {Json(nullptr), Json(false), Json::object(), Json(0)})
    EXPECT_EQ(pairing::parse(key_of(doc({{"keys", empty}})))["keys"], Json::object()) << empty.dump();
}

TEST(PairingKey, MakeThenParse) {
  test::ScopedEnv env("EXECUTOR_DEV", std::nullopt);
  std::string key = pairing::make(" https://zentrovia.com/ ", "k\u00e91", "U1", "sec ret");
  ASSERT_TRUE(key.starts_with(pairing::PREFIX));
  EXPECT_EQ(key.find('='), std::string::npos);
  std::string text = b64u_dec(key.substr(pairing::PREFIX.size()));
  // make writes the address as it was typed, sorts the names, escapes non-ASCII characters and
  // leaves keys out when there are none.
  EXPECT_EQ(text,
            "{\"addr\":\" https://zentrovia.com/ \",\"client\":\"U1\",\"key\":\"k\\u00e91\",\"secret\":\"sec ret\","
            "\"v\":2}");
  // The address is trimmed here, by parse, and the escaped character comes back as itself.
  EXPECT_EQ(pairing::parse(key), (Json{{"address", "https://zentrovia.com"},
                                       {"key", "k\u00e91"},
                                       {"client", "U1"},
                                       {"secret", "sec ret"},
                                       {"keys", Json::object()}}));
  EXPECT_EQ(pairing::make("a", "b", "c", "d", Json::object()), pairing::make("a", "b", "c", "d"));
  // Cuts off the five characters of the prefix. The signing keys are given as z, a and must be
  // written as a, z, so the same set makes the same key text.
  std::string with_keys = b64u_dec(pairing::make("a", "b", "c", "d", {{"z", "1"}, {"a", "2"}}).substr(5));
  EXPECT_NE(with_keys.find("\"keys\":{\"a\":\"2\",\"z\":\"1\"},\"secret\""), std::string::npos) << with_keys;
}

TEST(PairingKey, TrustedKeys) {
  Json parsed{{"keys", {{"svc", "AAA"}}}};
  Json pinned{{"old", "BBB"}};
  {
    test::ScopedEnv env("EXECUTOR_DEV", std::nullopt);
    // Once something is pinned, keys that arrive in a pasted key are not trusted outside
    // development, and the pinned ones are not handed back in their place.
    EXPECT_EQ(pairing::trusted_keys(parsed, pinned), Json::object());
    // With nothing pinned yet, the pasted key's own signing keys are taken.
    EXPECT_EQ(pairing::trusted_keys(parsed, Json::object()), parsed["keys"]);
    EXPECT_EQ(pairing::trusted_keys(Json{{"keys", Json::object()}}, Json::object()), Json::object());
  }
  // The block above has ended, so its setting is gone before this one starts. In development the
  // pasted keys count even against pinned ones.
  test::ScopedEnv env("EXECUTOR_DEV", "1");
  EXPECT_EQ(pairing::trusted_keys(parsed, pinned), parsed["keys"]);
  EXPECT_EQ(pairing::trusted_keys(Json{{"keys", Json::object()}}, pinned), Json::object());
}

}  // namespace
}  // namespace executor
