// The streamed reader of JSON row lists: the strict form for a bare list of
// objects, and the lenient one for a list that may come inside an envelope.
#include <gtest/gtest.h>

#include <stdexcept>

#include "executor/brokers/kit/json_rows.h"

namespace executor::brokers::kit {
namespace test_broker_kit_json_rows {

// The "t" member of each row, joined by ","; "error" when the reader fails.
std::string tokens(std::string_view text, bool envelope) {
  std::string out;
  auto row = [&](const FlatObject& o) { out += (out.empty() ? "" : ",") + std::string(o["t"]); };
  try {
    if (envelope)
      each_object_in(text, "data", row);
    else
      each_object(text, row);
  } catch (const std::invalid_argument&) {
    return "error";
  }
  return out;
}

TEST(JsonRows, TheEnvelopeFormFindsTheListWhereverTheBrokerPutIt) {
  struct Case {
    std::string text, strict, lenient;
  };
  const Case cases[] = {
      {R"([{"t":"1"},{"t":2,"n":{"t":"x"}}])", "1,2", "1,2"},
      {R"({"status":true,"data":[{"t":"1"},{"t":"2"}],"more":[{"t":"9"}]})", "error", "1,2"},
      {R"({"status":true,"meta":{"data":[{"t":"9"}]},"data":[{"t":"1"}]})", "error", "1"},
      {R"({"status":true})", "error", ""},
      {R"({"data":{"t":"1"}})", "error", ""},
      {R"([{"t":"1"},"x",[{"t":"9"}],{"t":"2"}])", "error", "1,2"},
      {R"({"data":[{"t":"1"},null,{"t":true}]})", "error", "1,true"},
      {R"({"data":[{"t":"1"})", "error", "error"},
      {R"([{"t":"1"},)", "error", "error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tokens(c.text, false), c.strict) << c.text;
    EXPECT_EQ(tokens(c.text, true), c.lenient) << c.text;
  }
}

}  // namespace test_broker_kit_json_rows
}  // namespace executor::brokers::kit
