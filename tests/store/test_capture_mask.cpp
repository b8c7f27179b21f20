// Secret masking: secret key names, token-looking text, and the masked copy
// of stored values.
#include "executor/store/capture_mask.h"

#include <gtest/gtest.h>

#include "executor/core/json_writer.h"

#include <string>
#include <vector>

namespace executor {
namespace test_capture_mask {

// Some words count only in certain places in a name: "lastotp" and "otp_sent" match but "lotpx"
// does not, and "ifsc_code" matches but "my_ifsc" does not. Letter case is ignored.
TEST(SecretName, MatchesWhereTheAlternativeMustStand) {
  const std::vector<std::string> secret = {
      "PIN",       "Api_Key",   "X-Auth-Token",   "Authorization", "user_pin", "mpin_hash",  "lastotp",
      "otp_sent",  "ifsc_code", "bankAccount",    "account_number", "acc_no",  "author",     "Key",
      "SID",       "rid",       "accountNo",      "bank_acc_holder", "client_secret", "x-checksum",
      "pin\n",                  // "$" also stands before a final line break
      "\u017Fession",           // the long s folds to "s"
      "\u212Aey",               // the Kelvin sign folds to "k"
      "\xC3" "passwd",           // a stray byte does not hide the letters after it
  };
  const std::vector<std::string> plain = {"spinner",  "pincode", "keys",   "side",  "vendor_key", "client_id",
                                          "access",   "mobile",  "pin\n\n", "xpin", "rids",       "my_ifsc",
                                          "lotpx",    "accnos",  "",       "p\u00EDn"};
  for (const auto& k : secret) EXPECT_TRUE(SECRET_NAME.search(k)) << k;
  for (const auto& k : plain) EXPECT_FALSE(SECRET_NAME.search(k)) << k;
}

TEST(MaskText, ReplacesTokenLookingRuns) {
  const std::string a32(32, 'a');
  // A run that is exactly a UUID stays readable, with hex digits in either case. Token characters
  // joined to either end, such as "abc-" or "x", make it an ordinary long run, and it is masked.
  const std::string uuid = "123e4567-e89b-12d3-A456-426614174000";
  struct Case {
    std::string in, out;
  };
  // A plain run is masked from 32 characters on. A dotted tail goes with it only if long enough:
  // ".abc" stays behind, ".abcdefgh" is taken. At most two tails are taken, so the last of three
  // remains, and "eyJa.b.c.d" likewise keeps ".d". In "eyJa+b.c" the plus sign breaks the JWT-like
  // form.
  const std::vector<Case> cases = {
      {std::string(31, 'a'), std::string(31, 'a')},
      {a32, "***"},
      {"Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOjF9.c2ln", "Bearer ***"},
      {"eyJab.cd", "***"},
      {uuid, uuid},
      {"abc-" + uuid, "***"},
      {uuid + "x", "***"},
      {std::string(64, 'f'), "***"},
      {std::string(32, '='), "***"},
      {"abcd/efgh-ijkl/mnop-qrst/uvwx-yzab/cd", "***"},
      {"short.words", "short.words"},
      {"A1b2" + std::string(28, 'x') + ".abc", "***.abc"},
      {"A1b2" + std::string(28, 'x') + ".abcdefgh", "***"},
      {a32 + ".abcdefgh.abcdefgh.abcdefgh", "***.abcdefgh"},
      // At one position the JWT-like form wins: the long run alone would
      // leave the short dotted tail.
      {"eyJ" + std::string(40, 'a') + ".ab", "***"},
      {"eyJa.b.c.d", "***.d"},
      {"eyJa+b.c", "eyJa+b.c"},
      // No word boundaries: "=" is a token character.
      {"?id=" + std::string(40, 'k') + "&x=1", "?***&x=1"},
      {a32 + " " + a32, "*** ***"},
      {"\u00E9" + a32 + "\u00E9", "\u00E9***\u00E9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(_mask_text(c.in), c.out) << c.in;
}

TEST(MaskText, LongTextsAreScannedWithoutRecursion) {
  EXPECT_EQ(_mask_text(std::string(2'000'000, 'a')), "***");
  std::string words;
  // Each piece begins like a JWT and fails at the plus sign, so the scan must give up and go on
  // 200,000 times over 2,000,000 characters.
  for (int i = 0; i < 200'000; ++i) words += "eyJa+ a.b ";
  EXPECT_EQ(_mask_text(words), words);
}

TEST(Redact, MasksSecretNamedValuesUnlessEmpty) {
  // Empty text, null, an empty list and an empty map stay visible under a secret name, but zero
  // and false count as values and are masked. A secret name hides a whole map. "data" is not
  // secret, so it is searched inside: texts by content, nested keys by name.
  Json in = {{"access_token", "abc"},
             {"qty", 50},
             {"password", ""},
             {"pin", nullptr},
             {"otp", Json::array()},
             {"session", Json::object()},
             {"token", 0},
             {"refresh_token", false},
             {"auth", {{"a", 1}}},
             {"data", {{"note", "Bearer eyJa.b"}, {"list", Json::array({Json{{"api_key", "k"}}})}}}};
  Json want = {{"access_token", "***"},
               {"qty", 50},
               {"password", ""},
               {"pin", nullptr},
               {"otp", Json::array()},
               {"session", Json::object()},
               {"token", "***"},
               {"refresh_token", "***"},
               {"auth", "***"},
               {"data", {{"note", "Bearer ***"}, {"list", Json::array({Json{{"api_key", "***"}}})}}}};
  EXPECT_EQ(redact(in), want);
  EXPECT_EQ(redact(Json(3.5)), Json(3.5));
  EXPECT_EQ(redact(Json()), Json());
}

TEST(Redact, RepeatedKeysAreJudgedByTheirValuesAndManyKeysStillByName) {
  // Rows repeat their keys: an empty value stays visible in one row and the
  // same key's value is masked in the next.
  const Json rows = Json::array({Json{{"pin", ""}, {"qty", 1}}, Json{{"pin", "1234"}, {"qty", 2}},
                                 Json{{"pin", "5678"}, {"qty", 3}}});
  // A verdict on the name "pin" holds for all rows, but whether the value is empty must be looked
  // at in each one; otherwise the first row's "" would leave "1234" readable.
  EXPECT_EQ(redact(rows), Json::array({Json{{"pin", ""}, {"qty", 1}}, Json{{"pin", "***"}, {"qty", 2}},
                                       Json{{"pin", "***"}, {"qty", 3}}}));
  // A map of more distinct keys than are remembered.
  Json wide = Json::object();
  for (int i = 0; i < 40; ++i) wide["field" + std::to_string(i)] = i;
  wide["api_key"] = "k";
  wide["x_token"] = "t";
  const Json out = redact(Json::array({wide, wide}));
  for (const Json& row : out) {
    EXPECT_EQ(row["api_key"], "***");
    EXPECT_EQ(row["x_token"], "***");
    EXPECT_EQ(row["field39"], 39);
  }
}

TEST(Redact, CutsDeepNestingAndLongLists) {
  Json chain = "leaf";
  for (int i = 0; i < 20; ++i) chain = Json{{"a", chain}};
  Json out = redact(chain);
  int maps = 0;
  const Json* at = &out;
  while (at->is_object()) {
    ++maps;
    at = &(*at)["a"];
  }
  // Of the 20 nested maps 13 are kept. The value inside the 13th, itself a map, becomes the
  // ellipsis, so the leaf never shows.
  EXPECT_EQ(maps, 13);
  EXPECT_EQ(*at, "\u2026");

  Json list = Json::array();
  for (int i = 0; i < 250; ++i) list.push_back(i);
  Json kept = redact(list);
  // The first 200 of 250 items stay, so the last is 199, and no marker stands for the rest.
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept.back(), 199);
}

TEST(RedactInto, WritesWhatTheMaskedCopyWouldBeWrittenAs) {
  Json deep = "leaf";
  // The innermost map gets [2] beside the leaf and the others [1], so the depth cut is met with
  // lists next to the chain.
  for (int i = 0; i < 20; ++i) deep = Json{{"a", deep}, {"b", Json::array({deep.is_object() ? 1 : 2})}};
  Json long_list = Json::array();
  for (int i = 0; i < 250; ++i) long_list.push_back(Json{{"token", i % 2 ? Json("t") : Json("")}, {"px", i * 0.25}});
  const std::vector<Json> cases = {
      Json{{"access_token", "abc"}, {"qty", 50}, {"password", ""}, {"pin", nullptr}, {"otp", Json::array()},
           {"session", Json::object()}, {"auth", {{"a", 1}}}, {"note", "Bearer eyJa.b"}},
      deep,
      long_list,
      Json{{"t\u00E9xt", "d\u00E9j\u00E0 \u20B9\n\"q\"\\"}, {"bad", std::string("x\xFFy")}, {"f", 1e16}, {"g", -0.0},
           {"n", Json::object()}, {"l", Json::array()}, {"u", 18446744073709551615ull}, {"b", false}},
      Json("just " + std::string(40, 'k')),
      Json(),
  };
  for (const Json& v : cases) {
    for (const Escapes e : {Escapes::ascii, Escapes::utf8}) {
      // Starts non-empty to show that the writer replaces the old text instead of appending to it.
      std::string text = "left over";
      {
        JsonWriter out(text, e);
        redact_into(out, v);
      }
      EXPECT_EQ(text, dumps(redact(v), e)) << dumps(v).substr(0, 200);
    }
  }
}

}  // namespace
}  // namespace executor
