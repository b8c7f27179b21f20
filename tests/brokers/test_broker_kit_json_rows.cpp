// The streamed reader of JSON row lists: the strict form for a bare list of
// objects, and the lenient one for a list that may come inside an envelope.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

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

// The same rows read from chunks as they come, cut at every byte: a
// multi-byte character split between two chunks stays whole, and invalid
// bytes read as U+FFFD wherever the cut falls.
TEST(JsonRows, ChunksReadAsTheWholeTextWhereverTheyAreCut) {
  const std::string text = "[{\"t\":\"\u20B9\xFF" "1\",\"n\":5},{\"t\":2.50,\"q\":\"2\"}]";
  for (std::size_t cut = 1; cut < text.size(); ++cut) {
    std::vector<std::string> parts = {text.substr(0, cut), text.substr(cut)};
    std::size_t next = 0;
    Chunks chunks = [&]() -> std::string_view { return next < parts.size() ? std::string_view(parts[next++]) : ""; };
    std::vector<std::string> got;
    each_object(std::move(chunks), [&](const FlatObject& o) {
      got.push_back(std::string(o["t"]) + (o.quoted("t") ? "/text" : "/number") + (o.quoted("q") ? "/q" : ""));
    });
    EXPECT_EQ(got, (std::vector<std::string>{"\u20B9\uFFFD1/text", "2.50/number/q"})) << cut;
  }
  std::size_t calls = 0;
  EXPECT_THROW(each_object(Chunks([&]() -> std::string_view { return calls++ ? "" : R"([{"t":1},{"t")"; }),
                           [](const FlatObject&) {}),
               std::invalid_argument);
}

}  // namespace test_broker_kit_json_rows
}  // namespace executor::brokers::kit
