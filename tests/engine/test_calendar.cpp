// The market calendar and the trading windows, to the second.
#include <gtest/gtest.h>

#include "tests/support/engine_env.h"
#include "executor/store/sql/sql.h"

namespace executor {
namespace test_calendar {

using std::chrono::year_month_day;

// Does not check that the day exists: year_month_day would hold 30 February too, so callers must
// pass real dates.
constexpr year_month_day ymd(int y, unsigned m, unsigned d) {
  return year_month_day{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
}

TEST(TimesOfDay, HmAndMinus) {
  // Single digits and blanks around the parts are accepted. What fails is an hour of 24, a minute
  // of 60, seconds, a missing colon, a sign or a fraction.
  EXPECT_EQ(parse_hm("9:5"), TimeOfDay::hms(9, 5));
  EXPECT_EQ(parse_hm(" 09 : 15 "), TimeOfDay::hms(9, 15));
  EXPECT_EQ(parse_hm("23:59"), TimeOfDay::hms(23, 59));
  for (const char* bad : {"24:00", "09:60", "09:15:00", "0915", "", ":", "9:x", "-1:00", "9.5:00"})
    EXPECT_THROW(parse_hm(bad), std::invalid_argument) << bad;
  // The result wraps around midnight: ten past twelve less 15 minutes is 23:55 of the day before.
  // Negative minutes add, so 23:50 less -20 is 00:10. The date is not part of the answer.
  EXPECT_EQ(_minus(TimeOfDay::hms(0, 10), 15), TimeOfDay::hms(23, 55));
  EXPECT_EQ(_minus(TimeOfDay::hms(15, 30), 15), TimeOfDay::hms(15, 15));
  EXPECT_EQ(_minus(TimeOfDay::hms(23, 50), -20), TimeOfDay::hms(0, 10));
  EXPECT_EQ(TimeOfDay::hms(9, 5, 7).text(), "09:05:07");
}

// Runs the engine's calendar and window checks on a test store. Market timings are put in through
// set_market(), as a received message would be, or written to the store directly where a test
// needs a broken value.
class Calendar : public ::testing::Test {
 protected:
  test::EngineEnv env;
  Engine& engine = env.engine;

  // Timings of one segment for a day, as the signal service sends them.
  void timings(const std::string& seg, const std::string& day, const std::string& open, const std::string& close,
               bool open_today = true) {
    // Both times carry the India offset, so the clock times given are the ones the calendar should
    // answer. The day is part of the text because timings count only for their own day.
    engine.calendar().set_market(Json{{seg, {{"is_open_today", open_today},
                                  {"open", day + "T" + open + ":00+05:30"},
                                  {"close", day + "T" + close + ":00+05:30"}}}});
  }
  DateTime at(int y, int mo, int d, int h, int mi, int s = 0) { return DateTime::from_local(y, mo, d, h, mi, s); }
};

TEST_F(Calendar, SetMarketKeepsOnlyMapsUpperCased) {
  // The segment name is stored in upper case, the number given for BFO is dropped, and a close
  // that is no text becomes empty.
  engine.calendar().set_market(Json{{"nfo", {{"is_open_today", false}, {"open", "o"}, {"close", 0}}}, {"BFO", 5}});
  EXPECT_EQ(env.store.kv().get("market_timings"),
            (Json{{"NFO", {{"is_open_today", false}, {"open", "o"}, {"close", ""}}}}));
  // A message without a single usable segment must leave the stored timings as they were, instead
  // of wiping them.
  for (Json nothing : {Json::object(), Json{{"NFO", "text"}}, Json(nullptr), Json::array({1})}) {
    engine.calendar().set_market(nothing);
    EXPECT_EQ(env.store.kv().get("market_timings")["NFO"]["open"], "o") << nothing.dump();
  }
  // Missing flag: open; the text "false" counts as true; later case-twin wins.
  engine.calendar().set_market(Json{{"NFO", {{"open", "a"}}}, {"nfo", {{"is_open_today", "false"}, {"close", "c"}}}});
  // The later twin replaces the whole entry and is not merged into it: "open" is empty, and the
  // "a" of the first is gone.
  EXPECT_EQ(env.store.kv().get("market_timings"), (Json{{"NFO", {{"is_open_today", true}, {"open", ""}, {"close", "c"}}}}));
}

TEST_F(Calendar, MarketTodayOnlyForTheDayOfItsClose) {
  timings("NFO", "2026-03-02", "09:00", "15:40", false);
  // A day marked closed still returns its times, so a caller has to look at is_open_today as well
  // and not only at whether there is a result.
  auto m = engine.calendar().market_today();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->is_open_today);
  EXPECT_EQ(m->open, TimeOfDay::hms(9, 0));
  EXPECT_EQ(m->close, TimeOfDay::hms(15, 40));
  EXPECT_FALSE(engine.calendar().market_today("NFO", ymd(2026, 3, 3)));
  EXPECT_FALSE(engine.calendar().market_today("BFO"));
  // UTC text is read in India time.
  engine.calendar().set_market(Json{{"NFO", {{"open", "2026-03-02T03:45:00Z"}, {"close", "2026-03-02T10:00:00Z"}}}});
  // 10:00 UTC plus five and a half hours is 15:30.
  EXPECT_EQ(engine.calendar().market_today()->close, TimeOfDay::hms(15, 30));
  // Unreadable timings, or a stored value of the wrong shape: none.
  engine.calendar().set_market(Json{{"NFO", {{"open", "soon"}, {"close", "2026-03-02T15:30:00+05:30"}}}});
  // One unreadable time is enough to drop the pair, even though the close here is fine.
  EXPECT_FALSE(engine.calendar().market_today());
  env.store.kv().put("market_timings", Json::array({1}));
  EXPECT_FALSE(engine.calendar().market_today());
}

TEST_F(Calendar, ClosingTimes) {
  // Without stored timings the close depends on the date: 15:30 up to 6 December 2026 and 15:45
  // from the 7th. With the last argument true it stays at 15:30 on the later date too.
  EXPECT_EQ(engine.calendar().market_close("NFO", ymd(2026, 12, 6)), TimeOfDay::hms(15, 30));
  EXPECT_EQ(engine.calendar().market_close("NFO", ymd(2026, 12, 7)), TimeOfDay::hms(15, 45));
  EXPECT_EQ(engine.calendar().market_close("NFO", ymd(2026, 12, 7), true), TimeOfDay::hms(15, 30));
  env.set_local(2026, 12, 8);
  EXPECT_EQ(engine.calendar().market_close(), TimeOfDay::hms(15, 45));  // today by the machine's clock
  // The two segments get different closes, 15:45 and 15:50, so that each result below shows whose
  // timings were read.
  engine.calendar().set_market(Json{{"NFO", {{"open", "2026-12-08T09:15:00+05:30"}, {"close", "2026-12-08T15:45:00+05:30"}}},
                         {"BFO", {{"open", "2026-12-08T09:15:00+05:30"}, {"close", "2026-12-08T15:50:00+05:30"}}}});
  auto day = ymd(2026, 12, 8);
  struct Case {
    Json inst;
    TimeOfDay want;
  };
  // An index contract on its own expiry day closes at 15:30, whatever the segment says. A stock
  // contract expiring that day, or an index contract expiring a day later, keeps the segment's
  // close. BSE reads the BFO timings, NSE in any case reads NFO, and a missing exchange or no
  // instrument at all falls back to NFO.
  for (const Case& c : std::vector<Case>{
           {Json{{"exch", "NFO"}, {"symbol", "NIFTY"}, {"expiry", "2026-12-08"}}, TimeOfDay::hms(15, 30)},
           {Json{{"exch", "NFO"}, {"symbol", "RELIANCE"}, {"expiry", "2026-12-08"}}, TimeOfDay::hms(15, 45)},
           {Json{{"exch", "NFO"}, {"symbol", "NIFTY"}, {"expiry", "2026-12-09"}}, TimeOfDay::hms(15, 45)},
           {Json{{"exch", "nse"}, {"symbol", "nifty"}, {"expiry", "2026-12-09"}}, TimeOfDay::hms(15, 45)},
           {Json{{"exch", "BSE"}, {"symbol", "TCS"}}, TimeOfDay::hms(15, 50)},
           {Json{{"exch", "BFO"}, {"symbol", "SENSEX"}, {"expiry", "2026-12-08"}}, TimeOfDay::hms(15, 30)},
           {Json{{"symbol", "TCS"}}, TimeOfDay::hms(15, 45)},
           {Json(nullptr), TimeOfDay::hms(15, 45)},
       }) {
    EXPECT_EQ(engine.calendar().contract_close(c.inst, day), c.want) << c.inst.dump();
  }
  Instrument nifty("NFO", "NIFTY", "CE", "2026-12-08", "22000", 75);
  EXPECT_EQ(engine.calendar().contract_close(nifty, day), TimeOfDay::hms(15, 30));
}

// Every window case in one table: (settings, timings, account mode, purpose, moment, instrument, inside).
TEST_F(Calendar, TradingWindows) {
  struct Case {
    std::string what;
    // The times here can only narrow the window. exit_to counts only before the close, and
    // entry_to only between the start and the usual last entry; text that is no time is ignored as
    // well.
    Json window;        // settings over the defaults
    Json market;        // timings stored for the day, or null
    // A paper account is inside at any hour, even at weekends or when the market is closed, unless
    // paper_any_time is false.
    std::string mode;
    // "open" is an entry and "close" an exit. An entry has to stop some minutes before the close,
    // while an exit may run up to its last second.
    std::string purpose;
    // 2 March 2026 is a Monday and 8 December a Tuesday, so neither is refused as a weekend day.
    // The December day has the later close of 15:45.
    DateTime now;
    Json inst;
    bool inside;
  };
  Json nifty_today = {{"exch", "NFO"}, {"symbol", "NIFTY"}, {"expiry", "2026-12-08"}};
  // An evening session. Timings for the day replace the usual hours at both ends, so even an exit
  // in the morning is refused, and the last entry is 19:15 less 15 minutes, at 19:00:00.
  Json odd_hours = {{"NFO", {{"open", "2026-03-02T18:15:00+05:30"}, {"close", "2026-03-02T19:15:00+05:30"}}}};
  Json closed = {{"NFO", {{"is_open_today", false}, {"open", "2026-03-02T09:15:00+05:30"},
                          {"close", "2026-03-02T15:30:00+05:30"}}}};
  // The same hours dated a day earlier. They must not count today, so an entry at 09:15 is
  // allowed.
  Json yesterday = {{"NFO", {{"open", "2026-03-01T18:15:00+05:30"}, {"close", "2026-03-01T19:15:00+05:30"}}}};
  // Stands for "no timings stored" in one column and "no instrument" in another.
  const Json none = nullptr;
  const Json def = Json::object();
  // The limits differ in kind. The last entry is included: 15:30 less 15 minutes is 15:15:00,
  // which is inside, and 15:15:01 is not. The close is excluded for exits: 15:29:59 is inside and
  // 15:30:00 is not. An exit_to that is used is included again, so 15:20:00 still passes. A stop
  // of 10.9 minutes is cut to 10, which moves the last entry to 15:20; rounding up to 11 would
  // refuse it.
  std::vector<Case> cases = {
      {"saturday", def, none, "live", "close", at(2026, 3, 7, 11, 0), none, false},
      {"sunday paper any time", def, none, "paper", "open", at(2026, 3, 8, 3, 0), none, true},
      {"paper at night", def, none, "paper", "open", at(2026, 3, 2, 23, 0), none, true},
      {"paper follows the rules when told", {{"paper_any_time", false}}, none, "paper", "open",
       at(2026, 3, 2, 23, 0), none, false},
      {"holiday", {{"holidays", {"2026-03-02"}}}, none, "live", "close", at(2026, 3, 2, 11, 0), none, false},
      {"other holiday", {{"holidays", {"2026-03-03"}}}, none, "live", "close", at(2026, 3, 2, 11, 0), none, true},
      {"entry 09:14:59", def, none, "live", "open", at(2026, 3, 2, 9, 14, 59), none, false},
      {"entry 09:15:00", def, none, "live", "open", at(2026, 3, 2, 9, 15, 0), none, true},
      {"entry 15:15:00", def, none, "live", "open", at(2026, 3, 2, 15, 15, 0), none, true},
      {"entry 15:15:01", def, none, "live", "open", at(2026, 3, 2, 15, 15, 1), none, false},
      {"exit 15:29:59", def, none, "live", "close", at(2026, 3, 2, 15, 29, 59), none, true},
      {"exit 15:30:00", def, none, "live", "close", at(2026, 3, 2, 15, 30, 0), none, false},
      {"late close: entry 15:30:00", def, none, "live", "open", at(2026, 12, 8, 15, 30, 0), none, true},
      {"late close: entry 15:30:01", def, none, "live", "open", at(2026, 12, 8, 15, 30, 1), none, false},
      {"late close: exit 15:44:59", def, none, "live", "close", at(2026, 12, 8, 15, 44, 59), none, true},
      {"late close: exit 15:45:00", def, none, "live", "close", at(2026, 12, 8, 15, 45, 0), none, false},
      {"index expiry: entry 15:15:01", def, none, "live", "open", at(2026, 12, 8, 15, 15, 1), nifty_today, false},
      {"index expiry: exit 15:29:59", def, none, "live", "close", at(2026, 12, 8, 15, 29, 59), nifty_today, true},
      {"index expiry: exit 15:30:00", def, none, "live", "close", at(2026, 12, 8, 15, 30, 0), nifty_today, false},
      {"exit_to 15:20 at 15:20:00", {{"exit_to", "15:20"}}, none, "live", "close", at(2026, 3, 2, 15, 20, 0), none,
       true},
      {"exit_to 15:20 at 15:20:01", {{"exit_to", "15:20"}}, none, "live", "close", at(2026, 3, 2, 15, 20, 1), none,
       false},
      {"exit_to 15:30 ignored", {{"exit_to", "15:30"}}, none, "live", "close", at(2026, 3, 2, 15, 30, 0), none, false},
      {"exit_to 15:40 ignored", {{"exit_to", " 15:40 "}}, none, "live", "close", at(2026, 3, 2, 15, 29, 59), none,
       true},
      {"entry_to 15:00 at 15:00:00", {{"entry_to", "15:00"}}, none, "live", "open", at(2026, 3, 2, 15, 0, 0), none,
       true},
      {"entry_to 15:00 at 15:00:01", {{"entry_to", "15:00"}}, none, "live", "open", at(2026, 3, 2, 15, 0, 1), none,
       false},
      {"entry_to past the stop ignored", {{"entry_to", "15:20"}}, none, "live", "open", at(2026, 3, 2, 15, 15, 1),
       none, false},
      {"entry_to before the start ignored", {{"entry_to", "09:00"}}, none, "live", "open", at(2026, 3, 2, 12, 0),
       none, true},
      {"entry_to unreadable ignored", {{"entry_to", "abc"}}, none, "live", "open", at(2026, 3, 2, 15, 15), none, true},
      {"entry_to with seconds ignored", {{"entry_to", "15:00:00"}}, none, "live", "open", at(2026, 3, 2, 15, 10),
       none, true},
      {"stop 0: entry at the close", {{"entry_stop_min", 0}}, none, "live", "open", at(2026, 3, 2, 15, 30), none, true},
      {"stop null: exit still ends before the close", {{"entry_stop_min", nullptr}}, none, "live", "close",
       at(2026, 3, 2, 15, 30), none, false},
      {"stop 10.9 cut to 10", {{"entry_stop_min", 10.9}}, none, "live", "open", at(2026, 3, 2, 15, 20), none, true},
      {"closed today", def, closed, "live", "close", at(2026, 3, 2, 11, 0), none, false},
      {"closed today, paper", def, closed, "paper", "open", at(2026, 3, 2, 11, 0), none, true},
      {"odd hours: entry 18:15:00", def, odd_hours, "live", "open", at(2026, 3, 2, 18, 15), none, true},
      {"odd hours: entry 18:14:59", def, odd_hours, "live", "open", at(2026, 3, 2, 18, 14, 59), none, false},
      {"odd hours: entry 19:00:00", def, odd_hours, "live", "open", at(2026, 3, 2, 19, 0), none, true},
      {"odd hours: entry 19:00:01", def, odd_hours, "live", "open", at(2026, 3, 2, 19, 0, 1), none, false},
      {"odd hours: exit 19:14:59", def, odd_hours, "live", "close", at(2026, 3, 2, 19, 14, 59), none, true},
      {"odd hours: exit 19:15:00", def, odd_hours, "live", "close", at(2026, 3, 2, 19, 15), none, false},
      {"odd hours: morning exit", def, odd_hours, "live", "close", at(2026, 3, 2, 10, 0), none, false},
      {"odd hours, entry_from 18:30", {{"entry_from", "18:30"}}, odd_hours, "live", "open",
       at(2026, 3, 2, 18, 29, 59), none, false},
      {"odd hours, entry_from 18:30 at 18:30", {{"entry_from", "18:30"}}, odd_hours, "live", "open",
       at(2026, 3, 2, 18, 30), none, true},
      {"yesterday's timings are ignored", def, yesterday, "live", "open", at(2026, 3, 2, 9, 15), none, true},
      {"BSE reads the BFO timings", def, odd_hours, "live", "open", at(2026, 3, 2, 10, 0), Json{{"exch", "BSE"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both rows are removed so that no case inherits the settings or timings of the one before.
    env.store.sql().x("DELETE FROM kv WHERE k IN ('settings', 'market_timings')");
    env.set({{"window", c.window}});
    if (!c.market.is_null()) env.store.kv().put("market_timings", c.market);
    // An unknown mode name in the table would throw at value() and not pass as some default.
    EXPECT_EQ(env.reads().in_window(mode_of(c.mode).value(), c.purpose, c.now, c.inst), c.inside);
  }
}

TEST_F(Calendar, UnreadableWindowSettingsAreClearErrors) {
  struct Case {
    Json window;
    std::string names;
  };
  // 1441 is one minute more than a day has, and 9.3e18 is beyond the range of a 64-bit integer.
  // For entry_to a number is an error, while text that is no time is only ignored, as the table of
  // windows shows.
  for (const Case& c : std::vector<Case>{{{{"entry_from", "9am"}}, "window.entry_from"},
                                         {{{"entry_stop_min", "soon"}}, "window.entry_stop_min"},
                                         // Minutes no clock counts to, stored before saves refused them.
                                         {{{"entry_stop_min", 9.3e18}}, "window.entry_stop_min"},
                                         {{{"entry_stop_min", 1441}}, "window.entry_stop_min"},
                                         {{{"entry_stop_min", -1}}, "window.entry_stop_min"},
                                         {{{"entry_to", 1500}}, "window.entry_to"}}) {
    env.store.sql().x("DELETE FROM kv WHERE k='settings'");
    // Written straight to the store, past the checks that saving settings would make.
    env.store.kv().put("settings", Json{{"window", c.window}});
    try {
      env.reads().in_window(AccountMode::live, "open", at(2026, 3, 2, 10, 0), {});
      // Reached only when nothing was thrown, which would mean the bad setting had been used
      // quietly.
      ADD_FAILURE() << c.names;
    } catch (const std::invalid_argument& e) {
      // The message must name the setting, so that the trader can tell which one to correct.
      EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
    }
  }
}

TEST_F(Calendar, NothingIsCached) {
  // 15:10 lies between the entry_to of 15:05 set below and the usual last entry at 15:15, so the
  // new setting alone turns the answer around.
  DateTime t = at(2026, 3, 2, 15, 10);
  EXPECT_TRUE(env.reads().in_window(AccountMode::live, "open", t, {}));
  env.set({{"window", {{"entry_to", "15:05"}}}});
  EXPECT_FALSE(env.reads().in_window(AccountMode::live, "open", t, {}));
  // The day is now marked closed, which refuses even an exit. Opening it again allows the exit at
  // once, and entry_to has no say in that.
  timings("NFO", "2026-03-02", "09:15", "15:30", false);
  EXPECT_FALSE(env.reads().in_window(AccountMode::live, "close", t, {}));
  timings("NFO", "2026-03-02", "09:15", "15:30", true);
  EXPECT_TRUE(env.reads().in_window(AccountMode::live, "close", t, {}));
}

}  // namespace
}  // namespace executor
