// Whole numbers in broker replies, and the book-read check with an adapter's
// own test of success.
#include <gtest/gtest.h>

#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/fields.h"

namespace executor::brokers {
namespace test_broker_kit_fields {

// Checks how broker values become whole numbers and how a reply is judged a success. A ReadRule
// names the status field, the word wanted in it and the reader of the broker's message, and
// read_success either returns the reply's JSON or throws BrokerError with that message.
TEST(KitNumbers, WholeNumbersFromNumbersAndTexts) {
  const std::pair<Json, std::optional<std::int64_t>> cases[] = {
      {75, 75},         {-2.9, -2},           {" 75 ", 75},        {"+3", 3},          {"-4", -4},
      {"7.5", std::nullopt}, {"1e3", std::nullopt}, {"", std::nullopt}, {"x", std::nullopt}, {true, std::nullopt},
      {1e300, std::nullopt}, {nullptr, std::nullopt}};
  for (const auto& [v, want] : cases) EXPECT_EQ(kit::whole_number(&v), want) << v.dump();
  // Null and missing both count as 0, but a text that is there and is not whole throws.
  const Json row = {{"a", nullptr}, {"b", "7.5"}};
  EXPECT_EQ(kit::quantity_at(row, "a", "X"), 0);
  EXPECT_EQ(kit::quantity_at(row, "missing", "X"), 0);
  EXPECT_THROW(kit::quantity_at(row, "b", "X"), std::invalid_argument);
}

TEST(KitNumbers, ReadSuccessWithAFoldedWord) {
  const kit::ReadRule ok{"status", "SUCCESS", kit::Case::fold, false,
                         [](const Response& r) { return r.json ? r.json->value("msg", "") : ""; }, false};
  const Response good{200, Json{{"status", " success "}}, "", {}};
  // Equal addresses show that the reply's own JSON comes back, not a copy.
  EXPECT_EQ(&kit::read_success(good, "B", "order book", ok), &*good.json);
  const Response bad{200, Json{{"status", "FAILURE"}, {"msg", "no"}}, "", {}};
  try {
    kit::read_success(bad, "B", "positions", ok);
    FAIL();
  } catch (const BrokerError& e) {
    EXPECT_STREQ(e.what(), "B: positions could not be read (HTTP 200): no");
  }
  // The right word does not save a reply whose HTTP status is 302.
  EXPECT_THROW(kit::read_success(Response{302, Json{{"status", "success"}}, "", {}}, "B", "x", ok), BrokerError);
}

}  // namespace test_broker_kit_fields
}  // namespace executor::brokers
