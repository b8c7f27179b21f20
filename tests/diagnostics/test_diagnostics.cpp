/*
 * Exercises the diagnostics record from input to delivery: warnings, errors, crashes and notices
 * are counted into one day's record, a frame is built from it, and a tick or a manual send hands
 * that frame to a link the test controls. Nearly all of it goes through DiagEnv, whose clock moves
 * only when a test sets it, so timing rules are checked to the second without waiting. A restart
 * is played by rebuilding the Diagnostics over the same store, so the new object knows only what
 * was saved. Log lines reach the record only between install() and uninstall(), which is why tests
 * that log wrap their lines in that pair.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <thread>

#include "executor/accounts/accounts.h"
#include "executor/core/log.h"
#include "executor/core/text.h"
#include "executor/diagnostics/diagnostics.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/sql/sql.h"
#include "tests/support/accounts_env.h"

namespace executor::test {
namespace test_diagnostics {

using Level = Diagnostics::Level;

// A day record with a hand-set clock and a stand-in link that records the
// frames it is handed and answers with `channel` ("" while not connected).
struct DiagEnv {
  // Must stay the first member: settings is built from env.store, and diag from both. Members are
  // destroyed in reverse order, so diag goes before the store and settings it was given.
  AccountsEnv env;
  Settings settings{env.store};
  DateTime clock = DateTime::from_local(2026, 3, 10, 10, 0, 0);
  std::string channel = "websocket";
  std::vector<Json> delivered;
  std::unique_ptr<Diagnostics> diag;

  // With `on` false the source is disabled, and a send is answered with the reason "off".
  explicit DiagEnv(bool on = true) {
    settings.update(Json{{"sources", {{"zentrovia", {{"enabled", on}}}}}});
    make();
  }
  // Plays a restart. The old object is destroyed before the new one is constructed; assigning
  // make_unique alone would build the new one while the old still lived.
  void make() {
    diag.reset();
    diag = std::make_unique<Diagnostics>(env.store, settings, env.rows, env.sessions,
                                         DiagnosticsLink{[this](Json f) -> boost::asio::awaitable<std::string> {
                                                           // A frame is kept only while connected, so
                                                           // `delivered` holds deliveries and not attempts. The
                                                           // frame comes in by value because a coroutine keeps
                                                           // its own copy of such a parameter, where a
                                                           // reference could outlive its object.
                                                           if (!channel.empty()) delivered.push_back(f);
                                                           co_return channel;
                                                         },
                                                         [] {
                                                           // Comes back as the "executor" part of a built
                                                           // frame.
                                                           return Json{{"tag", "t1"}};
                                                         }},
                                         [this] { return clock; });
  }
  // Moves the clock within 10 March 2026, the day the hand-written stored records also use.
  // Nothing is sent by this alone: a tick has to follow.
  void at(int h, int m, int s) { clock = DateTime::from_local(2026, 3, 10, h, m, s); }
  void tick() { env.run(diag->tick()); }
  // Gives the answer of the send: "sent" true with the channel used, or "sent" false with a
  // reason.
  Json send(const std::string& why) { return env.run(diag->send(why)); }
  // The reasons in order of delivery, so that a test can check which frame went first and not just
  // how many went.
  std::vector<std::string> whys() const {
    std::vector<std::string> out;
    for (const auto& f : delivered) out.push_back(f["why"].get<std::string>());
    return out;
  }
  // COUNT(*) yields a row even when nothing matches, so the result of one() is dereferenced
  // without a check.
  int64_t report_rows() {
    return env.store.sql()
        .one("SELECT COUNT(*) n FROM traffic WHERE kind='report diagnostics'")
        ->at("n")
        .get<int64_t>();
  }
};

// Short words, `n` characters with their blanks: nothing a token mask takes.
std::string words_of(size_t n) {
  // Whole "qq " groups are added until `n` is reached and the surplus is cut: for 4 the text grows
  // to 6 characters and "qq q" is returned.
  std::string out;
  while (out.size() < n) out += "qq ";
  return out.substr(0, n);
}

// A place that was never recorded gives a null Json, which is why callers check is_object() before
// they read fields.
Json entry(Diagnostics& d, const std::string& where) { return d.stored()["errors"].value(where, Json()); }

TEST(Diagnostics, MaskSqueezesMasksThenCutsWithoutSplittingCharacters) {
  EXPECT_EQ(_mask("  a\tb \n\n c  "), "a b c");
  EXPECT_EQ(_mask(""), "");
  // A run of 35 letters and digits without a blank is replaced as a whole, while the short words
  // on both sides stay.
  const std::string token = "Ab3dEf6hIj9lMn2pQr5tUv8xYz1bCd4fGh7";
  EXPECT_EQ(_mask("key " + token + " end"), "key *** end");
  // 299 characters, then a two-byte one: the cut keeps it whole.
  std::string long_text;
  for (int i = 0; i < 59; ++i) long_text += "abcd ";
  long_text += "abcd\u00e9 and more words";
  const std::string cut = _mask(long_text);
  // Counted in characters, not bytes: 59 times 5 is 295, "abcd" makes 299 and the accented letter
  // 300, which takes 301 bytes. A cut at 300 bytes would split that letter.
  EXPECT_EQ(utf8_length(cut), 300u);
  EXPECT_TRUE(cut.ends_with("\u00e9"));
  // Over a megabyte of input with a control character in each word still ends at the same 300
  // characters.
  std::string big;
  while (big.size() < (1u << 20)) big += "word\x01 ";
  EXPECT_EQ(utf8_length(_mask(big)), 300u);
  // Bytes that are not UTF-8 must come out as replacement characters, since the text ends up in
  // JSON. The blank after \xfe also ends the hex escape; a "b" right behind it would be read as
  // another hex digit.
  const std::string bad = _mask("bad \xff\xfe byte");
  EXPECT_TRUE(valid_utf8(bad));
  EXPECT_TRUE(bad.starts_with("bad \ufffd") && bad.ends_with(" byte")) << bad;
}

TEST(Diagnostics, WatchedLoggersAtWarningAndAboveArePlacesWithCounts) {
  DiagEnv e;
  e.diag->install();
  auto engine = log::get("executor.engine");
  int line = 0;
  for (int i = 0; i < 3; ++i) {
    // The place of a log line includes its line number, so LOG_WARN has to stay directly below
    // this statement.
    line = __LINE__ + 1;
    LOG_WARN(engine, "slow book read {}", i);
  }
  // None of these three lines may add a place: the first is below warning, the second comes from
  // the logger of the diagnostics themselves, and the third is outside the "executor" loggers.
  engine->info("only info");
  LOG_ERROR(log::get("executor.diagnostics"), "own line");
  LOG_ERROR(log::get("other"), "not ours");
  e.diag->uninstall();
  LOG_WARN(engine, "after uninstall");
  const Json stored = e.diag->stored();
  ASSERT_EQ(stored["errors"].size(), 1u) << stored.dump();
  // GoogleTest puts the code of a TEST into a method named TestBody, hence the middle part of the
  // place.
  const std::string place = "test_diagnostics:TestBody:" + std::to_string(line);
  const Json got = entry(*e.diag, place);
  ASSERT_TRUE(got.is_object()) << stored.dump();
  EXPECT_EQ(got["n"], 3);
  EXPECT_EQ(got["level"], "warning");
  EXPECT_EQ(got["logger"], "executor.engine");
  // The sample is the latest message, so of the texts 0, 1 and 2 the last one is kept.
  EXPECT_EQ(got["sample"], "slow book read 2");
  EXPECT_FALSE(e.diag->urgent());  // a warning without an exception
}

TEST(Diagnostics, LevelsUrgencyAndTraces) {
  DiagEnv e;
  Diagnostics& d = *e.diag;
  // The five calls for this one place leave the levels warning, error, error, crash, error. A
  // later warning does not lower an error, but an error after a crash does replace the crash.
  d.record("a:f:1", Level::warning, "executor", "w");
  EXPECT_FALSE(d.urgent());
  d.record("a:f:1", Level::error, "executor", "e");  // a repeat never raises it
  EXPECT_FALSE(d.urgent());
  EXPECT_EQ(entry(d, "a:f:1")["level"], "error");
  d.record("a:f:1", Level::warning, "executor", "w2");
  EXPECT_EQ(entry(d, "a:f:1")["level"], "error");
  d.crash(std::runtime_error("boom"), "a:f:1");
  EXPECT_EQ(entry(d, "a:f:1")["level"], "crash");
  d.record("a:f:1", Level::error, "executor", "e2");
  EXPECT_EQ(entry(d, "a:f:1")["level"], "error");

  const std::runtime_error caught("disk full");
  d.record("b:g:2", Level::warning, "executor", "with exception", &caught);
  EXPECT_TRUE(d.urgent());
  Json traces = d.stored()["traces"];
  // One trace comes from the crash and one from the warning that was given an exception. The calls
  // without an exception left none.
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[1]["trace"], Json::array({"std::runtime_error: disk full"}));
  // Makes fourteen traces in all. The oldest are dropped so that KEEP_TRACES remain, with the
  // newest last.
  for (int i = 0; i < 12; ++i) d.record("c:h:" + std::to_string(i), Level::error, "executor", "x", &caught);
  traces = d.stored()["traces"];
  ASSERT_EQ(traces.size(), diagnostics::KEEP_TRACES);
  EXPECT_EQ(traces.back()["where"], "c:h:11");
}

TEST(Diagnostics, ServerErrorLogsCarryTheirException) {
  DiagEnv e;
  e.diag->install();
  try {
    throw std::logic_error("bad state");
  } catch (const std::exception& ex) {
    // The exception is passed as an object beside the text, because the trace starts with its
    // type, and what() alone would not tell it.
    LOG_ERROR_EXC(log::get("executor.http"), ex, "GET /x failed: {}", ex.what());
  }
  e.diag->uninstall();
  const Json traces = e.diag->stored()["traces"];
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0]["trace"][0], "std::logic_error: bad state");
  EXPECT_TRUE(e.diag->urgent());
}

TEST(Diagnostics, StoredDayIsRestoredSameDayAndBadPartsStartEmpty) {
  DiagEnv e;
  e.diag->record("a:f:1", Level::error, "executor", "x");
  e.diag->on_event("notice", Json{{"problem", "feed_down"}, {"text", "a\n  b"}});
  EXPECT_EQ(e.send("manual")["sent"], true);
  e.make();
  EXPECT_EQ(entry(*e.diag, "a:f:1")["n"], 1);
  EXPECT_EQ(e.diag->stored()["problems"]["feed_down"]["sample"], "a b");
  EXPECT_TRUE(e.diag->sent().contains("manual"));
  // The error already went out with the manual frame, and loading it again from the store does not
  // make it urgent a second time.
  EXPECT_FALSE(e.diag->urgent());
  EXPECT_FALSE(e.diag->pending());

  struct Case {
    const char* name;
    Json stored;
  };
  // A braced list of plain values becomes a JSON array, so "trace" holds one line here.
  const Json trace{{"at", "t"}, {"where", "w"}, {"error", "e"}, {"trace", {"l"}}};
  Json twelve = Json::array();
  for (int i = 0; i < 12; ++i) twelve.push_back(Json{{"at", std::to_string(i)}, {"where", "w"}, {"error", "e"}, {"trace", {"l"}}});
  // Each value has to load without throwing and leave errors and sent times empty. Bad parts are
  // dropped one by one: in the third case the number among the traces goes, while the good trace
  // beside it may stay, hence "at most one" below.
  const Case cases[] = {
      {"no object", Json::array({1, 2})},
      {"parts of wrong types", Json{{"day", "2026-03-10"}, {"errors", "x"}, {"traces", 5}, {"problems", {1}}, {"sent", 3}}},
      {"entries of wrong types",
       Json{{"day", "2026-03-10"},
            {"errors", {{"p", {{"n", "many"}}}}},
            {"traces", {1, trace}},
            {"sent", {{"daily", 7}}}}},
      {"another day", Json{{"day", "2026-03-09"}, {"errors", {{"p", {{"n", 1}}}}}}},
  };
  for (const auto& c : cases) {
    // Written while the old object still exists, so this relies on make() destroying that object
    // without its record being saved over the case.
    e.env.store.kv().put(diagnostics::KV, c.stored);
    e.make();
    const Json got = e.diag->stored();
    EXPECT_TRUE(got["errors"].empty()) << c.name;
    EXPECT_TRUE(got["sent"].empty()) << c.name;
    EXPECT_LE(got["traces"].size(), 1u) << c.name;
  }
  e.env.store.kv().put(diagnostics::KV, Json{{"day", "2026-03-10"}, {"traces", twelve}});
  e.make();
  const Json traces = e.diag->stored()["traces"];
  ASSERT_EQ(traces.size(), 10u);
  // Of the entries "0" to "11" the ten latest are kept, so the first one left is "2".
  EXPECT_EQ(traces[0]["at"], "2");
}

TEST(Diagnostics, NoticesCountPerProblemAndTheDayRollsAtMidnight) {
  DiagEnv e;
  Diagnostics& d = *e.diag;
  // The first three calls count nothing: one is not a notice, one has an empty problem and one has
  // a number as its problem. A text of the wrong type, as for "q" below, does not stop the problem
  // from being counted.
  d.on_event("order", Json{{"problem", "x"}});
  d.on_event("notice", Json{{"problem", ""}});
  d.on_event("notice", Json{{"problem", 5}, {"text", "n"}});
  d.on_event("notice", Json{{"problem", "p"}, {"text", "one"}});
  d.on_event("notice", Json{{"problem", "p"}, {"text", words_of(300)}});
  d.on_event("notice", Json{{"problem", "q"}, {"text", Json{{"odd", 1}}}});
  Json problems = d.stored()["problems"];
  ASSERT_EQ(problems.size(), 2u) << problems.dump();
  EXPECT_EQ(problems["p"]["n"], 2);
  // The latest text replaces "one" and is cut at 200 characters: 66 groups of "qq " make 198, and
  // the next two letters fill it up, so no blank falls at the cut.
  EXPECT_EQ(utf8_length(problems["p"]["sample"].get<std::string>()), 200u);
  // One second into the next day. No tick is needed: the next notice itself starts the new day, so
  // "p" is back at 1 instead of reaching 3.
  e.clock = DateTime::from_local(2026, 3, 11, 0, 0, 1);
  d.on_event("notice", Json{{"problem", "p"}, {"text", "new day"}});
  problems = d.stored()["problems"];
  EXPECT_EQ(problems["p"]["n"], 1);
  EXPECT_EQ(d.day(), "2026-03-11");
}

TEST(Diagnostics, FrameCarriesTheTopSixtyWithWholeCountsAndBrokers) {
  DiagEnv e;
  // Place number i is recorded i % 3 + 1 times. Of the 61 places, 21 have one entry, 20 have two
  // and 20 have three, 121 together. The frame lists only 60 places but counts all 61 and the full
  // 121.
  for (int i = 0; i < 61; ++i)
    for (int k = 0; k <= i % 3; ++k) e.diag->record("p" + std::to_string(100 + i), Level::warning, "executor", "m");
  e.env.add("Z1", "zerodha");
  e.env.add("Z2", "zerodha");
  e.env.add("U1", "upstox");
  e.env.store.traffic("websocket", "in", "zerodha", TrafficFields{.source = "Z1", .kind = "stream", .status = "closed"});
  e.env.store.traffic("websocket", "in", "zerodha", TrafficFields{.source = "Z2", .kind = "stream", .status = "connected"});
  e.env.store.audit("auto", "auto_login_failed", Json{{"accounts", "Z1 and Z2"}});
  const Json f = e.diag->frame("preview");
  EXPECT_EQ(f["errors"].size(), 60u);
  EXPECT_EQ(f["error_places"], 61);
  EXPECT_EQ(f["errors_total"], 21 * 1 + 20 * 2 + 20 * 3);
  EXPECT_EQ(f["errors"][0]["where"], "p102");  // count 3, lowest place first
  EXPECT_EQ(f["executor"]["tag"], "t1");
  EXPECT_EQ(f["why"], "preview");
  std::vector<std::string> keys;
  for (const auto& [k, v] : f.items()) keys.push_back(k);
  // The keys are compared in order, so a key that is added, dropped or moved fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"t", "type", "at", "why", "day", "version", "build", "executor", "started_at",
                                            "errors", "error_places", "errors_total", "traces", "problems", "brokers"}));
  // Only the "closed" stream row is a drop, not the "connected" one. The single audit entry names
  // two accounts and therefore counts as two failed logins.
  EXPECT_EQ(f["brokers"]["zerodha"],
            (Json{{"accounts", 2}, {"logged_in", 0}, {"feed_drops", 1}, {"auto_login_failed", 2}}));
  EXPECT_EQ(f["brokers"]["upstox"]["accounts"], 1);
  EXPECT_FALSE(f["brokers"].contains("paper"));
  // Building a frame is not sending it: no sent time is noted and no traffic row is written.
  EXPECT_TRUE(e.diag->sent().empty());
  EXPECT_EQ(e.report_rows(), 0);
}

TEST(Diagnostics, NewErrorGoesOnTheNextTickThenWaitsForTheGap) {
  DiagEnv e;
  e.tick();
  EXPECT_TRUE(e.delivered.empty());
  e.diag->record("a:f:1", Level::error, "executor", "x");
  e.at(10, 0, 10);
  e.tick();
  ASSERT_EQ(e.whys(), std::vector<std::string>{"error"});
  // Only "b:f:2" is a new place, and it has to wait out the ten minutes since the frame of
  // 10:00:10. At 10:10:09 one second is still missing, at 10:10:10 it goes.
  e.at(10, 4, 0);
  e.diag->record("b:f:2", Level::error, "executor", "y");
  e.diag->record("a:f:1", Level::error, "executor", "repeat");
  e.at(10, 10, 9);
  e.tick();
  EXPECT_EQ(e.delivered.size(), 1u);
  e.at(10, 10, 10);
  e.tick();
  EXPECT_EQ(e.whys(), (std::vector<std::string>{"error", "error"}));
  e.at(10, 30, 0);
  e.tick();  // a repeat of a known place sends nothing
  EXPECT_EQ(e.delivered.size(), 2u);
  EXPECT_EQ(e.report_rows(), 2);
}

TEST(Diagnostics, DailyFromTenToFourOnceADayAcrossRestarts) {
  DiagEnv e;
  // The daily frame is due from 15:50:00, so this is the last second without one.
  e.at(15, 49, 59);
  e.tick();
  EXPECT_TRUE(e.delivered.empty());
  e.at(15, 50, 0);
  e.tick();
  EXPECT_EQ(e.whys(), std::vector<std::string>{"daily"});
  // Puts the time of the daily frame into the store, where the rebuilt object finds it at 16:20
  // and does not send a second one that day.
  e.diag->save();
  e.at(16, 20, 0);
  e.make();
  e.tick();
  EXPECT_EQ(e.delivered.size(), 1u);
}

TEST(Diagnostics, UndeliveredFrameWaitsAndGoesOnceLiveWithoutATrafficRow) {
  DiagEnv e;
  e.channel = "";
  EXPECT_EQ(e.send("manual"), (Json{{"sent", false}, {"reason", "not_connected"}}));
  ASSERT_TRUE(e.diag->pending());
  // A copy, because the pending frame is gone once it has been delivered.
  const Json waiting = *e.diag->pending();
  e.tick();
  EXPECT_TRUE(e.diag->pending());
  e.channel = "websocket";
  e.tick();
  ASSERT_EQ(e.delivered.size(), 1u);
  EXPECT_EQ(e.delivered[0]["at"], waiting["at"]);
  EXPECT_EQ(e.delivered[0]["why"], "manual");
  EXPECT_EQ(e.diag->sent()["manual"], waiting["at"]);
  EXPECT_FALSE(e.diag->pending());
  EXPECT_EQ(e.report_rows(), 0);

  // A send that raises counts as not connected; a later good send drops
  // the waiting frame.
  e.channel = "";
  e.send("manual");
  e.channel = "rest";
  EXPECT_EQ(e.send("manual"), (Json{{"sent", true}, {"channel", "rest"}}));
  EXPECT_FALSE(e.diag->pending());
  // This row belongs to the direct send just made. The first frame, delivered late by a tick,
  // wrote none.
  EXPECT_EQ(e.report_rows(), 1);
}

TEST(Diagnostics, SwitchedOffSendsNothingButKeepsTheUrgencyAndSaves) {
  DiagEnv e(false);
  e.diag->record("a:f:1", Level::error, "executor", "x");
  EXPECT_EQ(e.send("manual"), (Json{{"sent", false}, {"reason", "off"}}));
  // Both an error and the daily frame are due at this hour, so the empty list below is down to the
  // switch alone.
  e.at(16, 0, 0);
  e.tick();
  EXPECT_TRUE(e.delivered.empty());
  EXPECT_TRUE(e.diag->urgent());
  EXPECT_EQ(e.env.store.kv().get(diagnostics::KV)["errors"].size(), 1u);
  // Both switches must be on. The next update names only "diagnostics" and leaves "enabled" as it
  // was set here.
  e.settings.update(Json{{"sources", {{"zentrovia", {{"enabled", true}, {"diagnostics", false}}}}}});
  EXPECT_FALSE(e.diag->enabled());
  e.settings.update(Json{{"sources", {{"zentrovia", {{"diagnostics", true}}}}}});
  EXPECT_TRUE(e.diag->enabled());
  e.tick();
  // The error recorded while switched off was not forgotten. One tick sends both frames, the error
  // first.
  EXPECT_EQ(e.whys(), (std::vector<std::string>{"error", "daily"}));
}

// A start writes nothing for a record it has not changed: the first tick
// saves only what changed since the load, then every SAVE_EVERY_S.
TEST(Diagnostics, TheFirstTickSavesOnlyWhatChangedSinceTheLoad) {
  DiagEnv e(false);
  e.tick();
  EXPECT_EQ(e.env.store.kv().get(diagnostics::KV, nullptr), nullptr);
  // Logged while the server started, before its first tick: saved by it.
  e.make();
  e.diag->record("a:f:1", Level::error, "executor", "x");
  e.tick();
  EXPECT_EQ(e.env.store.kv().get(diagnostics::KV, nullptr)["errors"].size(), 1u);
  // Restored as it was kept: nothing to save, nothing written.
  e.make();
  // The version is compared because the value alone would not show that an equal record had been
  // written again.
  const std::uint64_t kept = e.env.store.kv().version(diagnostics::KV);
  e.tick();
  EXPECT_EQ(e.env.store.kv().version(diagnostics::KV), kept);
}

TEST(Diagnostics, UnreadableLastErrorSendCountsAsNone) {
  DiagEnv e;
  // The gap after the last error frame cannot be worked out from this text. The new error must
  // then go at once instead of being held back.
  e.env.store.kv().put(diagnostics::KV, Json{{"day", "2026-03-10"}, {"sent", {{"error", "not a time"}}}});
  e.make();
  e.diag->record("a:f:1", Level::error, "executor", "x");
  e.tick();
  EXPECT_EQ(e.whys(), std::vector<std::string>{"error"});
}

TEST(Diagnostics, FourThreadsLoggingWhileFramesBuildAndSave) {
  DiagEnv e;
  e.diag->install();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      auto l = log::get("executor.worker");
      for (int i = 0; i < 500; ++i) LOG_WARN(l, "thread {} line {}", t, i % 7);
    });
  for (int i = 0; i < 20; ++i) {
    e.diag->frame("preview");
    e.diag->save();
  }
  // All threads must be done before uninstall(), or lines logged after it would be missing from
  // the 4 times 500 expected.
  for (auto& t : threads) t.join();
  e.diag->uninstall();
  int64_t total = 0;
  const Json stored = e.diag->stored();
  for (const auto& [where, v] : stored["errors"].items()) total += v["n"].get<int64_t>();
  EXPECT_EQ(total, 2000);
}

// GoogleTest runs suites whose names end in DeathTest before the others, so the child process is
// started before other tests have created threads.
TEST(DiagnosticsDeathTest, CrashInANamedThreadIsFoundAfterTheRestart) {
  DiagEnv e;
  const std::string path = e.env.store.path;
  // The statement runs in a child process with its own Store on the same path. Its clock shows the
  // same day as DiagEnv, so the parent's reload takes the record as today's.
  EXPECT_DEATH(
      {
        Store store(path);
        Settings settings(store);
        Diagnostics d(store, settings, e.env.rows, e.env.sessions, DiagnosticsLink{},
                      [] { return DateTime::from_local(2026, 3, 10, 11); });
        d.install();
        std::thread worker([] {
          // Set inside the thread itself, before the throw, because the place of the crash is made
          // from this name.
          pthread_setname_np(pthread_self(), "worker-1");
          // An exception that leaves a thread's function ends the process through std::terminate,
          // so the crash has to be in the store before the child is gone.
          throw std::runtime_error("worker gave up");
        });
        worker.join();
      },
      "");
  e.make();
  const Json got = entry(*e.diag, "thread worker-1");
  ASSERT_TRUE(got.is_object()) << e.diag->stored().dump();
  EXPECT_EQ(got["level"], "crash");
  EXPECT_EQ(got["logger"], "thread worker-1");
  EXPECT_EQ(got["sample"], "std::runtime_error: worker gave up");
  EXPECT_EQ(e.diag->stored()["traces"][0]["trace"], Json::array({"std::runtime_error: worker gave up"}));
}

}  // namespace test_diagnostics
}  // namespace executor::test
