#include <gtest/gtest.h>

#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/sql/sql.h"
#include "tests/support/support.h"

using namespace executor;
using executor::test::TempDir;

namespace test_settings {

struct SettingsTest : ::testing::Test {
  TempDir dir;
  Store store{(dir.path() / "executor.db").string()};

  Json stored() { return store.kv().get("settings"); }
};

std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(Defaults, KeepTheDocumentedShape) {
  EXPECT_EQ(keys_of(GLOBAL_DEFAULTS),
            (std::vector<std::string>{"executor", "pricing", "orders", "https", "timing", "window",
                                      "freeze_qty", "risk", "new_strategy", "sources", "auto_login",
                                      "callback", "prices", "money_limits", "machine", "ui", "pair",
                                      "updates", "cloud"}));
  EXPECT_EQ(keys_of(STRATEGY_DEFAULTS),
            (std::vector<std::string>{"mode", "accounts", "multiplier", "partial", "product", "restart",
                                      "square_off_at", "money", "risk"}));
  // Numbers written with a point are floats, the others integers.
  EXPECT_TRUE(GLOBAL_DEFAULTS["timing"]["poll_s"].is_number_float());
  EXPECT_TRUE(GLOBAL_DEFAULTS["timing"]["exit_steps_pct"][0].is_number_float());
  EXPECT_TRUE(GLOBAL_DEFAULTS["timing"]["entry_timeout_s"].is_number_integer());
  EXPECT_TRUE(GLOBAL_DEFAULTS["pricing"]["buffer_pct_options"].is_number_float());
  EXPECT_TRUE(STRATEGY_DEFAULTS["restart"]["late_pct"].is_number_float());
  EXPECT_EQ(keys_of(GLOBAL_DEFAULTS["sources"]["zentrovia"]).back(), "dev_keys");
}

TEST(Merged, MergesMapsAndReplacesEverythingElse) {
  const Json defaults = Json::parse(R"({"a":{"x":1,"y":[1,2],"z":{"q":1}},"b":2,"c":{"k":1}})");
  const Json over = Json::parse(R"({"new":{"n":1},"a":{"y":[3],"z":{"r":2},"w":0},"c":null,"b":{"m":1}})");
  EXPECT_EQ(merged(defaults, over).dump(),
            R"({"a":{"x":1,"y":[3],"z":{"q":1,"r":2},"w":0},"b":{"m":1},"c":null,"new":{"n":1}})");

  Json copy = merged(defaults, nullptr);
  EXPECT_EQ(copy, defaults);
  copy["a"]["x"] = 9;
  EXPECT_EQ(defaults["a"]["x"], 1);
  EXPECT_EQ(merged(defaults, Json::object()), defaults);
  EXPECT_THROW(merged(defaults, Json::array({1})), SettingsError);
}

TEST_F(SettingsTest, ReadsDefaultsAndStoresOnlyPatches) {
  Settings s(store);
  Json all = s.all();
  EXPECT_EQ(all, GLOBAL_DEFAULTS);
  all["timing"]["poll_s"] = 9;
  EXPECT_EQ(s.all(), GLOBAL_DEFAULTS);

  const Json after = s.update({{"timing", {{"poll_s", 2}}}});
  EXPECT_EQ(stored(), Json({{"timing", {{"poll_s", 2}}}}));
  EXPECT_EQ(after["timing"]["poll_s"], 2);
  EXPECT_EQ(after["timing"].size(), 10u);
  EXPECT_EQ(keys_of(after["timing"]), keys_of(GLOBAL_DEFAULTS["timing"]));

  s.update({{"timing", {{"exit_steps_pct", {3.0}}}}});
  s.update({{"timing", {{"send_profiles", true}}}, {"recording", {{"from", "x"}}}});
  const Json timing = s.section("timing");
  EXPECT_EQ(timing["exit_steps_pct"], Json::array({3.0}));
  EXPECT_EQ(timing["poll_s"], 2);
  EXPECT_EQ(timing["send_profiles"], true);
  EXPECT_EQ(s.section("recording"), Json({{"from", "x"}}));

  s.update({{"window", nullptr}});
  EXPECT_TRUE(s.section("window").is_null());
  EXPECT_THROW(s.section("nothing"), SettingsKeyError);
}

TEST_F(SettingsTest, ASectionIsThatPartOfTheWholeDocument) {
  Settings s(store);
  for (const Json& overrides : {Json::object(), Json{{"window", {{"entry_to", "15:00"}, {"extra", 1}}}},
                                Json{{"orders", 5}, {"recording", {{"from", "x"}}}, {"risk", Json::object()}}}) {
    store.kv().put("settings", overrides);
    const Json all = s.all();
    for (const auto& [name, value] : all.items()) EXPECT_EQ(s.section(name), value) << name << overrides.dump();
  }
  // A shared section keeps what it held when read; the next read sees the change.
  const std::shared_ptr<const Json> held = s.shared_section("recording");
  const Json before = *held;
  store.kv().put("settings", Json{{"recording", {{"from", "y"}}}});
  EXPECT_EQ(*held, before);
  EXPECT_EQ(*s.shared_section("recording"), s.all()["recording"]);
  EXPECT_NE(*s.shared_section("recording"), before);
  store.kv().put("settings", Json::array({1}));
  EXPECT_THROW(s.section("window"), SettingsError);
  store.sql().x("DELETE FROM kv WHERE k='settings'");
  EXPECT_EQ(s.section("window"), GLOBAL_DEFAULTS["window"]);
}

TEST_F(SettingsTest, RefusesPatchesThatAreNotMapsAndKeepsWhatIsStored) {
  Settings s(store);
  s.update({{"pricing", {{"ref_band_pct", 5.0}}}});
  const Json before = stored();
  for (const Json& bad : {Json::array({1}), Json("x"), Json(3), Json(nullptr)})
    EXPECT_THROW(s.update(bad), SettingsError) << bad.dump();
  EXPECT_EQ(stored(), before);

  store.kv().put("settings", Json::array({"broken"}));
  EXPECT_THROW(s.update({{"ui", {{"port", 1}}}}), SettingsError);
  EXPECT_THROW(s.all(), SettingsError);
  EXPECT_EQ(stored(), Json::array({"broken"}));
}

TEST_F(SettingsTest, ClearsTheOldWindowDefaultsAtStart) {
  struct Case {
    Json window;
    Json expected;
  } cases[] = {
      {{{"entry_to", "15:20"}, {"exit_to", "15:29"}}, {{"entry_to", ""}, {"exit_to", ""}}},
      {{{"exit_to", "15:44"}, {"entry_from", "09:20"}}, {{"exit_to", ""}, {"entry_from", "09:20"}}},
      {{{"entry_to", "15:21"}, {"exit_to", "15:30"}}, {{"entry_to", "15:21"}, {"exit_to", "15:30"}}},
  };
  for (const auto& c : cases) {
    const Json doc = {{"window", c.window}, {"ui", {{"port", 9000}}}};
    store.kv().put("settings", doc);
    const int64_t before = store.sql().one("SELECT total_changes() AS n")->at("n").get<int64_t>();
    Settings s(store);
    const int64_t writes = store.sql().one("SELECT total_changes() AS n")->at("n").get<int64_t>() - before;
    EXPECT_EQ(stored(), Json({{"window", c.expected}, {"ui", {{"port", 9000}}}}));
    EXPECT_EQ(writes, c.window == c.expected ? 0 : 1) << c.window.dump();
  }
  store.kv().put("settings", Json::array({"kept"}));
  Settings tolerant(store);
  EXPECT_EQ(stored(), Json::array({"kept"}));
}

TEST(CheckPatch, RefusesBadInputWithASentence) {
  const std::pair<const char*, const char*> bad[] = {
      {R"({"nope": {}})", R"(There is no setting "nope".)"},
      {R"({"timing": {"nope": 1}})", R"(There is no setting "timing.nope".)"},
      {R"({"timing": 5})", R"(The setting "timing" must be a map.)"},
      {R"({"timing": {"entry_timeout_s": "10"}})", R"(The setting "timing.entry_timeout_s" must be a number.)"},
      {R"({"timing": {"poll_s": "2"}})", R"(The setting "timing.poll_s" must be a number.)"},
      {R"({"pricing": {"fallback_to_alert_ref": 1}})", R"(The setting "pricing.fallback_to_alert_ref" must be yes or no.)"},
      {R"({"window": {"holidays": "2025-01-01"}})", R"(The setting "window.holidays" must be a list.)"},
      {R"({"sources": {"zentrovia": {"enabled": "yes"}}})", R"(The setting "sources.zentrovia.enabled" must be yes or no.)"},
      {R"([1, 2])", "The settings change must be a JSON object."},
  };
  for (const auto& [text, message] : bad) {
    try {
      check_patch(Json::parse(text));
      ADD_FAILURE() << "accepted " << text;
    } catch (const SettingsError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  EXPECT_NO_THROW(check_patch(Json::parse(
      R"({"timing": {"poll_s": 2, "send_profiles": true}, "recording": {"from": "a"},
          "sources": {"zentrovia": {"pinned_keys": {"k1": "abc"}}},
          "brokers": {"nuvama": {"sdk_app_id_key": "eyJ.a.b"}}})")));
  EXPECT_NO_THROW(check_patch(Json::parse(R"({"risk": {"max_errors": 2}, "money": {"target": 5.5}})"),
                              STRATEGY_DEFAULTS));
  EXPECT_THROW(check_patch(Json::parse(R"({"multiplier": "2"})"), STRATEGY_DEFAULTS), SettingsError);

  EXPECT_EQ(parse_patch(R"({"ui": {"port": 1}})"), Json({{"ui", {{"port", 1}}}}));
  for (const char* text : {"{not json", "", "[1]", "\"text\""}) EXPECT_THROW(parse_patch(text), SettingsError) << text;
}

}  // namespace test_settings
