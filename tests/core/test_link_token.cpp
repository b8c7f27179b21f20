/*
 * Checks how link tokens are made and accepted: a timestamp, a nonce and a hex HMAC-SHA256 over
 * those two, joined by dots. forged builds the same shape by hand, so tests can correctly sign
 * fields that link_token would not write. link_token_ok records the nonce of an accepted token in
 * the caller's UsedNonces, so the order of calls against one table matters.
 */
#include <gtest/gtest.h>

#include "executor/core/link_token.h"
#include "executor/core/signing.h"
#include "executor/core/text.h"

namespace executor {
namespace {

constexpr double T0 = 1766000000.0;
const std::string KEY = "k3y-of-fortythree-characters-aaaaaaaaaaaaa";

std::string forged(std::string_view ts, std::string_view nonce, std::string_view key = KEY) {
  return std::string(ts) + "." + std::string(nonce) + "." + to_hex(hmac_sha256(key, std::string(ts) + "." + std::string(nonce)));
}

TEST(LinkToken, HasTheDocumentedShape) {
  const std::string t = link_token(KEY, T0 + 0.9);
  // 10 digits, a dot, 16 nonce characters, a dot and 64 hex digits make 92. The 0.9 added to the
  // time is cut off, not rounded up.
  ASSERT_EQ(t.size(), 92u);
  EXPECT_EQ(t.substr(0, 11), "1766000000.");
  const std::string nonce = t.substr(11, 16);
  EXPECT_EQ(nonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_EQ(t, forged("1766000000", nonce));
  EXPECT_NE(link_token(KEY, T0), link_token(KEY, T0));
}

TEST(LinkToken, ChecksInTheRightOrder) {
  const std::string good = link_token(KEY, T0);
  std::string upper = good;
  // The MAC starts at 11 + 16 + 1 = 28, so timestamp and nonce stay as they were and only the case
  // of the hex digits is tested.
  for (std::size_t i = 28; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  struct Case {
    const char* what;
    std::string key, token;
    double now;
    bool ok;
  } cases[] = {
      {"good", KEY, good, T0, true},
      {"120 s old", KEY, good, T0 + 120, true},
      {"120 s ahead", KEY, good, T0 - 120, true},
      {"121 s old", KEY, good, T0 + 120.5, false},
      {"empty key", "", good, T0, false},
      {"other key", KEY + "x", good, T0, false},
      {"upper-case mac", KEY, upper, T0, false},
      {"empty", KEY, "", T0, false},
      {"two fields", KEY, "1766000000.abc", T0, false},
      {"four fields", KEY, good + ".x", T0, false},
      {"ts not a number", KEY, forged("17660000x0", "AAAAAAAAAAAAAAAA"), T0, false},
      {"signed ts", KEY, forged("+1766000000", "AAAAAAAAAAAAAAAA"), T0, false},
      {"ts as received", KEY, forged("01766000000", "AAAAAAAAAAAAAAAA"), T0, true},
      {"10 kB", KEY, std::string(10000, 'a'), T0, false},
  };
  for (const auto& c : cases) {
    UsedNonces used;
    // The window includes its edge: T0 + 120 passes, T0 + 120.5 does not. "01766000000" passes
    // because the MAC covers the timestamp text as received, not the number read from it.
    EXPECT_EQ(link_token_ok(c.key, c.token, used, c.now), c.ok) << c.what;
    EXPECT_EQ(used.size(), c.ok ? 1u : 0u) << c.what;
  }
}

TEST(LinkToken, AcceptsEachNonceOnceAndPrunesOnlyOnAcceptance) {
  // The two entries lie on either side of an age of 240 s: the one at 241 is dropped on
  // acceptance, the one at 239 stays.
  UsedNonces used{{"old", T0 - 241}, {"recent", T0 - 239}};
  const std::string t = link_token(KEY, T0);
  EXPECT_FALSE(link_token_ok(KEY + "x", t, used, T0));
  EXPECT_EQ(used.size(), 2u) << "a refusal prunes nothing";
  EXPECT_TRUE(link_token_ok(KEY, t, used, T0));
  EXPECT_FALSE(link_token_ok(KEY, t, used, T0 + 1)) << "replay";
  EXPECT_EQ(used.count("old"), 0u);
  EXPECT_EQ(used.count("recent"), 1u);
  // "recent" and the nonce just accepted.
  EXPECT_EQ(used.size(), 2u);
}

TEST(EqualCt, ComparesWholeTexts) {
  EXPECT_TRUE(equal_ct("abc", "abc"));
  EXPECT_FALSE(equal_ct("abc", "abd"));
  EXPECT_FALSE(equal_ct("abc", "abcd"));
  EXPECT_TRUE(equal_ct("", ""));
}

}  // namespace
}  // namespace executor
