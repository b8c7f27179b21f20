/*
 * Checks the signing chain from the bottom up: the canonical byte form of JSON, the URL-safe
 * base64 that carries keys and signatures, Ed25519 itself, and the key ring that joins them to
 * verify envelopes; the HMAC request signature is covered at the end. An envelope is signed over
 * its canonical bytes without its top-level signature, so a change in any of those steps breaks
 * verification. Node's crypto serves as the independent second implementation for the Ed25519 and
 * HMAC results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "executor/core/signing.h"
#include "tests/support/node_crypto.h"

using namespace executor;
using executor::test::from_hex;
using executor::test::node_crypto;
using executor::test::to_hex;

namespace test_signing {

// The leg carries a "sig" member of its own. Only the top-level one is left out of the signed
// bytes, and the tampering test changes this inner one to prove it.
Json envelope() {
  return Json::parse(R"({"v":1,"id":"al_1","strategy":"s1","legs":[{"qty":50,"px":1.5,
                        "meta":{"sig":"inner","note":"x"}}],"ts":"2025-01-02T09:15:00.000+05:30"})");
}

// A fresh key pair with a ring that knows its public half as "k1". The pair is initialised before
// the constructor body adds it to the ring. Inside sign the namespace has to be written out, since
// the member hides the free function of the same name.
struct Signer {
  std::pair<Ed25519Key, std::string> pair = new_keypair();
  KeyRing ring;
  Signer() { ring.add("k1", pair.second); }
  Json sign(const Json& env) const { return executor::sign(env, pair.first, "k1"); }
};

TEST(Canonical, WritesTheByteForm) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"b":1,"a":[1.0,1e-5,1e21]})", R"({"a":[1,1e-5,1e+21],"b":1})"},
      {R"({ "z" : {"y":[], "x":{}},  "a" : null, "t":true, "f":false })",
       R"({"a":null,"f":false,"t":true,"z":{"x":{},"y":[]}})"},
      {R"({"aa":1,"a":2,"A":3})", R"({"A":3,"a":2,"aa":1})"},
      // UTF-16 code-unit order: the emoji (surrogates) sorts before U+FFFD.
      {"{\"\xEF\xBF\xBDn\":1,\"\xF0\x9F\x98\x80n\":2,\"\xC3\xA9\":3,\"b\":4,\"a\":5}",
       "{\"a\":5,\"b\":4,\"\xC3\xA9\":3,\"\xF0\x9F\x98\x80n\":2,\"\xEF\xBF\xBDn\":1}"},
      {R"(["\u0001","\u001f","\t\b\f\n\r","\"\\","/\u007f","\u00e9"])",
       "[\"\\u0001\",\"\\u001f\",\"\\t\\b\\f\\n\\r\",\"\\\"\\\\\",\"/\x7f\",\"\xC3\xA9\"]"},
      {"100.0", "100"},
      {"100", "100"},
      {"-0.0", "0"},
      {"-3.0", "-3"},
      {"1e16", "10000000000000000"},
      {"1e20", "100000000000000000000"},
      {"5.5", "5.5"},
      {"0.1", "0.1"},
      {"123.456", "123.456"},
      {"1e-4", "0.0001"},
      {"1.2e-4", "0.00012"},
      {"1e-5", "1e-5"},
      {"1.5e-7", "1.5e-7"},
      {"-2.5e-10", "-2.5e-10"},
      {"1e21", "1e+21"},
      {"1.5e21", "1.5e+21"},
      {"999999999999999868928.0", "999999999999999868928"},
      {"1152921504606846976.0", "1152921504606846976"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"5e-324", "5e-324"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
  };
  // Doubles with a whole value lose their fraction and are written in full below 1e21:
  // 999999999999999868928 is the last double before that limit (1e21 - 131072), and 1e21 itself
  // takes an exponent. At the small end 1e-4 is written out and 1e-5 is not. Integers do not pass
  // through a double, so 18446744073709551615 keeps every digit.
  for (const auto& [in, want] : cases) EXPECT_EQ(canonical(Json::parse(in)), want) << in;
}

TEST(Canonical, RefusesWhatItCannotWrite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // One of the values sits inside an object in an array, so the check has to reach every depth.
  // The try block is there to compare the message, which EXPECT_THROW cannot do.
  for (const Json& v : {Json(nan), Json::array({1, Json{{"x", -inf}}}), Json(inf)}) {
    try {
      canonical(v);
      ADD_FAILURE() << "no error";
    } catch (const InvalidValueError& e) {
      EXPECT_STREQ(e.what(), "NaN/Infinity not allowed in canonical JSON");
    }
  }
  // Json can hold any bytes in a string, so canonical has to check the UTF-8 itself, in member
  // names as well as in values.
  EXPECT_THROW(canonical(Json("\xED\xA0\x80")), InvalidValueError);  // lone surrogate
  EXPECT_THROW(canonical(Json{{"\xC3", 1}}), InvalidValueError);     // cut sequence in a name
  EXPECT_THROW(canonical(Json("\xC0\xAF")), InvalidValueError);      // overlong "/"
  EXPECT_THROW(canonical(Json("\xF4\x90\x80\x80")), InvalidValueError);  // above U+10FFFF
  try {
    // Binary is a type that Json can hold but JSON text cannot express, and it has its own error
    // class.
    canonical(Json{{"b", Json::binary({1, 2})}});
    ADD_FAILURE() << "no error";
  } catch (const NotJsonError& e) {
    EXPECT_STREQ(e.what(), "not JSON: binary");
  }
}

TEST(Base64Url, CodesBothWays) {
  std::string bytes;
  // Lengths 0 to 39 cover every remainder by three, and with it no pad, one pad and two.
  for (int n = 0; n < 40; ++n) {
    EXPECT_EQ(b64u_dec(b64u(bytes)), bytes);
    EXPECT_EQ(b64u_dec(b64u_padded(bytes)), bytes);
    EXPECT_EQ(b64u(bytes).find('='), std::string::npos);
    // The cast keeps the low eight bits, so the values wrap: 250, then 287 - 256 = 31, and so on,
    // with bytes above 0x7F among them.
    bytes += static_cast<char>(n * 37 + 250);
  }
  // The bits 111110 111111 1111 are filled up with two zeros to give 62, 63 and 60, written "-",
  // "_" and "8". The decoder below takes the standard "+" and "/" for the same values.
  EXPECT_EQ(b64u("\xfb\xff"), "-_8");
  EXPECT_EQ(b64u_dec("+/8="), "\xfb\xff");
  const std::string key43 = b64u(std::string(32, '\x07'));
  // 256 bits at six to a character need 43 characters, the length of a raw key without its pad.
  ASSERT_EQ(key43.size(), 43u);
  EXPECT_EQ(b64u_dec(key43).size(), 32u);
  EXPECT_EQ(b64u_dec(key43 + "=").size(), 32u);
  EXPECT_EQ(b64u_dec("QUJD\nRA=="), "ABCD");  // skipped characters
  EXPECT_EQ(b64u_dec("QQ==QUJD"), "A");      // a completing pad ends the text
  // 45 is one more than a multiple of four, and a single character left over has only six bits,
  // too few for a byte.
  EXPECT_THROW(b64u_dec(std::string(45, 'A')), InvalidValueError);
  EXPECT_THROW(b64u_dec("QUJ\xC3\xA9"), InvalidValueError);
  EXPECT_THROW(b64u_dec("QU!J"), InvalidValueError);  // incomplete last group
}

// The published test vectors (RFC 8032, 7.1, tests 1 and 2): a valid
// signature passes; any other message, key or signature fails, and so does
// a signature whose scalar is pushed past the group order.
TEST(Ed25519Key, ChecksTheStandardVectors) {
  // Turns two hex digits into one byte; the vectors below all have an even number of digits.
  auto bytes = [](std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
  };
  const Ed25519Key k1 =
      Ed25519Key::from_public_raw(bytes("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  const Ed25519Key k2 =
      Ed25519Key::from_public_raw(bytes("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"));
  const std::string sig1 = bytes(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
      "655141438e7a100b");
  const std::string sig2 = bytes(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
      "b00d291612bb0c00");
  const std::string msg2 = bytes("72");
  EXPECT_TRUE(k1.verify("", sig1));
  EXPECT_TRUE(k2.verify(msg2, sig2));
  EXPECT_FALSE(k1.verify(msg2, sig1));
  EXPECT_FALSE(k2.verify(msg2, sig1));
  // A signature one byte short is answered with false, not with an exception.
  EXPECT_FALSE(k1.verify("", sig1.substr(0, 63)));
  std::string flipped = sig2;
  // Byte 5 lies in the first half, the encoded point, so this covers the part that the scalar case
  // below leaves alone.
  flipped[5] ^= 0x01;
  EXPECT_FALSE(k2.verify(msg2, flipped));
  // S + L, with L = 2^252 + 27742317777372353535851937790883648493: the same
  // point equation holds, but the encoding is not the canonical one.
  std::string past_order = sig2;
  const std::string l = bytes("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  int carry = 0;
  // The scalar is the second 32 bytes, lowest byte first, so the addition runs upwards with a
  // carry. The first byte gives 0x08 + 0xed = 0xf5 and no carry; the second gives 0x5a + 0xd3 =
  // 0x12d, which stores 0x2d and carries 1.
  for (std::size_t i = 0; i < 32; ++i) {
    // Where char is signed, bytes from 0x80 up would count as negative without these casts and
    // spoil the sum.
    const int sum = static_cast<unsigned char>(past_order[32 + i]) + static_cast<unsigned char>(l[i]) + carry;
    past_order[32 + i] = static_cast<char>(sum & 0xFF);
    carry = sum >> 8;
  }
  EXPECT_FALSE(k2.verify(msg2, past_order));
}

TEST(KeyRing, VerifiesSignedEnvelopes) {
  Signer s;
  const Json signed_env = s.sign(envelope());
  EXPECT_EQ(signed_env["kid"], "k1");
  // 64 bytes make 86 characters without the pad.
  EXPECT_EQ(signed_env["sig"].get<std::string>().size(), 86u);
  EXPECT_TRUE(s.ring.verify(signed_env));

  // Member order and the pad or alphabet of the signature do not matter.
  Json reordered = Json::object();
  // Json keeps insertion order, so copying from the back truly reverses the members. Verification
  // still holds because canonical sorts the names.
  for (auto it = signed_env.rbegin(); it != signed_env.rend(); ++it) reordered[it.key()] = it.value();
  EXPECT_TRUE(s.ring.verify(reordered));
  Json padded = signed_env;
  std::string sig = padded["sig"].get<std::string>() + "==";
  padded["sig"] = sig;
  EXPECT_TRUE(s.ring.verify(padded));
  // Rewrites the signature in the standard alphabet, on top of the pad already added.
  for (auto& c : sig) c = c == '-' ? '+' : c == '_' ? '/' : c;
  padded["sig"] = sig;
  EXPECT_TRUE(s.ring.verify(padded));
}

TEST(KeyRing, RefusesTamperedAndMalformedEnvelopes) {
  Signer s;
  const Json good = s.sign(envelope());
  // Each case starts from its own copy of the good envelope, so what is refused is refused for
  // that one change.
  auto with = [&](auto change) {
    Json e = good;
    change(e);
    return e;
  };
  const Json bad[] = {
      with([](Json& e) { e["legs"][0]["meta"]["sig"] = "other"; }),
      with([](Json& e) { e["legs"][0]["px"] = 1.25; }),
      with([](Json& e) { e["legs"][0]["qty"] = 51; }),
      with([](Json& e) { e["extra"] = true; }),
      with([](Json& e) { e.erase("ts"); }),
      with([](Json& e) { e["kid"] = "k2"; }),
      with([](Json& e) { e.erase("kid"); }),
      with([](Json& e) { e["kid"] = 1; }),
      with([](Json& e) { e["sig"] = 5; }),
      with([](Json& e) { e.erase("sig"); }),
      with([](Json& e) { e["sig"] = "!!not base64!!x"; }),
      with([](Json& e) { e["sig"] = b64u(b64u_dec(e["sig"].get<std::string>()).substr(0, 63)); }),
      with([](Json& e) { e["nan"] = std::numeric_limits<double>::quiet_NaN(); }),
      with([](Json& e) { e["text"] = "\xED\xA0\x80"; }),
      Json::array({good}),
      Json("text"),
  };
  // Malformed input must come back as false: an envelope with NaN or broken UTF-8 makes canonical
  // throw, and that must not reach the caller of verify.
  for (const auto& e : bad) EXPECT_FALSE(s.ring.verify(e)) << e.dump();
  // The untouched envelope still passes, so the refusals above come from the changes and not from
  // the ring.
  EXPECT_TRUE(s.ring.verify(good));
}

TEST(KeyRing, PinnedKeysCannotBeReplaced) {
  auto [priv1, pub1] = new_keypair();
  auto [priv2, pub2] = new_keypair();
  // Keys given to the constructor are pinned. "AAAA" decodes to three bytes, not 32, so "bad" is
  // passed over without stopping the construction.
  KeyRing ring(Json{{"p", pub1}, {"bad", "AAAA"}});
  EXPECT_EQ(ring.pinned(), std::set<std::string>{"p"});
  EXPECT_FALSE(ring.add("p", pub2));
  EXPECT_FALSE(ring.add("p", pub2, true));
  // Even the identical key is refused for a pinned id, so false from add does not mean that the
  // key is unknown.
  EXPECT_FALSE(ring.add("p", pub1, true));
  EXPECT_TRUE(ring.verify(sign(envelope(), priv1, "p")));
  EXPECT_FALSE(ring.verify(sign(envelope(), priv2, "p")));

  // An unpinned id takes the newer key.
  EXPECT_TRUE(ring.add("u", pub1));
  EXPECT_TRUE(ring.add("u", pub2));
  // The id has one key at a time: once the newer one is in, signatures of the older no longer
  // pass.
  EXPECT_FALSE(ring.verify(sign(envelope(), priv1, "u")));
  EXPECT_TRUE(ring.verify(sign(envelope(), priv2, "u")));

  // Refused keys change nothing and pin nothing.
  for (const Json& pub : {Json(b64u(std::string(31, 'a'))), Json(b64u(std::string(33, 'a'))),
                          Json("@@@"), Json(42), Json(nullptr)}) {
    EXPECT_FALSE(ring.add("q", pub, true)) << pub.dump();
    // The id "u" already has a key. A refused replacement must leave that key working, and the
    // last check of this test relies on it.
    EXPECT_FALSE(ring.add("u", pub, true)) << pub.dump();
  }
  EXPECT_EQ(ring.keys().count("q"), 0u);
  // Any 32 bytes are taken as a key; one that is no curve point verifies nothing.
  EXPECT_TRUE(ring.add("odd", b64u(std::string(32, '\xff'))));
  // So true from add speaks only for the length of the key, and a useless key shows itself in
  // verify, as false and not as an exception.
  EXPECT_FALSE(ring.verify(sign(envelope(), priv1, "odd")));
  EXPECT_EQ(ring.pinned(), std::set<std::string>{"p"});
  EXPECT_TRUE(ring.verify(sign(envelope(), priv2, "u")));
}

TEST(KeyRing, AgreesWithNodeCrypto) {
  // Node signs our canonical bytes with its own key; the ring checks it.
  Json env = envelope();
  // The key id is among the signed bytes, so it has to be in place before the canonical form goes
  // to Node. sign does this by itself for our own envelopes.
  env["kid"] = "node";
  const auto reply = node_crypto({"ed25519-sign", to_hex(canonical(env))});
  // The reply holds the public key and the signature with one blank between them.
  const auto space = reply.find(' ');
  ASSERT_NE(space, std::string::npos) << reply;
  KeyRing ring;
  ASSERT_TRUE(ring.add("node", reply.substr(0, space)));
  env["sig"] = reply.substr(space + 1);
  EXPECT_TRUE(ring.verify(env));
  env["strategy"] = "s2";
  EXPECT_FALSE(ring.verify(env));

  // Node checks our signature over the same bytes.
  auto [priv, pub] = new_keypair();
  const Json ours = sign(envelope(), priv, "k");
  Json body = ours;
  // Signing covers everything but the signature, so taking it out gives back the exact bytes that
  // were signed, key id included.
  body.erase("sig");
  EXPECT_EQ(node_crypto({"ed25519-verify", pub, to_hex(canonical(body)), ours["sig"].get<std::string>()}), "true");
  body["v"] = 2;
  EXPECT_EQ(node_crypto({"ed25519-verify", pub, to_hex(canonical(body)), ours["sig"].get<std::string>()}), "false");
}

TEST(HmacAuth, CoversEveryPart) {
  const std::string base = hmac_auth("s3cret", "GET", "/v0/ws?executor_id=ex1", "", "1700000000", "00ff");
  // 32 bytes of SHA-256 as lower-case hex.
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The method is brought to one case before it is signed, so "get" and "GET" agree.
  EXPECT_EQ(hmac_auth("s3cret", "get", "/v0/ws?executor_id=ex1", "", "1700000000", "00ff"), base);
  // Each line differs from the base in one argument only, so a part left out of the signed text
  // would give an equal result and fail.
  const std::string changed[] = {
      hmac_auth("s3creT", "GET", "/v0/ws?executor_id=ex1", "", "1700000000", "00ff"),
      hmac_auth("s3cret", "POST", "/v0/ws?executor_id=ex1", "", "1700000000", "00ff"),
      hmac_auth("s3cret", "GET", "/v0/ws?executor_id=ex2", "", "1700000000", "00ff"),
      hmac_auth("s3cret", "GET", "/v0/ws?executor_id=ex1", "x", "1700000000", "00ff"),
      hmac_auth("s3cret", "GET", "/v0/ws?executor_id=ex1", "", "1700000001", "00ff"),
      hmac_auth("s3cret", "GET", "/v0/ws?executor_id=ex1", "", "1700000000", "00fe"),
  };
  for (const auto& h : changed) EXPECT_NE(h, base);

  const std::string body = "{\"a\": 1}";
  // Secret and body go to Node as hex, so the control byte in the secret and the quotes in the
  // body arrive unchanged. The lower-case "post" has to lead to the same result on both sides.
  EXPECT_EQ(hmac_auth("k\x01y", "post", "/v0/ack?x=1", body, "17", "ab"),
            node_crypto({"hmac", to_hex("k\x01y"), "post", "/v0/ack?x=1", to_hex(body), "17", "ab"}));
}

}  // namespace test_signing
