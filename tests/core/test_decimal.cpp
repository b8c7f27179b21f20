#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>

#include "executor/core/decimal.h"
#include "executor/core/json.h"
#include "executor/core/util.h"
#include "tests/support/support.h"

using namespace executor;

namespace test_decimal {

const std::map<std::string, Rounding> ROUNDING_NAMES = {
    {"half_even", Rounding::half_even}, {"half_up", Rounding::half_up},   {"half_down", Rounding::half_down},
    {"down", Rounding::down},           {"up", Rounding::up},             {"ceiling", Rounding::ceiling},
    {"floor", Rounding::floor},         {"zero_five_up", Rounding::zero_five_up},
};

Decimal D(const Json& text) { return Decimal(text.get<std::string>()); }

double from_hex(const Json& text) { return std::strtod(text.get<std::string>().c_str(), nullptr); }

// The outcome of one fixture case in the fixture's own notation: the value's
// text, a number, a flag, or "!" when the operation raised.
Json outcome(const Json& c) {
  const std::string& op = c[0].get_ref<const std::string&>();
  try {
    if (op == "parse") {
      auto d = Decimal::parse(c[1].get<std::string>());
      return d ? Json(d->to_string()) : Json("!");
    }
    if (op == "add") return (D(c[1]) + D(c[2])).to_string();
    if (op == "sub") return (D(c[1]) - D(c[2])).to_string();
    if (op == "mul") return (D(c[1]) * D(c[2])).to_string();
    if (op == "div") return (D(c[1]) / D(c[2])).to_string();
    if (op == "neg") return (-D(c[1])).to_string();
    if (op == "plus") return (+D(c[1])).to_string();
    if (op == "abs") return D(c[1]).abs().to_string();
    if (op == "normalize") return D(c[1]).normalize().to_string();
    if (op == "dec_str") return dec_str(D(c[1]));
    if (op == "plain") return D(c[1]).to_plain_string();
    if (op == "to_int") return D(c[1]).to_int64();
    if (op == "cmp") return D(c[1]).compare(D(c[2]));
    if (op == "eq") return D(c[1]) == D(c[2]);
    if (op == "quantize") return D(c[1]).quantize(D(c[2]), ROUNDING_NAMES.at(c[3])).to_string();
    if (op == "integral") return D(c[1]).to_integral(ROUNDING_NAMES.at(c[2])).to_string();
    if (op == "round_tick") return round_tick(D(c[1]), D(c[2]), c[3].get<bool>()).to_string();
    if (op == "from_double") return Decimal::from_double(from_hex(c[1])).to_string();
    if (op == "repr") return dumps(Json(from_hex(c[1])));
  } catch (const DecimalError&) {
    return "!";
  }
  return "?unknown op " + op;
}

Json expected_of(const Json& c) {
  const Json& want = c.back();
  if (want.is_string() && want.get_ref<const std::string&>().starts_with("!")) return "!";
  // Non-finite floats have no JSON form: the writer gives null where the
  // reference wrote the non-standard words Infinity and NaN.
  if (c[0] == "repr" && (want == "Infinity" || want == "-Infinity" || want == "NaN")) return "null";
  // Amounts are written with a zero unsigned, where the reference keeps the
  // sign of a negative zero: the arithmetic itself still keeps it.
  if (c[0] == "dec_str" && want == "-0") return "0";
  return want;
}

// Thousands of cases computed by a reference decimal implementation in the
// default context; see tests/fixtures/decimal_gen.py.
TEST(Decimal, MatchesTheReferenceImplementation) {
  std::ifstream in(test::fixture("decimal_cases.jsonl"));
  ASSERT_TRUE(in) << "missing fixture decimal_cases.jsonl";
  std::vector<std::string> mismatches;
  std::size_t seen = 0;
  for (std::string line; std::getline(in, line);) {
    Json c = Json::parse(line);
    ++seen;
    Json got = outcome(c), want = expected_of(c);
    if (got != want && mismatches.size() < 40) mismatches.push_back(line + "  got " + got.dump());
  }
  ASSERT_GT(seen, 0u);
  std::string report;
  for (const auto& m : mismatches) report += m + "\n";
  EXPECT_TRUE(mismatches.empty()) << report;
}

TEST(Decimal, DivisionKeepsTheIdealExponentWhenExact) {
  EXPECT_EQ((Decimal("18412.50") / Decimal(75)).to_string(), "245.50");
  EXPECT_EQ((Decimal("100") / Decimal("4")).to_string(), "25");
  EXPECT_EQ((Decimal(1) / Decimal(3)).to_string(), "0.3333333333333333333333333333");
  EXPECT_EQ((Decimal(2) / Decimal(3)).to_string(), "0.6666666666666666666666666667");
}

TEST(Decimal, ErrorsOfTheDefaultContextRaise) {
  struct Case {
    const char* name;
    std::function<Decimal()> op;
  };
  const Case cases[] = {
      {"division by zero", [] { return Decimal(1) / Decimal(0); }},
      {"zero by zero", [] { return Decimal(0) / Decimal(0); }},
      {"overflow", [] { return Decimal("9E+999999") * Decimal(10); }},
      {"inf - inf", [] { return Decimal::infinity() - Decimal::infinity(); }},
      {"signalling NaN", [] { return Decimal("sNaN") + Decimal(1); }},
      {"quantize beyond 28 digits", [] { return Decimal("1E+30").quantize(Decimal("0.01")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.op();
      ADD_FAILURE() << "no error";
    } catch (const DecimalError& e) {
      std::string msg = e.what();
      EXPECT_TRUE(!msg.empty() && msg.back() == '.') << msg;
    }
  }
  EXPECT_THROW((void)(Decimal::nan() < Decimal(1)), DecimalError);
  EXPECT_FALSE(Decimal::nan() == Decimal::nan());
  EXPECT_THROW(Decimal("12abc"), DecimalError);
}

TEST(Decimal, MixesWithWholeNumbersAndKeepsRepresentation) {
  Decimal price("102.30");
  EXPECT_TRUE(price == Decimal("102.3"));
  EXPECT_FALSE(price.same_as(Decimal("102.3")));
  EXPECT_TRUE(price * 2 == Decimal("204.6"));
  EXPECT_EQ((price * 2).to_string(), "204.60");
  EXPECT_TRUE(Decimal(-3) < 0);
  EXPECT_EQ(Decimal(INT64_MIN).to_int64(), INT64_MIN);
  EXPECT_EQ(Decimal(UINT64_MAX).to_string(), "18446744073709551615");
  EXPECT_DOUBLE_EQ(Decimal("245.50").to_double(), 245.5);
  EXPECT_EQ(Decimal("2.675").quantize(Decimal("0.01")).to_string(), "2.68");
  EXPECT_EQ(Decimal("2.665").quantize(Decimal("0.01")).to_string(), "2.66");
  EXPECT_EQ(Decimal("2.665").quantize(Decimal("0.01"), Rounding::half_up).to_string(), "2.67");
}

}  // namespace test_decimal
