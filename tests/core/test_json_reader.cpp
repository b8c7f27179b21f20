// The lenient readers of JSON replies: blank and counting values, first
// present keys, text forms and whole numbers.
#include <gtest/gtest.h>

#include "executor/core/json_reader.h"

namespace executor::reader {
namespace test_json_reader {

TEST(JsonReaders, BlankCountsAndFirstOf) {
  const Json d = {{"zero", 0}, {"empty", ""}, {"null", nullptr}, {"no", false}, {"list", Json::array()},
                  {"name", "x"}, {"n", 5}};
  // A missing key, a null and an empty text are blank; zero, false and an empty list are values.
  for (auto k : {"empty", "null", "missing"}) EXPECT_TRUE(blank(member(d, k))) << k;
  for (auto k : {"zero", "no", "list", "name"}) EXPECT_FALSE(blank(member(d, k))) << k;
  // Counting is stricter than not being blank: zero, false and the empty list fail here too.
  for (auto k : {"zero", "no", "list", "empty", "null", "missing"}) EXPECT_FALSE(counts(member(d, k))) << k;
  EXPECT_TRUE(counts(member(d, "n")));

  // By default only blank values are passed over, so the 0 wins before "name" is reached. With
  // Present::counting the 0 is passed over as well.
  EXPECT_EQ(*first_of(d, {"empty", "zero", "name"}), 0);
  EXPECT_EQ(*first_of(d, {"empty", "zero", "name"}, Present::counting), "x");
  const Json other = {{"zero", 7}};
  // The search goes on into the next object: the "zero" of d is 0 and does not count, so the 7 of
  // the second object is found.
  EXPECT_EQ(*first_of({&d, &other}, {"missing", "zero"}, Present::counting), 7);
  EXPECT_EQ(first_of(d, {"missing"}), nullptr);
  EXPECT_EQ(text_of(d, {"null", "n"}), "5");

  const Json nested = {{"data", {{"rows", {{{"a", 1}}}}}}, {"list", {{{"b", 2}}, 3}}, {"one", {{"c", 3}}}};
  EXPECT_EQ(object_at(nested, "data").size(), 1u);
  // A list is not an object, so the result is empty even though the list's first element is one.
  // Picking that element is the work of first_object.
  EXPECT_EQ(object_at(nested, "list"), Json::object());
  EXPECT_EQ(first_object(nested.at("list")), (Json{{"b", 2}}));
  EXPECT_EQ(first_object(Json::array({1})), Json::object());
  // A lone object is wrapped into a list of one, so callers can loop over either shape of reply.
  EXPECT_EQ(list_at(nested, "one"), Json::array({{{"c", 3}}}));
  EXPECT_EQ(list_at(nested, "missing"), Json::array());
}

TEST(JsonReaders, TextFormsAndWholeNumbers) {
  const std::pair<Json, std::string> texts[] = {
      {"abc", "abc"}, {12, "12"},         {-3, "-3"},       {1.0, "1.0"},         {0.1, "0.1"},
      {1e16, "1e+16"}, {1e-05, "1e-05"}, {0.0001, "0.0001"}, {123456.789, "123456.789"}, {true, "True"},
      {nullptr, "None"}, {2.5e-7, "2.5e-07"}, {-0.5, "-0.5"},  {1e15, "1000000000000000.0"},
  };
  // Whole doubles keep their ".0", and exponent form starts at 1e16 and is used for 1e-05, while
  // 1e15 and 0.0001 are written out.
  for (const auto& [v, want] : texts) EXPECT_EQ(text(v), want) << v.dump();
  EXPECT_EQ(text_or_empty(nullptr), "");

  const std::pair<Json, std::int64_t> ints[] = {
      {"10.9", 10}, {"-2.5", -2}, {" 42 ", 42}, {"", 0}, {"abc", 0}, {7.9, 7}, {-7.9, -7},
      {"1e3", 1000}, {"1.5E1", 15}, {nullptr, 0}, {"+8", 8}, {"12abc", 0}, {"0.000", 0},
  };
  // Fractions are cut towards zero, so "-2.5" gives -2. Text that is not wholly a number, such as
  // "12abc", gives 0 and not its leading digits.
  for (const auto& [v, want] : ints) EXPECT_EQ(to_int(v), want) << v.dump();
  Json bad = "abc", none = "";
  // The strict form tells apart what to_int folds into 0: unreadable text throws, while empty text
  // or a null pointer gives no value.
  EXPECT_THROW(to_int_strict(&bad), std::invalid_argument);
  EXPECT_FALSE(to_int_strict(&none));
  EXPECT_FALSE(to_int_strict(nullptr));
}

// The exponent's size is weighed before any digit is moved: a dozen bytes
// with a huge exponent once built a text as long as the exponent.
TEST(JsonReaders, WholeNumbersOfTextWeighTheExponentFirst) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"6E3070400000", std::nullopt},
      {"1e9223372036854775807", std::nullopt},
      {"1e99999999999999999999999", std::nullopt},
      {"-1e3070400000", std::nullopt},
      {"0e3070400000", 0},
      {"0.000e99999999999999999999999", 0},
      {"6E-3070400000", 0},
      {"1e-99999999999999999999999", 0},
      {"-5e-9223372036854775808", 0},
      {"1e17", 100000000000000000},
      {"9.99999999999999999e17", 999999999999999999},
      {"1e18", std::nullopt},
      {"0.001e20", 100000000000000000},
      {"0.001e21", std::nullopt},
      {"000000000000000000001e17", 100000000000000000},
      {"123456789012345678", 123456789012345678},
      {"1234567890123456789", std::nullopt},
      {"-999999999999999999", -999999999999999999},
      {"1.5e1", 15},
      {"15e-1", 1},
      {"-15e-1", -1},
      {"0.5", 0},
      {".5e1", 5},
      {"1e+2", 100},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1e-", std::nullopt},
      {"1e2.5", std::nullopt},
      {"e5", std::nullopt},
  };
  // Results may have at most 18 digits: "0.001e20" is 1e17 and passes, "0.001e21" is 1e18 and does
  // not. Leading zeros are not counted. A zero mantissa gives 0 under any exponent, and a large
  // negative exponent leaves 0 as well.
  for (const auto& [text, want] : cases) EXPECT_EQ(int_of_text(text), want) << text;
}

}  // namespace
}  // namespace executor::reader
