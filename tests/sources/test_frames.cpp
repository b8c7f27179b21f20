// The link's handling of the service's frames, acknowledgements, update
// demands, roles, the webhook and the status, without a socket.
#include <gtest/gtest.h>

#include "executor/core/version.h"
#include "executor/store/sql/sql.h"
#include "tests/sources/link_env.h"
#include "tests/support/signal_source_peer.h"

namespace executor {
namespace test_frames {

using test::LinkEnv;

// Fixture for tests that feed frames straight into the link. Every test starts with the same three
// configured keys and no user accepted; a test calls welcome() first when it needs accepted users.
class Frames : public ::testing::Test {
 protected:
  // Has to stay the first member: link, peer and engine below refer into it, and members are
  // initialised in the order they are declared.
  LinkEnv t;
  SignalSource& link = t.link;
  test::SignalSourceTestPeer peer{t.link};
  test::RecordingEngine& engine = t.engine;

  void SetUp() override {
    // k1 and k3 belong to the same user, so key switching and revocation can be tried with a spare
    // key. Only k1 has a label, so notices about k2 or k3 fall back to "a Zentrovia user".
    t.configure("svc.example", Json::array({{{"key", "k1"}, {"client", "U1"}, {"label", "Desk"}},
                                            {{"key", "k2"}, {"client", "U2"}},
                                            {{"key", "k3"}, {"client", "U1"}}}));
  }
  // Runs the handler to its end before returning, so effects can be checked on the next line. An
  // exception from the handler comes out here, which the EXPECT_THROW tests rely on.
  void frame(const Json& f) { t.run(peer.frame(f)); }
  // Accepts k1 and k2 but leaves k3 unmentioned. Entries of extra replace whole top-level fields
  // and are not merged: a test that passes "accepted" must list every key it wants accepted.
  void welcome(const Json& extra = Json::object()) {
    Json w{{"t", "welcome"},
           {"accepted", Json::array({{{"key", "k1"}, {"client", "U1"}}, {{"key", "k2"}, {"client", "U2"}}})}};
    for (auto& [k, v] : extra.items()) w[k] = v;
    frame(w);
  }
  // The user is written both in the frame and in the message because the link wants the two to
  // agree; a mismatch is journalled as wrong_user and never reaches the engine.
  static Json alert(const std::string& client, const std::string& id, int seq) {
    return Json{{"t", "alert"}, {"client", client}, {"seq", seq}, {"msg", {{"id", id}, {"client", client}}}};
  }
};

TEST_F(Frames, WelcomeAcceptsConfiguredKeysAndRefusesTheRest) {
  KeyRing other;
  auto [priv, pub] = new_keypair();
  // The valid entries are mixed with an empty capability, an undecodable key and items that are
  // not maps. Each bad item must be skipped alone, without losing its neighbours or failing the
  // frame.
  welcome({{"caps", {"ack_update", ""}},
           {"keys", Json::array({{{"kid", "s1"}, {"pub", pub}}, {{"kid", "bad"}, {"pub", "!!"}}, "not a map"})},
           {"accepted", Json::array({{{"key", "k1"}, {"client", "U1"}, {"label", "Main desk"}},
                                     {{"key", "k2"}, {"client", "someone else"}},
                                     "not a map"})},
           {"refused", Json::array({{{"key", "k3"}, {"code", "bad_key"}, {"text", ""}},
                                    {{"key", "unknown"}, {"code", "bad_key"}}})}});
  // k2 is missing although the service accepted it: the welcome names "someone else" while the
  // settings say U2, so the key is not taken for either user.
  EXPECT_EQ(link.accepted(), (Json{{"U1", {{"key", "k1"}, {"label", "Main desk"}}}}));
  // k2 gets no state because of that mismatch, and "unknown" gets none because it is not among the
  // configured keys. That is also why only one warning follows below.
  EXPECT_EQ(link.key_state(), (Json{{"k1", {{"status", "connected"}}},
                                    {"k3", {{"status", "refused"}, {"code", "bad_key"}, {"text", ""}}}}));
  // An accepted user counts as replaying from the welcome until its own replay_done arrives.
  EXPECT_EQ(link.replaying(), std::set<std::string>{"U1"});
  EXPECT_EQ(*link.gw_caps(), std::set<std::string>{"ack_update"});
  EXPECT_TRUE(t.keyring.keys().contains("s1"));
  EXPECT_FALSE(t.keyring.keys().contains("bad"));
  EXPECT_EQ(engine.notice_texts("warn"),
            std::vector<std::string>{"Zentrovia did not accept the key of a Zentrovia user: bad_key"});
  // The label the service gave replaces the configured one.
  EXPECT_EQ(link.cfg()["keys"][0]["label"], "Main desk");
  // A refused key is not a link error as long as some user was accepted; the notice alone reports
  // it.
  EXPECT_EQ(link.last_error(), "");
}

TEST_F(Frames, WelcomeWithoutAcceptedKeysIsAnError) {
  // A list of the wrong type is treated as an empty one, so this ends in the "none of the keys"
  // error and not in an exception.
  frame({{"t", "welcome"}, {"accepted", "not a list"}});
  EXPECT_EQ(link.state(), "error");
  EXPECT_EQ(link.last_error(), "Zentrovia accepted none of the keys");
  EXPECT_TRUE(link.replaying().empty());
  // U1 was not accepted, so the end of its replay must not lift the link out of the error state.
  frame({{"t", "replay_done"}, {"client", "U1"}});
  EXPECT_EQ(link.state(), "error");
}

TEST_F(Frames, PairRefusalIsTheLastErrorEvenWithUsersAccepted) {
  // The refused key "x" is not configured, yet this refusal is still told: pair_full concerns the
  // executor as a whole, not one user. It therefore also sets last_error although k1 and k2 were
  // accepted.
  welcome({{"refused", Json::array({{{"key", "x"}, {"code", "pair_full"}}})}});
  EXPECT_TRUE(link.last_error().starts_with("Zentrovia refused this executor: its pair already has a primary"));
  ASSERT_EQ(engine.notices.size(), 1u);
  EXPECT_EQ(engine.notices[0].problem, "pair_refused");
}

TEST_F(Frames, ClockWarningAboveFiveSeconds) {
  // The limit is exclusive and works on the magnitude: 5.0 stays silent, while -7.3 and 7.34 warn.
  // The text has one decimal and an explicit sign, so 7.34 reads +7.3. The welcome carries no
  // server_time, so the offset set here is the one reported.
  for (double offset : {5.0, -7.3, 7.34}) {
    engine.notices.clear();
    t.clock.offset_s = offset;
    welcome();
    std::vector<std::string> want;
    if (offset == -7.3) want = {"Clock is -7.3 s off the signal source; using its time"};
    if (offset == 7.34) want = {"Clock is +7.3 s off the signal source; using its time"};
    EXPECT_EQ(engine.notice_texts("warn"), want) << offset;
  }
}

TEST_F(Frames, WelcomePassesMarketRolesRenamesAndStrategies) {
  // Strategy ids are turned into text and prefixed with their user, so the number 42 becomes
  // "U1:42". Entries without an id and entries that are not maps are skipped.
  welcome({{"market", {{"nfo", {{"open", "09:15"}}}}},
           {"renamed", Json::array({{{"old_id", "a"}, {"id", "b"}}})},
           {"accepted", Json::array({{{"key", "k1"},
                                      {"client", "U1"},
                                      {"strategies", Json::array({{{"id", 42}, {"name", "Iron fly"}},
                                                                  {{"name", "no id"}},
                                                                  "junk",
                                                                  {{"id", "gone"}}})}}})}});
  // Set only after the welcome, and the order matters: the first "gone" reaches the engine, while
  // the one in the next frame is dropped because the engine now lists it as deleted. "*" still
  // passes and takes no user prefix.
  engine.deleted = {{"U1:gone", "2026-01-01"}};
  frame({{"t", "strategies"}, {"client", "U1"}, {"strategies", Json::array({{{"id", "gone"}}, {{"id", "*"}}})}});
  // U9 was never accepted, so its strategies must not show up in the expected list.
  frame({{"t", "strategies"}, {"client", "U9"}, {"strategies", Json::array({{{"id", "x"}}})}});
  ASSERT_EQ(engine.markets.size(), 1u);
  EXPECT_EQ(engine.renames, std::vector<Json>{Json::array({{{"old_id", "a"}, {"id", "b"}}})});
  std::vector<Json> want{Json::array({"U1:42", "Iron fly", "zentrovia", "U1", "42"}),
                         Json::array({"U1:gone", "", "zentrovia", "U1", "gone"}),
                         Json::array({"*", "", "zentrovia", "U1", "*"})};
  EXPECT_EQ(engine.strategies, want);
}

TEST_F(Frames, AlertsReachTheEngineInReplayThenLive) {
  welcome();
  frame(alert("U1", "a1", 1));
  // Replay ends per user. a2 is live after this, but b1 below is still a replay because U2 has had
  // no replay_done of its own.
  frame({{"t", "replay_done"}, {"client", "U1"}});
  frame(alert("U1", "a2", 2));
  frame(alert("U2", "b1", 1));
  ASSERT_EQ(engine.calls.size(), 3u);
  EXPECT_TRUE(engine.calls[0].replay);
  EXPECT_FALSE(engine.calls[1].replay);
  EXPECT_TRUE(engine.calls[2].replay);
  EXPECT_FALSE(engine.calls[0].trusted);
  EXPECT_EQ(engine.calls[0].source, "zentrovia");
  // No socket: every acknowledgement is kept, with its user.
  ASSERT_EQ(link.pending_acks().size(), 3u);
  EXPECT_EQ(link.pending_acks()[2]["client"], "U2");
  auto rows = t.env.store.sql().q("SELECT acked FROM alerts ORDER BY rowid");
  EXPECT_EQ(rows.size(), 3u);
  // acked is set even though the acknowledgements are still waiting in memory: it records that one
  // was produced, not that it was sent.
  for (auto& r : rows) EXPECT_EQ(r["acked"], 1);
  auto logged = t.env.store.sql().q("SELECT channel, seq, alert_id, status, detail FROM traffic WHERE alert_id='a1'");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["status"], "accepted");
  EXPECT_EQ(logged[0]["detail"], R"({"reason": "ok", "replay": true, "strategy_name": null})");
}

// A refused alert leaves one error row and nothing else; the connection and
// the alerts after it carry on.
TEST_F(Frames, WrongUserAndMalformedAlertsAreJournalledOnly) {
  welcome();
  // Each case needs its own seq, since the journal row is looked up by it. The wrong_user cases
  // are an unaccepted user, a message with no client, and a message whose client differs from the
  // frame's, even though U2 is itself accepted.
  struct Case {
    Json frame;
    std::string reason;
  } cases[] = {
      {alert("U9", "x1", 1), "wrong_user"},
      {{{"t", "alert"}, {"client", "U1"}, {"seq", 2}, {"msg", {{"id", "x2"}}}}, "wrong_user"},
      {{{"t", "alert"}, {"client", "U1"}, {"seq", 3}, {"msg", {{"id", "x3"}, {"client", "U2"}}}}, "wrong_user"},
      {{{"t", "alert"}, {"client", "U1"}, {"seq", 4}, {"msg", "not a map"}}, "bad_frame"},
      {{{"t", "alert"}, {"client", "U1"}, {"seq", 5}, {"msg", Json::array({1})}}, "bad_frame"},
  };
  for (const Case& c : cases) {
    EXPECT_NO_THROW(frame(c.frame)) << c.frame;
    auto rows =
        t.env.store.sql().q("SELECT status, detail FROM traffic WHERE kind='alert' AND seq=?", {c.frame["seq"]});
    ASSERT_EQ(rows.size(), 1u) << c.frame;
    EXPECT_EQ(rows[0]["status"], "error");
    EXPECT_EQ(rows[0]["detail"], dumps(Json{{"reason", c.reason}}));
  }
  // A refused alert is not acknowledged either; the error row is its only trace.
  EXPECT_TRUE(engine.calls.empty());
  EXPECT_TRUE(link.pending_acks().empty());
  frame(alert("U1", "ok", 6));
  EXPECT_EQ(engine.calls.size(), 1u);
}

TEST_F(Frames, AckClientIsEmptiedPastItsLimit) {
  welcome();
  engine.sinks.clear();  // keep the entries: no acknowledgement takes them
  t.env.store.sql().x("PRAGMA synchronous=OFF");  // 5001 decisions; durability is not the point here
  // Every alert leaves one entry under its id. The 5000th (i == 4999) still fits; the 5001st goes
  // past the limit and the whole map is emptied, that newest entry included, so the count ends at
  // 0 and not at 5000.
  for (int i = 0; i <= 5000; ++i) {
    frame(alert("U1", "id" + std::to_string(i), i + 1));
    if (i == 4999) {
      EXPECT_EQ(link.ack_clients(), 5000u);
    }
  }
  EXPECT_EQ(link.ack_clients(), 0u);
}

TEST_F(Frames, EngineErrorsEndTheFrame) {
  welcome();
  engine.fail = true;
  // The link does not swallow what the engine throws; the exception leaves the frame handler.
  EXPECT_THROW(frame(alert("U1", "a1", 1)), std::runtime_error);
  // A frame that is not an object is rejected with a different exception type, so the two failures
  // can be told apart.
  EXPECT_THROW(frame(Json::array({1, 2})), std::invalid_argument);
}

TEST_F(Frames, EveryFrameButPingAndAlertGetsATrafficRow) {
  // A frame without a type is journalled under the kind "?".
  frame(Json::object());
  frame({{"t", "mystery"}, {"client", "U1"}, {"x", 1}});
  // An unknown notice code is journalled but raises no notice to the user.
  frame({{"t", "notice"}, {"code", "other"}});
  // The market value is text and not a map, so the engine is not given it, yet the row is still
  // written.
  frame({{"t", "market"}, {"market", "closed"}});
  auto rows = t.env.store.sql().q("SELECT kind, status, detail FROM traffic ORDER BY rowid");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["kind"], "?");
  EXPECT_EQ(rows[0]["detail"], "{}");
  // The detail holds only what is left after the type and the user are taken out of the frame.
  EXPECT_EQ(rows[1]["detail"], R"({"x": 1})");
  EXPECT_EQ(rows[2]["kind"], "notice");
  EXPECT_TRUE(engine.markets.empty());
  EXPECT_TRUE(engine.notices.empty());
  EXPECT_TRUE(link.last_frame_at().has_value());
}

TEST_F(Frames, ErrorFrames) {
  struct Case {
    Json frame;
    std::string last_error;
    std::string notice;  // error notice text, "" for none
    std::string problem;
  } cases[] = {
      {{{"t", "error"}, {"code", "auth_failed"}, {"text", "bad proof"}},
       "auth_failed: bad proof",
       "Signal source refused this executor: auth_failed: bad proof",
       ""},
      {{{"t", "error"}, {"code", "revoked"}}, "revoked: ", "Signal source refused this executor: revoked: ", ""},
      {{{"t", "error"}, {"code", "bad_pair"}, {"text", "x"}},
       "Zentrovia refused this executor's pair settings. Set the role again in Settings > Signal sources.",
       "Zentrovia refused this executor's pair settings. Set the role again in Settings > Signal sources.",
       "pair_refused"},
      {{{"t", "error"}, {"code", "busy"}, {"text", "later"}}, "busy: later", "", ""},
      {{{"t", "error"}, {"text", "no code"}}, "error: no code", "", ""},
  };
  for (const Case& c : cases) {
    engine.notices.clear();
    frame(c.frame);
    EXPECT_EQ(link.last_error(), c.last_error);
    if (c.notice.empty()) {
      EXPECT_TRUE(engine.notices.empty()) << c.frame;
    } else {
      ASSERT_EQ(engine.notices.size(), 1u) << c.frame;
      EXPECT_EQ(engine.notices[0].level, "error");
      EXPECT_EQ(engine.notices[0].text, c.notice);
      EXPECT_EQ(engine.notices[0].problem, c.problem);
    }
  }
  // All five are journalled, including the two that raised no notice.
  auto rows = t.traffic("error");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0]["status"], "error");
}

TEST_F(Frames, ReplacedErrorTellsOnce) {
  frame({{"t", "error"}, {"code", "replaced"}});
  EXPECT_TRUE(link.replaced());
  EXPECT_TRUE(link.last_error().starts_with("Another copy of this executor connected to Zentrovia"));
  frame({{"t", "error"}, {"code", "replaced"}});
  EXPECT_EQ(engine.notice_texts("error").size(), 1u);
}

TEST_F(Frames, UpdateRequiredIsToldOncePerWelcome) {
  std::vector<std::string> hooked;
  link.set_on_update_required([&](const std::string& v) { hooked.push_back(v); });
  Json demand{{"t", "error"}, {"code", "update_required"}, {"min_version", "1.9.0"}, {"text", "too old"}};
  frame(demand);
  std::string at = link.update_required()["at"];
  // The repeated demand must neither call the hook nor add a notice; both are checked to have
  // happened once.
  frame(demand);
  std::string want = std::string("Zentrovia no longer accepts executor ") + VERSION +
                     "; it needs 1.9.0 or newer. Update the executor to get signals again.";
  EXPECT_EQ(link.state(), "update_required");
  EXPECT_EQ(link.last_error(), want);
  EXPECT_EQ(link.update_required()["min_version"], "1.9.0");
  EXPECT_EQ(link.update_required()["text"], "too old");
  EXPECT_EQ(hooked, std::vector<std::string>{"1.9.0"});
  ASSERT_EQ(engine.notices.size(), 1u);
  EXPECT_EQ(engine.notices[0].problem, "update_required");
  // A welcome means the service takes this version again, so the demand is cleared and the next
  // one is told as new.
  welcome();
  EXPECT_TRUE(link.update_required().is_null());
  // Without a min_version the hook gets an empty string and the sentence leaves out its "it needs"
  // part.
  peer.update_required(Json{{"text", ""}});
  EXPECT_EQ(hooked, (std::vector<std::string>{"1.9.0", ""}));
  EXPECT_EQ(link.last_error(), std::string("Zentrovia no longer accepts executor ") + VERSION +
                                   ". Update the executor to get signals again.");
}

TEST_F(Frames, RecommendationsAreToldOncePerVersion) {
  std::vector<std::string> hooked;
  link.set_on_update_recommended([&](const std::string& v) { hooked.push_back(v); });
  auto notice = [&](const std::string& version, const std::string& text = "") {
    frame({{"t", "notice"}, {"code", "update_recommended"}, {"version", version}, {"text", text}});
  };
  // A version is compared only with the one told just before it. The second 2.0.0 is silent, but
  // 2.0.0 is told again after 2.1.0. An empty version is told each time, so six notices give five
  // warnings.
  notice("2.0.0");
  notice("2.0.0");
  // Text from the service replaces the built-in sentence completely.
  notice("2.1.0", "Please update.");
  notice("2.0.0");
  notice("");
  notice("");
  EXPECT_EQ(engine.notice_texts("warn"),
            (std::vector<std::string>{
                "Zentrovia recommends updating the executor to 2.0.0 or newer. It installs by itself outside market "
                "hours.",
                "Please update.",
                "Zentrovia recommends updating the executor to 2.0.0 or newer. It installs by itself outside market "
                "hours.",
                "Zentrovia recommends updating the executor. It installs by itself outside market hours.",
                "Zentrovia recommends updating the executor. It installs by itself outside market hours."}));
  EXPECT_EQ(hooked, (std::vector<std::string>{"2.0.0", "2.1.0", "2.0.0", "", ""}));
}

TEST_F(Frames, WelcomeRecommendsTheHighestNewerVersion) {
  // The higher of the two fields is the one recommended, here min_version: 99.3.0 is above
  // 99.2.40.
  welcome({{"min_version", "99.3.0"}, {"recommended_version", "99.2.40"}});
  // 0.0.1 is not newer than the running executor, so it adds no warning. It also does not clear
  // the earlier recommendation, which the status still shows.
  welcome({{"min_version", "0.0.1"}});
  EXPECT_EQ(engine.notice_texts("warn"),
            std::vector<std::string>{
                "Zentrovia recommends updating the executor to 99.3.0 or newer. It installs by itself outside market "
                "hours."});
  EXPECT_EQ(link.status()["update_recommended"], "99.3.0");
}

TEST_F(Frames, Revocations) {
  t.configure("svc.example", Json::array({{{"key", "k1"}, {"client", "U1"}},
                                          {{"key", "k3"}, {"client", "U1"}},
                                          {{"key", "k2"}, {"client", "U2"}}}));
  // Both keys of U1 are accepted, leaving k1 as the current key and k3 as the spare. The
  // revocations below depend on that.
  welcome({{"accepted", Json::array({{{"key", "k3"}, {"client", "U1"}, {"label", "Desk"}},
                                     {{"key", "k1"}, {"client", "U1"}, {"label", "Desk"}},
                                     {{"key", "k2"}, {"client", "U2"}}})}});
  frame({{"t", "key_state"}, {"client", "U1"}, {"key", "k3"}, {"status", "revoked"}, {"remaining", 1}});
  EXPECT_EQ(link.accepted()["U1"]["key"], "k1");  // not its current key
  // k3 is already revoked by now, so there is no connected key to switch to and the entry stays on
  // k1, even though the service says two keys remain.
  frame({{"t", "key_state"}, {"client", "U1"}, {"key", "k1"}, {"status", "revoked"}, {"remaining", 2}});
  EXPECT_EQ(link.accepted()["U1"]["key"], "k1");  // no other connected key left
  // k2 belongs to U2 while the frame names U1, so it is ignored and k2 stays connected. The
  // "active" status after it changes nothing and tells nothing.
  frame({{"t", "key_state"}, {"client", "U1"}, {"key", "k2"}, {"status", "revoked"}});  // another user's key
  frame({{"t", "key_state"}, {"client", "U1"}, {"key", "k1"}, {"status", "active"}});
  // remaining picks the wording: 1 gives "their other key carries on", 2 gives "their other keys
  // carry on".
  EXPECT_EQ(engine.notice_texts("info"),
            (std::vector<std::string>{"Zentrovia revoked one of the keys of Desk; their other key carries on.",
                                      "Zentrovia revoked one of the keys of Desk; their other keys carry on."}));
  EXPECT_EQ(link.key_state()["k3"]["text"], "revoked in Zentrovia");
  EXPECT_EQ(link.key_state()["k2"]["status"], "connected");

  // Unlike key_state, key_revoked removes the user itself, from the accepted users and from the
  // replaying ones.
  frame({{"t", "key_revoked"}, {"client", "U2"}, {"key", "k2"}});
  // Neither the user nor the key is known here, but the revocation is still recorded in the key
  // state and told.
  frame({{"t", "key_revoked"}, {"client", "U7"}, {"key", "k9"}});
  EXPECT_FALSE(link.accepted().contains("U2"));
  EXPECT_FALSE(link.replaying().contains("U2"));
  EXPECT_EQ(link.key_state()["k9"]["code"], "revoked");
  EXPECT_EQ(engine.notice_texts("warn"),
            (std::vector<std::string>{
                "Zentrovia revoked the key of a Zentrovia user; their signals stopped. The other users carry on.",
                "Zentrovia revoked the key of a Zentrovia user; their signals stopped. The other users carry on."}));
}

TEST_F(Frames, SwitchingKeyOfAUserKeepsItsLabel) {
  t.configure("svc.example", Json::array({{{"key", "k1"}, {"client", "U1"}}, {{"key", "k3"}, {"client", "U1"}}}));
  welcome({{"accepted", Json::array({{{"key", "k3"}, {"client", "U1"}, {"label", "Desk"}},
                                     {{"key", "k1"}, {"client", "U1"}, {"label", "Desk"}}})}});
  ASSERT_EQ(link.accepted()["U1"]["key"], "k1");
  // This time k3 is still connected, so it takes over at once and U1 stays accepted under the same
  // label.
  frame({{"t", "key_state"}, {"client", "U1"}, {"key", "k1"}, {"status", "revoked"}, {"remaining", 1}});
  EXPECT_EQ(link.accepted()["U1"], (Json{{"key", "k3"}, {"label", "Desk"}}));
}

TEST_F(Frames, PingIsAnsweredOnlyOnASocket) {
  // Without a socket the pong cannot go; the frame fails like a lost send.
  EXPECT_THROW(frame({{"t", "ping"}, {"ts", "junk"}}), std::exception);
  // An unreadable timestamp must leave the clock offset as it was.
  EXPECT_EQ(t.clock.offset_s, 0.0);
  EXPECT_TRUE(t.traffic("ping").empty());
}

TEST_F(Frames, SnapshotsGoToTheEngineWithoutJournal) {
  welcome();
  frame({{"t", "snapshot"}, {"client", "U1"}, {"msg", {{"id", "s1"}, {"client", "U1"}}}});
  // U9 is not an accepted user, so this snapshot is dropped and the engine sees one call in all.
  frame({{"t", "snapshot"}, {"client", "U9"}, {"msg", {{"id", "s2"}}}});
  ASSERT_EQ(engine.calls.size(), 1u);
  EXPECT_TRUE(engine.calls[0].seq.is_null());
  EXPECT_TRUE(t.env.store.sql().q("SELECT * FROM traffic WHERE alert_id='s1'").empty());
}

// ---- roles, strategies, labels

TEST_F(Frames, RoleChangesAreAnnouncedOnce) {
  t.env.add("A1", "paper", {}, {}, {{"label", "Kite main"}});
  // With an empty label the notices name the account by its id, "A2".
  t.env.add("A2", "paper", {}, {}, {{"label", ""}});
  // ZZ is not an account here, so it gets no notice. Only A1 has an entry under "main", which is
  // why only its notice names the other executor in brackets.
  Json standby{{"t", "roles"},
               {"accounts", {{"A1", "standby"}, {"A2", "standby"}, {"ZZ", "standby"}}},
               {"main", {{"A1", {{"tag", "Office PC"}}}}},
               {"at", "x"}};
  frame(standby);
  frame(standby);
  // Accounts of the wrong type count as an empty map. Both logins lose their standby entry, fall
  // back to main, and that change is announced.
  frame({{"t", "roles"}, {"accounts", "not a map"}});
  std::string tail = ". This executor keeps it on standby: no new entries; closing its own positions still works.";
  EXPECT_EQ(engine.notice_texts("info"),
            (std::vector<std::string>{
                "Kite main: Zentrovia now places this login's orders through another executor (Office PC)" + tail,
                "A2: Zentrovia now places this login's orders through another executor" + tail,
                "Kite main: this executor is now the main one for this broker login.",
                "A2: this executor is now the main one for this broker login."}));
  for (const Notice& n : engine.notices) EXPECT_EQ(n.problem, "standby");
}

TEST_F(Frames, WelcomeRolesTakeTheMapItselfWithoutAccountsEntry) {
  t.env.add("A1", "paper");
  // In a welcome the accounts sit directly under "roles", while a roles frame has them under
  // "accounts"; the link has to read both forms.
  welcome({{"roles", {{"A1", "standby"}}}, {"server_time", "2026-01-05T09:15:00+05:30"}});
  EXPECT_EQ(t.env.roles.role("A1"), "standby");
}

TEST_F(Frames, LabelsAreWrittenOnlyWhenChanged) {
  std::string before = dumps(t.env.store.kv().get("settings"));
  // None of these may cause a write: k1 already has this label, an empty label does not count, and
  // k9 is not configured. Comparing the stored settings as text shows that nothing was touched.
  peer.set_labels(Json{{"k1", "Desk"}, {"k2", ""}, {"k9", "not configured"}});
  EXPECT_EQ(dumps(t.env.store.kv().get("settings")), before);
  peer.set_labels(Json{{"k2", "Second"}});
  EXPECT_EQ(link.cfg()["keys"][1]["label"], "Second");
  EXPECT_EQ(link.cfg()["keys"][0]["label"], "Desk");
}

// ---- acknowledgements

TEST_F(Frames, AcknowledgementsWithoutSocket) {
  t.env.store.sql().x(
      "INSERT INTO alerts(id, seq, source, client, result) VALUES('a1', 5, 'zentrovia', 'U5', 'accepted')");
  // Both calls are dropped: the first has no seq, and the second is an ack_update before any
  // welcome offered that capability. Neither may mark the alert as acknowledged.
  t.run(link.send_ack(Json{{"t", "ack"}, {"seq", nullptr}, {"id", "a1"}}));
  t.run(link.send_ack(Json{{"t", "ack_update"}, {"seq", 5}, {"id", "a1"}}));
  EXPECT_EQ(t.env.store.sql().one("SELECT acked FROM alerts WHERE id='a1'")->at("acked"), 0);
  EXPECT_TRUE(link.pending_acks().empty());

  welcome({{"caps", {"ack_update"}}});
  // The client given by the caller is overwritten with the one stored with the alert, so U5 is
  // queued.
  t.run(link.send_ack(Json{{"t", "ack_update"}, {"seq", 5}, {"id", "a1"}, {"client", "engine's"}}));
  // An id with no stored alert is still queued, with an empty client.
  t.run(link.send_ack(Json{{"t", "ack"}, {"seq", 9}, {"id", "nowhere"}}));
  EXPECT_EQ(t.env.store.sql().one("SELECT acked FROM alerts WHERE id='a1'")->at("acked"), 1);
  ASSERT_EQ(link.pending_acks().size(), 2u);
  EXPECT_EQ(link.pending_acks()[0], (Json{{"t", "ack_update"}, {"seq", 5}, {"id", "a1"}, {"client", "U5"}}));
  EXPECT_EQ(link.pending_acks()[1]["client"], "");
  // Waiting acknowledgements are not journalled.
  EXPECT_TRUE(t.traffic("ack").empty());
  // Taking the queue also empties it, so the same acknowledgement cannot be handed out twice.
  EXPECT_EQ(link.take_pending_acks().size(), 2u);
  EXPECT_TRUE(link.pending_acks().empty());
}

TEST_F(Frames, TheFirstAckTakesTheUserFromTheFrameTheNextFromTheRow) {
  welcome({{"caps", {"ack_update"}}});
  frame(alert("U1", "a1", 1));
  // The stored user is changed on purpose so that the two sources differ. The first
  // acknowledgement, made while the frame was handled, used up the remembered user; the second has
  // to read the row.
  t.env.store.sql().x("UPDATE alerts SET client='U1-stored' WHERE id='a1'");
  t.run(link.send_ack(Json{{"t", "ack_update"}, {"seq", 1}, {"id", "a1"}}));
  ASSERT_EQ(link.pending_acks().size(), 2u);
  EXPECT_EQ(link.pending_acks()[0]["client"], "U1");
  EXPECT_EQ(link.pending_acks()[1]["client"], "U1-stored");
}

// ---- webhook and journal

TEST_F(Frames, WebhookAlertsAreDecidedAndJournalled) {
  // The body has no message, so the engine gets an empty object, the kind becomes "?" and the
  // journalled size is 2, the length of "{}".
  Json ack = t.run(link.webhook(Json{{"seq", 3}}, "203.0.113.9"));
  EXPECT_EQ(ack["result"], "accepted");
  ASSERT_EQ(engine.calls.size(), 1u);
  EXPECT_EQ(engine.calls[0].envelope, Json::object());
  EXPECT_EQ(engine.calls[0].seq, 3);
  auto rows = t.env.store.sql().q("SELECT * FROM traffic WHERE channel='webhook'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["kind"], "?");
  EXPECT_EQ(rows[0]["alert_id"], "");
  EXPECT_EQ(rows[0]["ip"], "203.0.113.9");
  EXPECT_EQ(rows[0]["size"], 2);
}

TEST_F(Frames, AlertJournalRows) {
  struct Case {
    Json msg;
    std::string strategy;
    // 0 means the size is not checked. Otherwise it is the length of the message as JSON text with
    // non-ASCII characters escaped: {"t": "…"} takes 9 characters around the value, so one escape
    // of 6 gives 15 and two give 21.
    std::int64_t size;
  } cases[] = {
      {{{"client", ""}, {"strategy", {{"id", "s1"}}}}, "s1", 0},
      {{{"client", "U1"}, {"strategy", {{"id", "*"}, {"name", "All"}}}}, "*", 0},
      {{{"client", "U1"}, {"strategy", {{"id", "s1"}}}, {"kind", "entry"}}, "U1:s1", 0},
      {{{"t", "\xC3\xA9"}}, "", 15},              // é: \u00e9
      {{{"t", "\xF0\x9F\x98\x80"}}, "", 21},      // outside the basic plane: two escapes
  };
  for (const Case& c : cases) {
    // Leaves only this case's row for the query below. The row of the last case survives the loop
    // and is read again after it.
    t.env.store.sql().x("DELETE FROM traffic");
    peer.log_alert("rest", c.msg, 7, Json{{"result", "refused"}, {"reason", "late"}}, true);
    auto row = t.env.store.sql().one("SELECT * FROM traffic");
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["strategy"], c.strategy) << c.msg;
    if (c.size) {
      EXPECT_EQ((*row)["size"], c.size) << c.msg;
    }
    EXPECT_EQ((*row)["channel"], "rest");
    EXPECT_EQ((*row)["ip"], "");
    EXPECT_EQ((*row)["status"], "refused");
  }
  auto row = t.env.store.sql().one("SELECT detail FROM traffic");
  EXPECT_EQ((*row)["detail"], R"({"reason": "late", "replay": true, "strategy_name": null})");
}

// ---- status

TEST_F(Frames, Status) {
  Json s = link.status();
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["state"], "off");
  // The list has one entry per configured key, not per user: U1 appears twice.
  EXPECT_EQ(s["users"].size(), 3u);
  EXPECT_EQ(s["users"][0]["status"], "waiting");
  EXPECT_EQ(s["users"][0]["operator"], true);
  EXPECT_EQ(s["users"][0]["share"], "own");
  EXPECT_EQ(s["secret_set"], false);

  t.set_secret("k1", "s1");
  t.set_secret("k2", "s2");
  t.set_secret("k3", "s3");
  t.clock.offset_s = 0.12349;
  // Alert b has the higher seq but no result yet, so last_seq must stay at 12, the highest decided
  // one.
  t.env.store.sql().x(
      "INSERT INTO alerts(id, seq, source, client, result) VALUES('a', 12, 'zentrovia', 'U2', 'ok'),"
      "('b', 40, 'zentrovia', 'U2', NULL)");
  welcome({{"refused", Json::array({{{"key", "k3"}, {"code", "bad_key"}, {"text", ""}}})}});
  s = link.status();
  std::vector<std::string> keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  // The order of the fields is compared too, so adding or moving a status field means changing
  // this list.
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "state", "error", "update_required", "update_recommended",
                                            "delivery", "last_frame_at", "users", "last_seq", "clock_offset_s", "keys",
                                            "secret_set"}));
  EXPECT_EQ(s["users"][0]["status"], "connected");
  EXPECT_EQ(s["users"][2]["status"], "refused");
  EXPECT_EQ(s["users"][2]["reason"], "bad_key");
  EXPECT_EQ(s["users"][1]["last_seq"], 12);
  EXPECT_EQ(s["last_seq"], 12);
  EXPECT_DOUBLE_EQ(s["clock_offset_s"].get<double>(), 0.123);
  EXPECT_EQ(s["secret_set"], true);
  EXPECT_EQ(s["delivery"], "websocket");

  // The secrets and alerts are still stored, but with no keys configured the status reports no
  // secret and a last_seq of 0.
  t.configure("svc.example", Json::array(), {{"enabled", false}});
  s = link.status();
  EXPECT_EQ(s["users"], Json::array());
  EXPECT_EQ(s["last_seq"], 0);
  EXPECT_EQ(s["secret_set"], false);
  EXPECT_EQ(s["enabled"], false);
}

TEST_F(Frames, StatusOfAKeySeenByNoOneWhileOff) {
  t.configure("svc.example", Json::array({{{"key", "k1"}, {"client", "U1"}}}), {{"enabled", false}});
  Json user = link.status()["users"][0];
  // While the source is switched off, a key without any state shows "off"; with it switched on,
  // the same key would show "waiting".
  EXPECT_EQ(user["status"], "off");
  EXPECT_EQ(user["reason"], "");
}

}  // namespace
}  // namespace executor
