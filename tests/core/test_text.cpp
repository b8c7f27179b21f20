// The shared text helpers: trimming, ASCII case, strict UTF-8 decoding and
// what is built on it, hexadecimal digits.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "executor/core/text.h"

namespace executor {
namespace test_text {

// Passed as a limit to cut_utf8 below, it means that this limit does not apply.
constexpr auto NPOS = std::string_view::npos;

// Each row holds one text, the set of characters to strip and the three expected results, so the
// view functions and the copying trim are held to the same answers. For " \t a b \r\n" the inner
// blank stays: both ends give "a b", the start alone "a b \r\n" and the end alone " \t a b".
TEST(Text, TrimTakesTheGivenCharactersFromTheChosenEnds) {
  struct Case {
    std::string_view text, chars, both, start, end;
  };
  const Case cases[] = {
      {" \t a b \r\n", SPACES, "a b", "a b \r\n", " \t a b"},
      {"\v\fx\v\f", SPACES, "x", "x\v\f", "\v\fx"},
      {" \t\r\n ", SPACES, "", "", ""},
      {"", SPACES, "", "", ""},
      {"x", SPACES, "x", "x", "x"},
      // The separator controls are no white space unless a caller says so.
      {"\x1c" "x\x1f", SPACES, "\x1c" "x\x1f", "\x1c" "x\x1f", "\x1c" "x\x1f"},
      {"\x1c" "x\x1f", "\x1c\x1f", "x", "x\x1f", "\x1c" "x"},
      {" \tx\t ", " ", "\tx\t", "\tx\t ", " \tx\t"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_view(c.text, c.chars), c.both) << '"' << c.text << '"';
    EXPECT_EQ(trim(c.text, c.chars), c.both) << '"' << c.text << '"';
    EXPECT_EQ(trim_start_view(c.text, c.chars), c.start) << '"' << c.text << '"';
    EXPECT_EQ(trim_end_view(c.text, c.chars), c.end) << '"' << c.text << '"';
  }
  // Without a second argument, at least the blanks at both ends go.
  EXPECT_EQ(trim("  a "), "a");
}

TEST(Text, CaseFoldsAsciiLettersOnly) {
  // '@' and '[' stand directly before 'A' and after 'Z', '`' and '{' around 'a' and 'z', so a
  // range that is off by one shows here. The two bytes of the accented letter must pass unchanged.
  EXPECT_EQ(to_lower("AbC-Z@[9\u00dc"), "abc-z@[9\u00dc");
  EXPECT_EQ(to_upper("abC-z`{9\u00e9"), "ABC-Z`{9\u00e9");
  EXPECT_EQ(to_lower('Q'), 'q');
  // A lone byte above 0x7F is negative where char is signed. It must come back as it is and not be
  // taken for a Latin-1 letter.
  EXPECT_EQ(to_upper('\xe9'), '\xe9');

  struct Case {
    std::string_view a, b;
    bool same;
  };
  // '[' and '{', like '@' and '`', differ only in bit 0x20, just as the two cases of a letter do.
  // A comparison that ignores that bit without checking for a letter would call them equal.
  const Case cases[] = {
      {"Content-Type", "content-TYPE", true}, {"", "", true},           {"abc", "abd", false},
      {"abc", "ab", false},                   {"ab", "abc", false},      {"[", "{", false},
      {"@", "`", false},                      {"\u00c9", "\u00e9", false}, {"\u00e9", "\u00e9", true},
  };
  for (const auto& c : cases) {
    // Both orders are tried, so that a shorter text on either side is covered.
    EXPECT_EQ(iequals(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(iequals(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

TEST(Utf8, DecodesStrictlyAndMeasuresInvalidRuns) {
  struct Case {
    std::string_view bytes;
    std::optional<char32_t> code_point;  // absent: invalid
    std::size_t size;
  };
  // The valid rows sit on the edges of each encoded length, such as U+07FF as the last in two
  // bytes and U+0800 as the first in three. Literals like "\xc3" "A" are split because a
  // hexadecimal escape would otherwise take the A as a further digit.
  const Case cases[] = {
      {"A", U'A', 1},
      {"\xc3\xa9rest", 0xE9, 2},
      {"\xc2\x80", 0x80, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xee\x80\x80", 0xE000, 3},
      {"\xef\xbf\xbd", 0xFFFD, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      // Overlong forms.
      {"\xc0\x80", std::nullopt, 1},
      {"\xc1\xbf", std::nullopt, 1},
      {"\xe0\x9f\xbf", std::nullopt, 1},
      {"\xf0\x8f\xbf\xbf", std::nullopt, 1},
      // Surrogates and values above U+10FFFF.
      {"\xed\xa0\x80", std::nullopt, 1},
      {"\xed\xbf\xbf", std::nullopt, 1},
      {"\xf4\x90\x80\x80", std::nullopt, 1},
      {"\xf5\x80\x80\x80", std::nullopt, 1},
      {"\xff", std::nullopt, 1},
      // A stray continuation byte, and sequences cut short: the run is the
      // well-formed start, and the next byte is not swallowed.
      {"\x80", std::nullopt, 1},
      {"\xc3", std::nullopt, 1},
      {"\xc3" "A", std::nullopt, 1},
      {"\xe2\x82", std::nullopt, 2},
      {"\xe2\x82" "A", std::nullopt, 2},
      {"\xf0\x9f\x98", std::nullopt, 3},
      {"\xf0\x9f\x98\xc3\xa9", std::nullopt, 3},
  };
  for (const auto& c : cases) {
    const Utf8Step step = decode_utf8(c.bytes);
    EXPECT_EQ(step.valid, c.code_point.has_value()) << testing::PrintToString(c.bytes);
    // An invalid step reports the replacement character, but U+FFFD is also a valid input with
    // size 3. Only the valid flag tells the two apart.
    EXPECT_EQ(step.code_point, c.code_point.value_or(REPLACEMENT_CHARACTER)) << testing::PrintToString(c.bytes);
    EXPECT_EQ(step.size, c.size) << testing::PrintToString(c.bytes);
  }
}

// Every scalar value is written as the reference encoding below and reads
// back from it; every surrogate is refused.
TEST(Utf8, EveryCodePointRoundTrips) {
  // Takes the lead byte from the number of continuation bytes and then adds six bits at a time,
  // highest first. U+20B9 has more = 2: 0xE0 | 0x2 gives E2, then come 82 and B9. It encodes
  // surrogates too, which the loop needs as input to be refused.
  auto encode = [](char32_t cp) {
    constexpr unsigned LEAD[] = {0x00, 0xC0, 0xE0, 0xF0};
    const int more = cp < 0x80 ? 0 : cp < 0x800 ? 1 : cp < 0x10000 ? 2 : 3;
    std::string out(1, static_cast<char>(LEAD[more] | (cp >> (6 * more))));
    for (int k = more - 1; k >= 0; --k) out += static_cast<char>(0x80 | ((cp >> (6 * k)) & 0x3F));
    return out;
  };
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const std::string bytes = encode(cp);
    const Utf8Step step = decode_utf8(bytes);
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    // ASSERT ends the test at the first mismatch. EXPECT could print a message for each of more
    // than a million values.
    ASSERT_EQ(step.valid, !surrogate) << std::hex << static_cast<std::uint32_t>(cp);
    if (surrogate) continue;
    std::string written;
    append_utf8(written, cp);
    ASSERT_EQ(written, bytes);
    ASSERT_EQ(step.code_point, cp);
    ASSERT_EQ(step.size, bytes.size());
  }
}

TEST(Utf8, ReplacesEachInvalidRunByOneReplacementCharacter) {
  // E2 82 is the start of a real character and becomes one replacement. ED A0 80 becomes three,
  // because A0 may not follow ED and each byte is then a run of its own.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9 \xe2\x82\xb9", "caf\xc3\xa9 \xe2\x82\xb9"},
      {"\xff" "A", "\ufffd" "A"},
      {"\xe2\x82,", "\ufffd,"},
      {"\xed\xa0\x80z", "\ufffd\ufffd\ufffdz"},
      {"a\xc0\x80" "b", "a\ufffd\ufffd" "b"},
      {"\xf0\x9f\x98", "\ufffd"},
      {"\xc3", "\ufffd"},
  };
  for (const auto& [in, want] : cases) {
    std::string s = in;
    replace_invalid_utf8(s);
    EXPECT_EQ(s, want) << testing::PrintToString(in);
    // A text is valid exactly when replacing changes nothing, the long ASCII
    // runs that are read eight bytes at a time included.
    const std::string padded = "0123456789abcdef" + in + "0123456789";
    EXPECT_EQ(valid_utf8(in), in == want) << testing::PrintToString(in);
    EXPECT_EQ(valid_utf8(padded), in == want) << testing::PrintToString(in);
  }
  // The replacement character itself is ordinary valid text, so finding it does not prove that
  // something was replaced.
  EXPECT_TRUE(valid_utf8("\ufffd"));
}

TEST(Utf8, CutKeepsWholeCharactersWithinBothLimits) {
  struct Case {
    std::string_view text;
    std::size_t chars, bytes;
    std::string_view want;
  };
  const Case cases[] = {
      {"\u20b9\u20b9\u20b9", 2, NPOS, "\u20b9\u20b9"},
      {"abc", 5, NPOS, "abc"},
      {"abc", 0, NPOS, ""},
      {"", 3, NPOS, ""},
      {"a\u20b9" "b", NPOS, 3, "a"},
      {"a\u20b9" "b", NPOS, 4, "a\u20b9"},
      {"a\u20b9" "b", 2, 5, "a\u20b9"},
      {"\u20b9", NPOS, 2, ""},
      // An invalid run is one character and is never split.
      {"a\xe2\x82" "b", 2, NPOS, "a\xe2\x82"},
      {"a\xe2\x82" "b", NPOS, 2, "a"},
      {"\x80\x80\x80", 2, NPOS, "\x80\x80"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cut_utf8(c.text, c.chars, c.bytes), c.want) << testing::PrintToString(c.text) << " " << c.chars;
}

TEST(Utf8, LengthCountsCharactersAcrossEightByteRuns) {
  struct Case {
    std::string_view text;
    std::size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"abcdefgh", 8},
      {"abcdefg\u20b9", 8},                // the character straddles the first eight bytes
      {"abcdefgh\u20b9ijklmnop", 17},
      {"\u20b9abcdefghijklmnop", 17},
      {"abcdefg\xe2\x82" "abcdefgh", 16},  // an invalid run is one character
      {"abcdefghijklmno\x80", 16},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_length(c.text), c.want) << testing::PrintToString(c.text);
}

TEST(Hex, DigitsValuesAndBytes) {
  // The length is given because the text starts with a zero byte, where a view made from the bare
  // literal would end.
  EXPECT_EQ(to_hex(std::string_view("\x00\x0f\xab\xff", 4)), "000fabff");
  EXPECT_EQ(to_hex(std::string_view("\x00\x0f\xab\xff", 4), HexCase::upper), "000FABFF");
  EXPECT_EQ(to_hex(""), "");
  for (unsigned v = 0; v < 16; ++v) {
    EXPECT_EQ(hex_value(hex_digit(v)), static_cast<int>(v));
    EXPECT_EQ(hex_value(hex_digit(v, HexCase::upper)), static_cast<int>(v));
  }
  EXPECT_EQ(hex_digit(10), 'a');
  EXPECT_EQ(hex_digit(10, HexCase::upper), 'A');
  // Besides the ends of the three digit ranges, the rows take their direct neighbours: '/' and ':'
  // around the decimal digits, '@' and 'G', '`' and 'g' around the letters. '\xff' is negative
  // where char is signed and must not be used as an index unconverted.
  const std::pair<char, int> values[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                                         {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1},
                                         {' ', -1}, {'\xff', -1}};
  for (const auto& [c, want] : values) EXPECT_EQ(hex_value(c), want) << c;
}

}  // namespace
}  // namespace executor
