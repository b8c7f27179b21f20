// Read intervals, the stream window, and the stream state with its journal.
#include <gtest/gtest.h>

#include "tests/sync/sync_env.h"
#include "executor/store/sql/sql.h"

namespace executor::test {
namespace test_state {

// Checks the sync's settings and stream state by calling its methods directly, without stepping
// the scheduler. The first tests follow the read intervals from an account's risk column, with the
// general settings behind it, and the hours in which streams may run. The later ones call the
// state changes a stream goes through and check what each leaves in the shared sets (streams,
// doubt, nudged, parked), the journal and the login session. Those sets are what the scheduler
// acts on at its next step, so an entry wrongly kept or dropped here changes which accounts are
// read or streamed.
class State : public ::testing::Test, public SyncEnv {};

TEST_F(State, IntervalsFromRiskAndSettingsAreClamped) {
  struct Case {
    const char* risk;
    double active_s;
    double idle_s;
    bool custom;
  };
  // Active is held to 0.5 to 60 s and idle to 1 to 600 s. Numeric strings count as numbers, and
  // "1e400", too big for a double, ends at the upper limit, while "abc", "nan" and null fall back
  // to the default. A non-empty sync object is custom even when none of its values can be used.
  const std::vector<Case> cases = {
      {"", 1.0, 5.0, false},
      {"not json", 1.0, 5.0, false},
      {"[1, 2]", 1.0, 5.0, false},
      {R"({"sync": {}})", 1.0, 5.0, false},
      {R"({"sync": {"active_s": 0.1, "idle_s": 1000}})", 0.5, 600.0, true},
      {R"({"sync": {"active_s": 120, "idle_s": 0}})", 60.0, 1.0, true},
      {R"({"sync": {"active_s": "2.5", "idle_s": "abc"}})", 2.5, 5.0, true},
      {R"({"sync": {"active_s": null, "idle_s": -1e308}})", 1.0, 1.0, true},
      {R"({"sync": {"active_s": "1e400", "idle_s": "-inf"}})", 60.0, 1.0, true},
      {R"({"sync": {"active_s": "nan"}})", 1.0, 5.0, true},
      {R"({"sync": 5})", 1.0, 5.0, false},
  };
  for (const auto& c : cases) {
    const SyncCfg got = sync.cfg({{"risk", c.risk}});
    EXPECT_EQ(got.active_s, c.active_s) << c.risk;
    EXPECT_EQ(got.idle_s, c.idle_s) << c.risk;
    EXPECT_EQ(got.custom, c.custom) << c.risk;
  }
  settings.update({{"timing", {{"sync_active_s", 0}, {"sync_idle_s", 8.0}}}});
  // The general settings pass through the same limits: 0 becomes 0.5.
  EXPECT_EQ(sync.cfg({{"risk", nullptr}}).active_s, 0.5);
  EXPECT_EQ(sync.cfg({{"risk", nullptr}}).idle_s, 8.0);
}

TEST_F(State, SetCfgStoresAuditsAndKeepsOtherRiskSettings) {
  logged_in("Z", {{"risk", R"({"max_loss": 100})"}});
  // The general value differs from 1.0 on purpose: it shows that "fast" is stored as 1.0 and not
  // replaced by the setting, and that 2.0 applies again once the account's own values are removed.
  settings.update({{"timing", {{"sync_active_s", 2.0}}}});
  SyncCfg c = sync.set_cfg("Z", "fast", nullptr);
  EXPECT_EQ(c.active_s, 1.0) << "a value that is no number is stored as 1.0";
  EXPECT_EQ(c.idle_s, 5.0);
  EXPECT_TRUE(c.custom);
  // Compared as parsed JSON, so key order and spacing don't matter; max_loss must survive the
  // rewrite of the column.
  EXPECT_EQ(loads(env.stored("Z")->at("risk").get<std::string>()),
            loads(R"({"max_loss": 100, "sync": {"active_s": 1.0, "idle_s": 5.0}})"));
  // Two nulls remove the account's own intervals, and the audit row for it carries a null sync.
  c = sync.set_cfg("Z", nullptr, nullptr);
  EXPECT_FALSE(c.custom);
  EXPECT_EQ(c.active_s, 2.0);
  auto audits = env.store.sql().q("SELECT what, detail FROM audit WHERE what='account_sync_saved' ORDER BY id");
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(loads(audits[1]["detail"].get<std::string>())["sync"], nullptr);
  EXPECT_THROW(sync.set_cfg("NOPE", 2, nullptr), std::out_of_range);

  logged_in("BAD", {{"risk", "{broken"}});
  // Reading intervals from a broken risk text gives defaults, but saving must throw: writing over
  // it would lose whatever other limits the text held.
  EXPECT_ANY_THROW(sync.set_cfg("BAD", 2, nullptr));
  EXPECT_EQ(env.stored("BAD")->at("risk"), "{broken") << "nothing written";
}

TEST_F(State, StreamWindow) {
  struct Case {
    const char* at;
    bool in;
  };
  // The window includes 09:00 and excludes 15:45, in Indian time. Both weekend days are closed,
  // and 04:30 UTC is 10:00 there, so the offset in the text has to be honoured.
  const std::vector<Case> cases = {
      {"2025-01-31T08:59:00+05:30", false}, {"2025-01-31T09:00:00+05:30", true},
      {"2025-01-31T15:44:59+05:30", true},  {"2025-01-31T15:45:00+05:30", false},
      {"2025-02-01T10:00:00+05:30", false}, {"2025-02-02T10:00:00+05:30", false},
      {"2025-01-30T10:00:00+05:30", false},  // a holiday below
      {"2025-01-31T04:30:00Z", true},        // the same instant in UTC
  };
  settings.update({{"window", {{"holidays", {"2025-01-30"}}}}});
  for (const auto& c : cases) EXPECT_EQ(sync.in_window(parse_ts(c.at)), c.in) << c.at;

  const DateTime saturday = parse_ts("2025-02-01T10:00:00+05:30");
  settings.update({{"timing", {{"stream_test_until", "2025-02-01T11:00:00+05:30"}}}});
  EXPECT_TRUE(sync.in_window(saturday));
  // The first value is the same 11:00 without an offset. Read leniently it would still open the
  // window at 10:00, so the test shows that it is ignored.
  for (const char* ignored : {"2025-02-01T11:00:00", "soon", ""}) {
    settings.update({{"timing", {{"stream_test_until", ignored}}}});
    EXPECT_FALSE(sync.in_window(saturday)) << ignored;
  }
}

TEST(SyncText, IsAuthMatchesLoginRefusals) {
  struct Case {
    const char* text;
    bool auth;
  };
  // Letter case doesn't matter, and 401 or 403 counts only when it stands as a number of its own.
  const std::vector<Case> cases = {
      {"server rejected WebSocket connection: HTTP 403", true},
      {"not authorized (401)", true},
      {"401", true},
      {"Invalid Token", true},
      {"Your SESSION HAS EXPIRED", true},
      {"Forbidden", true},
      {"order 1240130 rejected", false},  // digits of a longer number
      {"read 4013 bytes", false},
      {"timed out during opening handshake", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sync::_is_auth(c.text), c.auth) << c.text;
}

TEST(SyncText, MaskHidesSecretsOfFourOrMoreCharacters) {
  // "abc" is too short to be masked, and the empty secret has to be skipped, since an empty string
  // matches at every position.
  EXPECT_EQ(sync::_mask("wss://x/?token=abcd1234&u=abc&t=abcd1234", {"abcd1234", "abc", ""}),
            "wss://x/?token=***&u=abc&t=***");
  // A secret is masked inside a longer run too, so 12345 keeps only its 5. Eight letters hold two
  // separate matches of "aaaa", which gives six stars.
  EXPECT_EQ(sync::_mask("id 12345 and 1234", {"1234"}), "id ***5 and ***");
  EXPECT_EQ(sync::_mask("aaaaaaaa", {"aaaa"}), "******");
}

TEST_F(State, SetKeepsCountersAndSince) {
  inside.set("Z", "connecting");
  const std::string since = inside.streams()["Z"]["since"];
  // Planted by hand to see what the next set() carries over: events stays, while stale and the
  // unknown key go.
  inside.streams()["Z"]["events"] = 3;
  inside.streams()["Z"]["stale"] = 1;
  inside.streams()["Z"]["extra"] = "x";
  inside.set("Z", "connecting", {{"reason", "again"}});
  EXPECT_EQ(inside.streams()["Z"]["since"], since);
  EXPECT_EQ(inside.streams()["Z"]["events"], 3);
  EXPECT_FALSE(inside.streams()["Z"].contains("stale"));
  EXPECT_FALSE(inside.streams()["Z"].contains("extra"));

  // Doubt outlives a set to connected, so live() stays false; leaving the connected state clears
  // it.
  inside.doubt().insert("Z");
  inside.set("Z", "connected");
  EXPECT_TRUE(inside.doubt().contains("Z"));
  EXPECT_FALSE(sync.live("Z"));
  inside.set("Z", "down", {{"reason", "x"}});
  EXPECT_FALSE(inside.doubt().contains("Z"));
}

TEST_F(State, ConnectedJournalsNudgesAndCountsReconnections) {
  logged_in("Z");
  env.store.kv().put("nows:Z", "2025-01-31T10:00:00.000+05:30");
  inside.connected("Z");
  EXPECT_EQ(inside.streams()["Z"]["reconnects"], 0);
  EXPECT_TRUE(inside.nudged().contains("Z"));
  EXPECT_TRUE(env.store.kv().get("nows:Z").is_null());
  inside.connected("Z");
  EXPECT_EQ(inside.streams()["Z"]["reconnects"], 1);
  auto rows = journal("Z");
  // Three rows for two connections: the extra one is the resync that a reconnection adds.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["status"], "connected");
  EXPECT_EQ(rows[0]["platform"], "zerodha");
  EXPECT_EQ(rows[2]["status"], "resync");
  EXPECT_EQ(loads(rows[2]["detail"].get<std::string>()), loads(R"({"why": "reconnected"})"));

  // An "off" state from the scheduler makes the next connection a first one.
  inside.streams()["Z"] = {{"status", "off"}};
  inside.connected("Z");
  EXPECT_EQ(inside.streams()["Z"]["reconnects"], 0);
}

TEST_F(State, CountNudgesOnlyForOrderEvents) {
  // These kinds are handed back unchanged and leave no trace, not even an empty state entry.
  for (const char* kind : {"heartbeat", "other", "auth_failed"}) EXPECT_EQ(inside.count("Z", kind), kind);
  EXPECT_FALSE(inside.streams().contains("Z"));
  EXPECT_TRUE(inside.nudged().empty());
  EXPECT_EQ(inside.count("Z", "order"), "order");
  EXPECT_EQ(inside.streams()["Z"]["events"], 1);
  EXPECT_TRUE(inside.streams()["Z"].contains("last_event_at"));
  EXPECT_TRUE(inside.nudged().contains("Z"));
}

TEST_F(State, RefusedEndsTheSessionAndParks) {
  logged_in("Z");
  inside.refused("Z");
  EXPECT_EQ(inside.streams()["Z"]["status"], "refused");
  EXPECT_EQ(inside.streams()["Z"]["reason"], "the broker refused this login; log in again");
  EXPECT_EQ(env.sessions.session_info(*env.rows.get("Z"))["status"], "expired");
  // The park must hold the session as stored after the refusal. With an earlier value it would
  // look like a changed session, and the next step would lift it.
  EXPECT_EQ(inside.parked()["Z"], env.stored("Z")->at("session"));

  inside.refused("GONE");  // no row: parked, journal row without a platform
  auto rows = journal("GONE");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["platform"], "");
}

TEST_F(State, ReopenDropsTheParkAndState) {
  logged_in("Z");
  env.add("P", "paper");
  inside.park("Z", "unavailable", "x");
  // A paper account and an unknown one have no stream to reopen, so the answer is false.
  EXPECT_FALSE(sync.reopen("P"));
  EXPECT_FALSE(sync.reopen("NOPE"));
  EXPECT_TRUE(sync.reopen("Z"));
  EXPECT_FALSE(inside.parked().contains("Z"));
  EXPECT_FALSE(inside.streams().contains("Z"));
  EXPECT_EQ(journal("Z").back()["status"], "reopen");
}

}  // namespace
}  // namespace executor::test
