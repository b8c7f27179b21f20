/*
 * Checks the small helpers for time, money, identifiers, folders and JSON mostly through tables of
 * input and expected text, so that a change in any stored or displayed form shows as a differing
 * string. Times are built at a fixed offset or read from text and then compared through iso, which
 * writes India time. Tests that change the environment or the working folder do so for the whole
 * process, and two guard classes put the old state back when their scope ends. The JSON tests hold
 * the writer, the reader and the nesting limit to exact texts.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "executor/core/json.h"
#include "executor/core/util.h"
#include "tests/support/support.h"

using namespace executor;
namespace fs = std::filesystem;

namespace test_util {

// The zero offset makes the given fields UTC, so the expected India times below are 5 hours 30
// minutes later.
DateTime utc(int y, int mo, int d, int h, int mi, int s, int us = 0) {
  return DateTime::from_local(y, mo, d, h, mi, s, us, std::chrono::seconds(0));
}

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  // The old value is copied because a later setenv may overwrite the storage that getenv points
  // to. Only the pointer to the name is kept, so the name must outlive the guard, as a literal
  // does.
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  // Runs also when an ASSERT leaves the test early.
  ~EnvGuard() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty means the variable was not set. That differs from set to an empty text, and the
  // destructor restores the two differently.
  std::optional<std::string> old_;
};

// Moves the whole process to another folder for one scope. Where that folder is temporary, the
// guard must end first, so that the process has left the folder before it is removed.
class CwdGuard {
 public:
  // The initialiser reads the old folder before the body changes it.
  explicit CwdGuard(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
  ~CwdGuard() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Milliseconds are cut, never rounded: 999999 microseconds give .999 and do not carry into the
// next second, and 1500 give .001. The length of 29 is 10 for the date, 1 for the T, 12 for the
// time and 6 for the offset.
TEST(Time, IsoWritesIndiaTimeWithMillisecondsCut) {
  struct Case {
    DateTime in;
    const char* want;
  } cases[] = {
      {utc(2025, 12, 15, 3, 45, 0, 999999), "2025-12-15T09:15:00.999+05:30"},
      {utc(2025, 12, 15, 3, 45, 0), "2025-12-15T09:15:00.000+05:30"},
      {utc(2025, 12, 31, 20, 0, 0, 1500), "2026-01-01T01:30:00.001+05:30"},
      // Before the epoch the cut still goes toward the past.
      {utc(1969, 12, 31, 23, 59, 59, 999900), "1970-01-01T05:29:59.999+05:30"},
      {DateTime::from_local(2025, 1, 2, 9, 15, 0, 0, std::chrono::hours(-5)), "2025-01-02T19:45:00.000+05:30"},
  };
  for (const auto& c : cases) {
    std::string got = iso(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.size(), 29u);
  }
  // The present time can't be predicted, so only the shape of the text is checked.
  std::string now = iso();
  EXPECT_EQ(now.size(), 29u);
  EXPECT_TRUE(now.ends_with("+05:30"));
}

// A text without an offset is taken as India time, 19800 seconds ahead of UTC. An offset in the
// text is kept: 09:15:00.5 at -04:00 is 13:15:00.5 UTC and 18:45:00.5 in India.
TEST(Time, ParseTsReadsIsoDatesAndTimes) {
  struct Case {
    const char* in;
    const char* want_iso;
    int offset_s;
  } cases[] = {
      {"2025-12-15T03:45:00Z", "2025-12-15T09:15:00.000+05:30", 0},
      {"2025-12-15 09:15", "2025-12-15T09:15:00.000+05:30", 19800},
      {"2025-12-15", "2025-12-15T00:00:00.000+05:30", 19800},
      {"20251215", "2025-12-15T00:00:00.000+05:30", 19800},
      {"20251215T091500+0530", "2025-12-15T09:15:00.000+05:30", 19800},
      {"2025-12-15T09", "2025-12-15T09:00:00.000+05:30", 19800},
      {"2025-12-15T0915", "2025-12-15T09:15:00.000+05:30", 19800},
      {"2025-12-15T09:15:00.123456789+05:30", "2025-12-15T09:15:00.123+05:30", 19800},
      {"2025-12-15T09:15:00.5-04:00", "2025-12-15T18:45:00.500+05:30", -14400},
      {"2024-02-29T23:59:59.9999", "2024-02-29T23:59:59.999+05:30", 19800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    DateTime d = parse_ts(c.in);
    EXPECT_EQ(iso(d), c.want_iso);
    // iso converts to India time and would hide a lost offset, so the offset is compared by
    // itself.
    EXPECT_EQ(d.offset.count(), c.offset_s);
  }
  // Digits beyond the microsecond are cut. iso stops at milliseconds and can't show this.
  EXPECT_EQ(parse_ts("2025-12-15T09:15:00.123456789").time_of_day().subseconds().count(), 123456);

  // Close misses that must be refused and not repaired: a small z, hour 24, a blank at either end,
  // a one-digit hour, a date with only one of its two dashes, and a separator with nothing behind
  // it.
  for (const char* bad : {"", "2025-12-15T03:45:00z", "2025-13-01", "2025-02-30", "2025-12-15T24:00",
                          "2025-12-15T09:15:00.", "2025-12-15X09:15", " 2025-12-15", "2025-12-15T9:15",
                          "2025-12-15T09:15:00+05:3", "2025-12-15T09:15:00+24:00", "2025-1215", "2025-12-15T",
                          "2025-12-15T09:15 ", "abc"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_ts(bad), std::invalid_argument);
  }
}

TEST(Time, ParseOfIsoGivesBackTheInstantToTheMillisecond) {
  for (double ts : {0.0, 1734234300.123456, 1.5e9, 2000000000.999}) {
    DateTime x = DateTime::from_timestamp(ts);
    DateTime back = parse_ts(iso(x));
    // The difference is in microseconds. iso cuts toward the past, so the text read back is never
    // later than the original and lags by less than one millisecond.
    auto diff = x - back;
    EXPECT_GE(diff.count(), 0);
    EXPECT_LT(diff.count(), 1000);
  }
}

TEST(Time, CalendarPartsFollowTheOffset) {
  DateTime d = parse_ts("2025-12-14T20:00:00Z");  // Monday 01:30 in India
  EXPECT_EQ(d.astimezone(IST).date_str(), "2025-12-15");
  EXPECT_EQ(d.date_str(), "2025-12-14");
  // Weekdays count from Monday as 0.
  EXPECT_EQ(d.astimezone(IST).weekday(), 0);
  EXPECT_EQ(d.astimezone(IST).time_of_day().minutes().count(), 30);
  // Equality compares the instant and not the offset: 20:00 UTC equals 01:30 on the next day at
  // +05:30.
  EXPECT_TRUE(parse_ts("2025-12-15T01:30:00+05:30") == d);
}

TEST(Time, ClockLearnsTheServerOffset) {
  double machine = 1765770000.25;
  // The clock gets its machine time from this function. The variable is captured by reference and
  // stands still, so the offsets below are exact up to the milliseconds that iso keeps.
  Clock clock([&machine] { return machine; });
  EXPECT_FALSE(clock.offset_known);
  // Until a server time is learnt, the corrected time is the machine's own.
  EXPECT_EQ(iso(clock.now()), iso(clock.local_now()));

  // The offset is server time minus machine time, so a server ten seconds ahead gives +10, which
  // now() adds to the machine's time.
  clock.set_server_time(iso(DateTime::from_timestamp(machine + 10)));
  EXPECT_TRUE(clock.offset_known);
  EXPECT_NEAR(clock.offset_s, 10.0, 0.001);
  EXPECT_NEAR(std::chrono::duration<double>(clock.now() - clock.local_now()).count(), 10.0, 0.001);
  EXPECT_EQ(clock.now().offset, IST);

  // An unreadable server time is ignored without an exception, and the offset learnt before stays
  // in force.
  for (const char* unreadable : {"", "not a time", "2025-12-15T03:45:00z"}) {
    clock.set_server_time(unreadable);
    EXPECT_TRUE(clock.offset_known);
    EXPECT_NEAR(clock.offset_s, 10.0, 0.001);
  }
  // A new reading replaces the old offset and is not added to it: the result is -3 and not 7.
  clock.set_server_time(iso(DateTime::from_timestamp(machine - 3)));
  EXPECT_NEAR(clock.offset_s, -3.0, 0.001);
}

// Numbers are read through their short decimal text, so 0.1 becomes exactly 0.1 and not the long
// binary fraction behind it. Booleans, null, maps and texts that are no number give an empty
// result. The scale of the text survives, as in "245.50".
TEST(Money, DecReadsAnyValueThroughItsText) {
  EXPECT_FALSE(dec(std::nullopt));
  EXPECT_FALSE(dec(""));
  EXPECT_FALSE(dec("abc"));
  EXPECT_FALSE(dec(true));
  EXPECT_FALSE(dec(Json(false)));
  EXPECT_FALSE(dec(Json()));
  EXPECT_FALSE(dec(Json::object()));
  EXPECT_EQ(dec(" 7 ")->to_string(), "7");
  EXPECT_EQ(dec("1_000")->to_string(), "1000");
  EXPECT_EQ(dec(0.1)->to_string(), "0.1");
  EXPECT_EQ(dec(Json(0.1))->to_string(), "0.1");
  EXPECT_EQ(dec(Json(23500.0))->to_string(), "23500.0");
  EXPECT_EQ(dec(Json(-42))->to_string(), "-42");
  EXPECT_EQ(dec(Json("245.50"))->to_string(), "245.50");
  EXPECT_EQ(dec(std::size_t{75})->to_string(), "75");
  // Stops the test here if the result is empty, because the next line dereferences it. NaN counts
  // as a readable number, so a caller can't take a present result for a finite one.
  ASSERT_TRUE(dec("NaN"));
  EXPECT_TRUE(dec("NaN")->is_nan());
  EXPECT_EQ(dec("1" + std::string(40, '0'))->to_string(), "1" + std::string(40, '0'));  // no rounding on reading
}

TEST(Money, DecStrWritesPlainNormalisedText) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"1E+2", "100"},       {"123.4500", "123.45"},  {"-0.00", "0"},       {"0.000", "0"},
               {"1E-7", "0.0000001"}, {"1.50", "1.5"},         {"NaN", "NaN"},        {"-Infinity", "-Infinity"},
               {"23500.00", "23500"}, {"1234567890123456789012345678.9", "1234567890123456789012345679"}};
  // Exponents are written out, trailing zeros and the sign of zero dropped. The last row has 29
  // digits and is rounded to 28, so ...5678.9 becomes ...5679, whereas dec alone keeps them all.
  for (const auto& c : cases) EXPECT_EQ(dec_str(Decimal(c.in)), c.want) << c.in;
  // An empty value stays empty and does not turn into "0".
  EXPECT_FALSE(dec_str(std::optional<Decimal>()));
  EXPECT_EQ(dec_str(dec("7.10")), std::optional<std::string>("7.1"));
  // A short leg marked at its own average: the product is a negative zero,
  // and money is written as a plain zero.
  EXPECT_EQ(dec_str((Decimal("150.00") - Decimal("150")) * Decimal(-50)), "0");
  EXPECT_EQ(dec_str((Decimal("0.004") * Decimal(-1)).quantize(Decimal("0.01"))), "0");
}

// The price moves to a whole number of ticks: 102.27 / 0.05 is 2045.4, so up gives 2046 ticks or
// 102.30 and down 2045 or 102.25. Down means toward the smaller number also below zero: -1.01 is
// -20.2 ticks and goes to -21, which is -1.05. A tick of zero or less leaves the price as it is,
// and a result on the grid takes the decimals of the tick.
TEST(Money, RoundTickPutsPricesOnTheGrid) {
  struct Case {
    const char* price;
    const char* tick;
    bool up;
    const char* want;
  } cases[] = {
      {"102.27", "0.05", true, "102.30"}, {"102.27", "0.05", false, "102.25"}, {"102", "0.05", true, "102.00"},
      {"102.25", "0.05", true, "102.25"}, {"7", "0.5", false, "7.0"},          {"102.27", "0", true, "102.27"},
      {"102.27", "-0.05", false, "102.27"}, {"-1.01", "0.05", false, "-1.05"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(round_tick(Decimal(c.price), Decimal(c.tick), c.up).to_string(), c.want) << c.price << " " << c.tick;
  EXPECT_TRUE(round_tick(Decimal::nan(), Decimal("0.05"), true).is_nan());
}

// An identifier is the prefix, ten base-32 digits of time and sixteen random ones. The 26 digits
// could hold 130 bits but a ULID has 128, so the first digit is at most 7.
TEST(Ids, NewIdIsASortableUlid) {
  std::string a = new_id("o");
  ASSERT_EQ(a.size(), 27u);
  EXPECT_EQ(a[0], 'o');
  EXPECT_GE(a[1], '0');
  EXPECT_LE(a[1], '7');
  for (char c : a.substr(1)) EXPECT_NE(CROCKFORD.find(c), std::string_view::npos) << a;
  EXPECT_EQ(new_id().size(), 26u);
  // Within one millisecond both identifiers could carry the same time part, and their order would
  // not come from the time. The pause makes sure that it does.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  std::string b = new_id("o");
  EXPECT_LT(a, b);
  EXPECT_NE(a.substr(a.size() - 16), b.substr(b.size() - 16));

  // The time part is the machine's milliseconds, most significant digit first.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::string id = new_id();
  long long decoded = 0;
  // Ten digits of five bits make 50 bits, which fit into long long.
  for (char c : id.substr(0, 10)) decoded = decoded * 32 + static_cast<long long>(CROCKFORD.find(c));
  // The identifier was made after ms was read, so its time can't be smaller. The minute allowed
  // above leaves room for a slow machine.
  EXPECT_GE(decoded, ms);
  EXPECT_LT(decoded, ms + 60000);
}

// With the least significant digit first, a longer code only appends digits, so the four-digit
// code is the start of the fourteen-digit one. A length of zero or less gives an empty text.
TEST(Ids, ShortCodeIsStableAndLeastSignificantFirst) {
  EXPECT_EQ(short_code("abc"), "AZK3");
  EXPECT_EQ(short_code("abc", 14).size(), 14u);
  EXPECT_TRUE(short_code("abc", 14).starts_with("AZK3"));
  EXPECT_EQ(short_code("abc", 14).back(), '0');
  EXPECT_EQ(short_code("abc", 0), "");
  EXPECT_EQ(short_code("abc", -2), "");
  EXPECT_NE(short_code("strat-1"), short_code("strat-2"));
}

// A missing token and an empty one share a key. Otherwise the key is the first 32 hexadecimal
// digits of the SHA-256 of the label followed directly by the token, which is checked against the
// openssl command. printf '%s' adds no line end, which would change the digest.
TEST(Places, WindowKeyMatchesOpensslDigest) {
  EXPECT_EQ(window_key(std::nullopt), window_key(std::string()));
  std::string key = window_key(std::string("tok-123"));
  ASSERT_EQ(key.size(), 32u);
  EXPECT_NE(key, window_key(std::string("tok-124")));
  auto r = test::sh("printf '%s' '" + std::string(WINDOW_KEY_LABEL) + "tok-123' | openssl dgst -sha256 -r");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.substr(0, 32), key);
}

// An unset or empty variable means the folder "data" under the working folder; any other value is
// returned as given, even a relative one. The folder is created along with its parents.
TEST(Places, DataDirComesFromTheEnvironmentOrTheWorkingFolder) {
  EnvGuard env("EXECUTOR_DATA");
  test::TempDir tmp;
  {
    CwdGuard cwd(tmp.path());
    unsetenv("EXECUTOR_DATA");
    std::string d = data_dir();
    // Compared with current_path() and not with tmp.path(), because the system may report the same
    // folder under another path when a symbolic link is involved.
    EXPECT_EQ(fs::path(d), fs::current_path() / "data");
    EXPECT_TRUE(fs::is_directory(d));
    setenv("EXECUTOR_DATA", "", 1);
    EXPECT_EQ(data_dir(), d);
    setenv("EXECUTOR_DATA", "rel/nested", 1);
    EXPECT_EQ(data_dir(), "rel/nested");
    EXPECT_TRUE(fs::is_directory(tmp.path() / "rel" / "nested"));
  }
  setenv("EXECUTOR_DATA", tmp.str().c_str(), 1);
  EXPECT_EQ(data_dir(), tmp.str());

  // The temporary stream closes at the end of the statement, so the file exists before data_dir()
  // is asked to use its path as a folder.
  std::ofstream(tmp.path() / "file") << "x";
  setenv("EXECUTOR_DATA", (tmp.path() / "file").c_str(), 1);
  EXPECT_THROW(data_dir(), fs::filesystem_error);
}

// The names are compared as exact text: other addresses of the loopback range and other letter
// case do not count.
TEST(Places, LoopbackNames) {
  for (const char* h : {"127.0.0.1", "::1", "localhost"}) EXPECT_TRUE(is_loopback(h));
  for (const char* h : {"127.0.0.2", "LOCALHOST", "0.0.0.0", ""}) EXPECT_FALSE(is_loopback(h));
}

// The stored form is pure ASCII with a blank after each comma and colon. Characters above U+FFFF
// become a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper and lower ten bits give
// d83d and de00. Doubles keep a ".0" or an exponent, so they read back as doubles, and infinity
// becomes null.
TEST(Json, DumpsWritesTheStoredForm) {
  struct Case {
    Json in;
    const char* want;
  } cases[] = {
      {Json::parse(R"({"b": [1, 2.5, "x"], "a": {"c": null, "d": true}})"),
       R"({"b": [1, 2.5, "x"], "a": {"c": null, "d": true}})"},
      {Json::object(), "{}"},
      {Json::array(), "[]"},
      {Json("caf\xc3\xa9 \xe2\x82\xb9"), R"("caf\u00e9 \u20b9")"},
      {Json("\xf0\x9f\x98\x80"), R"("\ud83d\ude00")"},
      {Json(std::string("q\"\\/\n\r\t\b\f\x01\x7f\0", 12)), R"("q\"\\/\n\r\t\b\f\u0001\u007f\u0000")"},
      {Json("bad \xff byte"), R"("bad \ufffd byte")"},
      // One escape per byte of an invalid run.
      {Json("cut \xe2\x82 and \xed\xa0\x80"), R"("cut \ufffd\ufffd and \ufffd\ufffd\ufffd")"},
      {Json({1.0, 1e-05, 1e16, 1e15, -0.0, 0.1, 123.456, 1.5e300}),
       "[1.0, 1e-05, 1e+16, 1000000000000000.0, -0.0, 0.1, 123.456, 1.5e+300]"},
      {Json(std::numeric_limits<double>::infinity()), "null"},
      {Json(UINT64_MAX), "18446744073709551615"},
      {Json(INT64_MIN), "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(dumps(c.in), c.want);
  // Plain text is scanned eight bytes at a time: a byte to escape is found
  // at every place in and across those words.
  for (const auto& [raw, escaped] : std::vector<std::pair<std::string, std::string>>{{"\"", "\\\""},
                                                                                     {"\\", "\\\\"},
                                                                                     {"\x01", "\\u0001"},
                                                                                     {"\x1f", "\\u001f"},
                                                                                     {"\x7f", "\\u007f"},
                                                                                     {"\xc3\xa9", "\\u00e9"},
                                                                                     {"", ""}}) {
    for (std::size_t at = 0; at <= 20; ++at) {
      // The fill characters are the direct neighbours of what is escaped: the blank, 0x20, follows
      // 0x1f, and '~', 0x7e, precedes 0x7f. A scan whose bounds are off by one would escape the
      // filling.
      const std::string head(at, ' '), tail(20 - at, '~');
      EXPECT_EQ(dumps(Json(head + raw + tail)), "\"" + head + escaped + tail + "\"") << at;
    }
  }
  // Keys keep the order they were written in.
  Json m = Json::object();
  m["z"] = 1;
  m["\xc3\xa9"] = 2;
  m["a"] = 3;
  EXPECT_EQ(dumps(m), R"({"z": 1, "\u00e9": 2, "a": 3})");
  // A map built from pairs is the braced map, in the order given.
  const std::string text = "t";
  // Arguments alternate between key and value, and values may be of different types.
  const Json built = object_of("z", 1, "s", text, "v", std::string_view("w"), "n", nullptr, "m", Json::object());
  EXPECT_EQ(built, (Json{{"z", 1}, {"s", "t"}, {"v", "w"}, {"n", nullptr}, {"m", Json::object()}}));
  EXPECT_EQ(dumps(built), R"({"z": 1, "s": "t", "v": "w", "n": null, "m": {}})");
}

TEST(Json, LoadsAcceptsAnyValidJsonAndRejectsTheRest) {
  Json v = loads(R"( {"a": [1, 2.5, "\u00e9", {"b": null}], "c": -0.0} )");
  EXPECT_EQ(v["a"][2], "\xc3\xa9");
  // Texts are compared, so the order of keys and the form of numbers, such as -0.0, must survive
  // the round trip too.
  EXPECT_EQ(dumps(loads(dumps(v))), dumps(v));
  EXPECT_EQ(loads("7"), 7);
  EXPECT_EQ(loads(R"("x")"), "x");
  // For a repeated key the last value wins but the first position stays.
  EXPECT_EQ(dumps(loads(R"({"k": 1, "j": 2, "k": 3})")), R"({"k": 3, "j": 2})");

  // Besides broken syntax this refuses a second value after the first and 1e400, which is too
  // large for a double.
  for (const char* bad : {"", "{", "{\"secret-token\": }", "[1,]", "nul", "{'a': 1}", "1 2", "[1e400]"}) {
    SCOPED_TRACE(bad);
    try {
      loads(bad);
      ADD_FAILURE() << "accepted";
    } catch (const JsonError& e) {
      // The message must not quote the input, because what is being read may hold secrets.
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
    }
  }
}

// Maps and lists nested past the limit are refused with a sentence before
// they are built: tens of thousands of levels once ended the program.
TEST(Json, LoadsRefusesNestingPastItsLimit) {
  // With n = 2, "[", "1" and "]" it builds "[[1]]".
  auto nested = [](std::size_t n, const std::string& open, const std::string& inner, const std::string& close) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += open;
    s += inner;
    for (std::size_t i = 0; i < n; ++i) s += close;
    return s;
  };
  // The number is spelled out here while the cases use JSON_MAX_DEPTH, so the two have to change
  // together.
  const std::string sentence = "The JSON text nests maps and lists more than 256 levels deep.";
  EXPECT_TRUE(loads(nested(JSON_MAX_DEPTH, "[", "1", "]")).is_array());
  EXPECT_TRUE(loads(nested(JSON_MAX_DEPTH, R"({"a": )", "1", "}")).is_object());
  // One level above the limit is already refused. The unfinished texts must give this same
  // sentence and not a syntax error, so the depth has to be noticed before the end of the text is
  // reached. In the last row each repetition opens two levels.
  struct Case {
    std::string text;
  } cases[] = {
      {nested(JSON_MAX_DEPTH + 1, "[", "1", "]")},
      {nested(JSON_MAX_DEPTH + 1, R"({"a": )", "1", "}")},
      {nested(65000, R"({"a":)", "", "")},  // unfinished, as sent
      {nested(200000, "[", "", "")},
      {nested(100000, R"([{"a":)", "0", "}]")},
  };
  for (const Case& c : cases) {
    try {
      loads(c.text);
      ADD_FAILURE() << "loaded " << c.text.size() << " bytes";
    } catch (const JsonError& e) {
      EXPECT_EQ(e.what(), sentence);
    }
    // The same refusal arrives here as a discarded value in place of an exception.
    EXPECT_TRUE(loads_or_discarded(c.text).is_discarded());
  }
  EXPECT_TRUE(loads_or_discarded("{").is_discarded());
  EXPECT_EQ(loads_or_discarded(R"({"a": [1]})"), (Json{{"a", {1}}}));
}

}  // namespace test_util
