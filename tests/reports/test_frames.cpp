// The report frames' shared shapes: the split of large frames, the change
// signature and the field rules of the rows.
#include <gtest/gtest.h>

#include "executor/core/json.h"
#include "executor/core/util.h"
#include "executor/engine/engine.h"
#include "executor/reports/reporter.h"

namespace executor {
namespace test_frames {

using namespace reports;

// An orders (or other list) frame of `rows` rows whose text is `length`
// characters long.
Json frame_of(std::size_t rows, std::size_t length, const std::string& key = "orders") {
  Json frame{{"t", "report"}, {"type", key}, {"at", "2026-03-02T10:00:00.000+05:30"}, {"snapshot", true}};
  frame[key] = Json::array();
  for (std::size_t i = 0; i < rows; ++i) frame[key].push_back({{"i", i}, {"pad", ""}});
  std::size_t extra = length - dumps(frame).size();
  for (std::size_t i = 0; i < rows; ++i) {
    std::size_t share = extra / (rows - i);
    frame[key][i]["pad"] = std::string(share, 'x');
    extra -= share;
  }
  EXPECT_EQ(dumps(frame).size(), length);
  return frame;
}

TEST(SplitFrame, PartSizesFollowTheTextLength) {
  struct Case {
    std::size_t rows, length;
    std::vector<std::size_t> parts;
  };
  for (const Case& c : std::vector<Case>{{100, 100000, {43, 43, 14}},
                                          {2, 48000, {2}},
                                          {2, 48001, {1, 1}},
                                          {3, 200000, {1, 1, 1}},
                                          {1, 100000, {1}}}) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows, " + std::to_string(c.length));
    const Json frame = frame_of(c.rows, c.length);
    const std::vector<Json> parts = split_frame(frame);
    ASSERT_EQ(parts.size(), c.parts.size());
    if (parts.size() == 1) {
      EXPECT_EQ(parts[0], frame);
      continue;
    }
    const std::string snap_id = sha256_hex(dumps(frame)).substr(0, 12);
    std::size_t next = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const Json& p = parts[i];
      ASSERT_EQ(p["orders"].size(), c.parts[i]);
      EXPECT_EQ(p["orders"][0]["i"], next);
      next += c.parts[i];
      std::vector<std::string> keys;
      for (auto& [k, v] : p.items()) keys.push_back(k);
      EXPECT_EQ(keys, (std::vector<std::string>{"t", "type", "at", "snapshot", "orders", "snap_id", "part", "parts"}));
      EXPECT_EQ(p["snap_id"], snap_id);
      EXPECT_EQ(p["part"], i + 1);
      EXPECT_EQ(p["parts"], parts.size());
    }
  }
}

TEST(SplitFrame, TheFirstListFoundDecides) {
  Json frame = frame_of(50, 100000, "trades");
  frame["orders"] = Json::array();
  EXPECT_EQ(split_frame(frame).size(), 1u);
  Json no_list = {{"t", "report"}, {"type", "accounts"}, {"accounts", std::string(60000, 'a')}};
  EXPECT_EQ(split_frame(no_list).size(), 1u);
}

TEST(Signature, SortsKeysAtEveryLevelAndEscapesAsStored) {
  const Json a = Json::parse(R"({"b": 1, "a": {"d": [{"y": 1, "x": 2}], "c": 3}})");
  const Json b = Json::parse(R"({"a": {"c": 3, "d": [{"x": 2, "y": 1}]}, "b": 1})");
  EXPECT_EQ(_sig(a), _sig(b));
  EXPECT_NE(_sig(a), _sig(Json::parse(R"({"a": {"c": 3, "d": [{"x": 2, "y": 2}]}, "b": 1})")));
  EXPECT_EQ(_sig(Json{{"x", "\u00e9"}}), sha256_hex("{\"x\": \"\\u00e9\"}"));
  EXPECT_EQ(_sig(Json::array({"op", Json::object()})), sha256_hex("[\"op\", {}]"));
}

TEST(Fields, MoneyIsPlainDecimalTextOrNull) {
  for (const auto& [in, out] : std::vector<std::pair<Json, Json>>{{"245.50", "245.5"},
                                                                   {"100", "100"},
                                                                   {"2E+3", "2000"},
                                                                   {1500.5, "1500.5"},
                                                                   {"abc", nullptr},
                                                                   {"", nullptr},
                                                                   {nullptr, nullptr}})
    EXPECT_EQ(_money(in), out) << in;
  EXPECT_EQ(money(Decimal("0.125")), "0.12");
  EXPECT_EQ(money(Decimal("787.500")), "787.5");
}

TEST(Fields, HolderNamesAreTidied) {
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"MR. RAVI_KUMAR  SHARMA", "Ravi Kumar Sharma"},
           {"smt anita devi", "Anita Devi"},
           {"M/S  acme traders", "Acme Traders"},
           {"Drake Ramoray", "Drake Ramoray"},
           {"Ravi McDonald", "Ravi McDonald"},
           {"DR", "Dr"},
           {"MR. ALPHA BETA", "Alpha Beta"},
           {"smt. gamma o'delta-epsilon", "Gamma O'Delta-Epsilon"},
           {"A. K. ZETA", "A. K. Zeta"},
           {"R.K. ZETA", "R.k. Zeta"},
           {"Mr Alpha BETA", "Alpha BETA"},
           {"M/S ALPHA_BETA", "Alpha Beta"},
           {"  ", ""},
           {"12-34", "12-34"}})
    EXPECT_EQ(nice_name(in), out) << in;
}

TEST(Fields, StatusWordsAndPaperOrders) {
  EXPECT_EQ(_broker_status(BrokerStatus::complete, 10, 10), "complete");
  EXPECT_EQ(_broker_status(BrokerStatus::open, 4, 10), "partial");
  EXPECT_EQ(_broker_status(BrokerStatus::open, 0, 10), "open");
  EXPECT_EQ(_broker_status(BrokerStatus::pending, 10, 10), "open");
  EXPECT_EQ(_local_status("sent", 5, 10), "partial");
  EXPECT_EQ(_local_status("failed", 0, 10), "failed");
  EXPECT_EQ(_local_status("unknown", 0, 10), "open");
  EXPECT_TRUE(_simulated("P20260302100000", "zerodha"));
  EXPECT_FALSE(_simulated("P2026030210000", "zerodha"));
  EXPECT_FALSE(_simulated("X20260302100000", "zerodha"));
  EXPECT_TRUE(_simulated("", "paper"));
}

}  // namespace test_frames
}  // namespace executor
