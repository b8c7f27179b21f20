// The standby's side of the pair on a real store: received states, account
// matching and renames, loading a state and the takeover, with states
// sealed here under the pair's code.
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>

#include "executor/core/json_reader.h"
#include "executor/core/util.h"
#include "executor/pair/pair.h"
#include "executor/store/store.h"
#include "executor/sync/sync.h"
#include "executor/store/sql/sql.h"
#include "tests/support/engine_env.h"
#include "tests/support/fake_broker.h"
#include "tests/support/scoped_env.h"
#include "tests/support/support.h"

namespace executor::test_pair_takeover {

using test::EngineEnv;

// Builds one entry of a state's account list. The multiplier is fixed at 1, so entries differ just
// in the fields that matching reads (broker, client code, label) and in the reference to be
// adopted or translated.
Json acct(const std::string& ref, const std::string& broker, const std::string& code, const std::string& label) {
  return Json{{"ref", ref}, {"broker", broker}, {"client_code", code}, {"label", label}, {"multiplier", 1}};
}

// Shared fixture: a pair set up as "backup" over a real store, plus helpers that play the other
// executor. Members are built in declaration order, so env has to stand before pair, whose
// constructor takes references into it. The pair's clock reads mono, which stays at 5000 unless a
// test moves it.
struct StandbyTest : ::testing::Test {
  // setup belongs in the constructor body because code is declared after pair and exists only once
  // all the members are built.
  explicit StandbyTest(const std::string& ca_file = {}) : env(ca_file) { pair.setup("backup", code.code); }
  EngineEnv env;
  double mono = 5000.0;
  Pair pair{env.settings, env.store, env.acc_env.vault, env.engine, env.acc_env.pair_accounts, [this] { return mono; }};
  PairCode code = make_code();

  // Writes the account row straight into the table, always enabled and with no session. The mode
  // follows the broker: "paper" gives paper, anything else gives live. The draft flag is the last
  // argument and defaults to 0.
  void local(const std::string& ref, const std::string& broker, const std::string& client_code,
             const std::string& label, int draft = 0) {
    env.store.sql().x(
        "INSERT INTO accounts(account_ref, broker, client_code, label, enabled, draft, mode) "
        "VALUES(?, ?, ?, ?, 1, ?, ?)",
        {ref, broker, client_code, label, draft, broker == "paper" ? "paper" : "live"});
  }
  // Builds a complete state as the primary would send it, dated now and for the pair's own current
  // day. A test that needs other top-level keys passes them in extra.
  Json state(const Json& accounts, const Json& rows, const Json& extra = Json::object()) {
    Json st = Json{{"v", 1},         {"from", "other-install"}, {"role", "primary"}, {"at", iso()},
                   {"day", pair._today()}, {"accounts", accounts},      {"rows", rows},       {"kv", Json::object()}};
    // Runs last so that extra wins, and it replaces a key whole instead of merging: passing {"kv":
    // {"target:s1": 2}} drops the empty default map.
    for (const auto& [k, v] : extra.items()) st[k] = v;
    return st;
  }
  // Seals with the same id and secret that the fixture's pair was set up with, so on_state can
  // open the blob. seq sits outside the sealed part, which lets a test send one state under
  // several numbers.
  Json frame(const Json& st, int seq) {
    return Json{{"t", "pair_state"}, {"seq", seq}, {"blob", seal_state(st, code.id_hex, code.secret)}};
  }
  // Every row of every table but the ones a check itself writes to.
  std::string dump() {
    // Turns the database into one text, so a test can prove that a refused operation wrote nothing
    // by comparing the text from before with the text from after.
    std::string out;
    // SQLite's internal tables are skipped, so their counters play no part in the comparison.
    // Ordering by name keeps the text equal between two calls on equal data.
    for (const Row& t :
         env.store.sql().q("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
                           "ORDER BY name")) {
      const std::string name = t["name"];
      // Sorted by their text: some tables have no rowid to order by.
      std::vector<std::string> rows;
      // A table name can't be bound as a parameter, so it is quoted into the statement. The names
      // come from sqlite_master, not from a received state.
      for (const Row& r : env.store.sql().q("SELECT * FROM \"" + name + "\"")) rows.push_back(dumps(Json(r)));
      std::sort(rows.begin(), rows.end());
      out += name + ":";
      for (const std::string& r : rows) out += " " + r;
      out += "\n";
    }
    return out;
  }
  // Returns the texts in their stored order, which the tests rely on when they read front() or
  // at(1). The stored value is wrapped in a one-key map because reader::list_at looks a list up by
  // its key.
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const Json& n : reader::list_at(Json{{"n", env.store.kv().get("notices")}}, "n")) out.push_back(n["text"]);
    return out;
  }
  // count(*) yields one row even when nothing matches, so the result can be dereferenced without a
  // check.
  int64_t audits(const std::string& what) {
    return env.store.sql().one("SELECT count(*) AS n FROM audit WHERE what=?", {what})->at("n").get<int64_t>();
  }
  // Catches PairError alone; any other exception escapes and fails the test, which is why a
  // DbError is expected with EXPECT_THROW instead. A call that doesn't throw returns "(no error)",
  // so the failure shows up as a plain text mismatch.
  std::string pair_error(const std::function<void()>& f) {
    try {
      f();
    } catch (const PairError& e) {
      return e.what();
    }
    return "(no error)";
  }
};

// ---- matching

TEST_F(StandbyTest, MatchingByBrokerAndClientCodeOrPaperLabel) {
  // One local account for each rule: a paper account known by its label, a code stored in lower
  // case, a draft, and an account without a code.
  local("acc_p1aaaa", "paper", "", "Paper 1");
  local("acc_z1aaaa", "zerodha", "ab123", "Mine");
  local("acc_d1aaaa", "dhan", "D9", "Draft", 1);
  local("acc_u1aaaa", "upstox", "", "No code");
  const Json theirs = Json::array({
      acct("acc_p1bbbb", "paper", "", "Paper 1"),     // same label, other reference
      acct("acc_p2bbbb", "paper", "", "paper 1"),     // label case counts
      acct("acc_z1bbbb", "zerodha", "AB123", "Z"),    // code case does not
      acct("acc_z2bbbb", "zerodha", "ab123 ", "Z2"),  // nor trimmed
      acct("acc_z3bbbb", "zerodha", "Ab123", "Z3"),   // two entries, one local account
      acct("acc_d1bbbb", "dhan", "d9", "D"),          // a local draft matches
      acct("acc_u1bbbb", "upstox", "", "U"),          // an empty code never matches
      acct("acc_z1aaaa", "angelone", "AB123", "A"),   // equal references alone are no match
  });
  const Pair::AccountMap m = pair.account_map(state(theirs, Json::object()));
  // Each pair is their reference first, then ours, in the order of their list. The map may send
  // two of their references to one of ours, as acc_z1bbbb and acc_z3bbbb show, so it can't be
  // assumed to be reversible.
  EXPECT_EQ(m.refs, (std::vector<std::pair<std::string, std::string>>{{"acc_p1bbbb", "acc_p1aaaa"},
                                                                      {"acc_z1bbbb", "acc_z1aaaa"},
                                                                      {"acc_z3bbbb", "acc_z1aaaa"},
                                                                      {"acc_d1bbbb", "acc_d1aaaa"}}));
  std::vector<std::string> unmatched;
  for (const Json& e : m.unmatched) unmatched.push_back(e["ref"]);
  // acc_z1aaaa ends up here although an account with that very reference exists locally: theirs is
  // at another broker, and broker plus code decide.
  EXPECT_EQ(unmatched, (std::vector<std::string>{"acc_p2bbbb", "acc_z2bbbb", "acc_u1bbbb", "acc_z1aaaa"}));
  // A state without an account list counts as an empty one, whereas a list of the wrong type is an
  // error. A caller therefore can't mistake unreadable accounts for none.
  EXPECT_TRUE(pair.account_map(Json{{"v", 1}}).refs.empty());
  EXPECT_EQ(pair_error([&] { pair.account_map(Json{{"accounts", "acc_p1bbbb"}}); }),
            "the other executor's state lists its accounts in a form this executor can't read");
}

// ---- renames

TEST_F(StandbyTest, RenameReachesEveryTextWhereTheReferenceStandsWhole) {
  // One reference is the beginning of the other, so a plain text replacement would turn acc_ab12cd
  // into acc_zz99cd.
  local("acc_ab12", "zerodha", "C1", "One");
  local("acc_ab12cd", "zerodha", "C2", "Two");
  // The message holds the three cases side by side: a longer reference, the whole one ended by a
  // comma, and one followed by "-x". A hyphen counts as part of the reference, so just the middle
  // one is renamed.
  env.add_order("o1", "s1", "acc_ab12", "k", "buy", 1, Json{{"message", "acc_ab12cd and acc_ab12, acc_ab12-x"}});
  env.add_order("o2", "s1", "acc_ab12cd", "k", "buy", 1);
  env.add_strategy("s1", Json{{"settings", Json{{"accounts", {{{"account_ref", "acc_ab12"}}, {{"account_ref", "acc_ab12cd"}}}}}}});
  // Here the reference is part of a primary key, not of a value, so the rename has to move the row
  // to a new key.
  env.store.kv().put("seen:acc_ab12", 1);
  env.store.kv().put("seen:acc_ab12cd", 2);
  env.store.traffic("websocket", "out", "zentrovia", {.detail = Json{{"acc", "acc_ab12"}}});
  env.store.sql().x("INSERT INTO book(strategy, account_ref, inst_key, qty) VALUES('s1', 'acc_ab12', 'k', 75)");

  pair.rename_ref("acc_ab12", "acc_zz99");
  EXPECT_EQ(env.store.sql().one("SELECT message FROM orders WHERE order_ref='o1'")->at("message"),
            "acc_ab12cd and acc_zz99, acc_ab12-x");
  EXPECT_EQ(env.store.sql().one("SELECT account_ref FROM orders WHERE order_ref='o1'")->at("account_ref"), "acc_zz99");
  EXPECT_EQ(env.store.sql().one("SELECT account_ref FROM orders WHERE order_ref='o2'")->at("account_ref"),
            "acc_ab12cd");
  // The reference is also replaced inside JSON stored as text, and the result must still parse.
  EXPECT_EQ(
      loads(env.store.sql().one("SELECT settings FROM strategies")->at("settings").get<std::string>())["accounts"],
      (Json::array({{{"account_ref", "acc_zz99"}}, {{"account_ref", "acc_ab12cd"}}})));
  EXPECT_EQ(env.store.kv().get("seen:acc_zz99"), 1);
  EXPECT_EQ(env.store.kv().get("seen:acc_ab12cd"), 2);
  // The old key must be gone, not copied; otherwise both references would carry the mark.
  EXPECT_TRUE(env.store.kv().get("seen:acc_ab12").is_null());
  EXPECT_TRUE(env.store.sql().one("SELECT 1 FROM accounts WHERE account_ref='acc_zz99' AND label='One'"));
  EXPECT_TRUE(env.store.sql().one("SELECT 1 FROM book WHERE account_ref='acc_zz99' AND qty=75"));
  EXPECT_NE(env.store.sql().one("SELECT detail FROM traffic")->at("detail").get<std::string>().find("acc_zz99"),
            std::string::npos);
  // The audit row still names the old reference as "from", so the rename must not rewrite its own
  // record.
  EXPECT_EQ(loads(env.store.sql()
                      .one("SELECT detail FROM audit WHERE what='account_ref_adopted'")
                      ->at("detail")
                      .get<std::string>()),
            (Json{{"from", "acc_ab12"}, {"to", "acc_zz99"}}));
}

TEST_F(StandbyTest, RefusedRenamesChangeNothing) {
  local("acc_ab12", "zerodha", "C1", "One");
  local("acc_cd34", "zerodha", "C2", "Two");
  env.store.kv().put("k:acc_ab12", 1);
  // No account is called acc_ef56, so renaming to it passes the account check. The clash comes
  // later, when k:acc_ab12 would become k:acc_ef56, a key that is already there.
  env.store.kv().put("k:acc_ef56", 2);
  const std::string before = dump();
  struct Case {
    std::string from, to, error;
  } cases[] = {
      {"a", "b", "won't rename account reference 'a' to 'b'"},
      {"ACC_ab12", "acc_new1", "won't rename account reference 'ACC_ab12' to 'acc_new1'"},
      {"acc_ab1", "acc_new1", "won't rename account reference 'acc_ab1' to 'acc_new1'"},
      {"acc_ab12", "acc", "won't rename account reference 'acc_ab12' to 'acc'"},
      {"acc_ab12", std::string(41, 'x'), "won't rename account reference 'acc_ab12' to '" + std::string(41, 'x') + "'"},
      {"acc_ab12", "acc new", "won't rename account reference 'acc_ab12' to 'acc new'"},
      {"acc_ab12", "acc.new", "won't rename account reference 'acc_ab12' to 'acc.new'"},
      {"acc_ab12", "acc_cd34",
       "won't rename account reference 'acc_ab12' to 'acc_cd34': another account here already has it"},
  };
  for (const auto& c : cases) EXPECT_EQ(pair_error([&] { pair.rename_ref(c.from, c.to); }), c.error) << c.to;
  // A key that another row of any table holds already fails the whole rename.
  EXPECT_THROW(pair.rename_ref("acc_ab12", "acc_ef56"), DbError);
  // Compared after the DbError as well, so rows rewritten before the clash must have been rolled
  // back together with the rest.
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(audits("account_ref_adopted"), 0);
}

TEST_F(StandbyTest, AdoptingRenamesOnlyOntoFreeReferences) {
  local("acc_mine01", "zerodha", "C1", "One");
  local("acc_mine02", "zerodha", "C2", "Two");
  local("acc_theirs", "dhan", "X", "Other");  // holds the reference they use for C2
  const Json st = state(Json::array({acct("acc_same01", "zerodha", "C1", ""), acct("acc_theirs", "zerodha", "C2", "")}),
                        Json::object());
  // The return value counts renames done, not matches. Both accounts match, but acc_mine02 can't
  // become acc_theirs because another account holds it. That one is skipped without an error, so
  // it doesn't block the rename to acc_same01.
  EXPECT_EQ(pair.adopt_refs(st), 1);
  EXPECT_TRUE(env.store.sql().one("SELECT 1 FROM accounts WHERE account_ref='acc_same01' AND client_code='C1'"));
  EXPECT_TRUE(env.store.sql().one("SELECT 1 FROM accounts WHERE account_ref='acc_mine02' AND client_code='C2'"));
  EXPECT_TRUE(env.store.sql().one("SELECT 1 FROM accounts WHERE account_ref='acc_theirs' AND broker='dhan'"));
  // Adopting is repeatable: the first account already has the shared reference and the second is
  // still blocked, so nothing is renamed or audited again.
  EXPECT_EQ(pair.adopt_refs(st), 0);
  EXPECT_EQ(audits("account_ref_adopted"), 1);
}

// ---- received frames

TEST_F(StandbyTest, ReceivedStateAdoptsSummarisesAndAsksForARestart) {
  local("acc_mine01", "zerodha", "C1", "One");
  local("acc_mine02", "zerodha", "C2", "Two");
  // The rows decide which unmatched accounts matter. acc_gone02 is named only in a strategy's
  // settings and acc_gone01 has a position of 5, while quantities of 0 and null don't count as
  // open. Null settings must be tolerated.
  const Json rows = Json{
      {"strategies", {{{"id", "s1"}, {"settings", "{\"accounts\": [{\"account_ref\": \"acc_gone02\"}]}"}},
                      {{"id", "s2"}, {"settings", nullptr}}}},
      {"book", {{{"account_ref", "acc_gone01"}, {"qty", 5}}, {{"account_ref", "acc_x"}, {"qty", 0}},
                {{"account_ref", "acc_y"}, {"qty", nullptr}}}},
      {"orders", {{{"status", "new"}}, {{"status", "open"}}, {{"status", "complete"}}}},
  };
  // The first two entries match local accounts under other references and get adopted. The last
  // three have no local account, and acc_gone03 isn't used by any row, so it must not be reported
  // as a problem.
  const Json st = state(Json::array({acct("acc_ab0001", "zerodha", "c1", "One"), acct("acc_ab0002", "zerodha", "C2", ""),
                                     acct("acc_gone01", "dhan", "D1", ""), acct("acc_gone02", "upstox", "U1", "Up"),
                                     acct("acc_gone03", "dhan", "D3", "Idle")}),
                        rows);
  bool asked = false;
  // Stands in for the real restart and just records the request, so the test can go on with the
  // same pair object.
  pair.restart = [&] { return asked = true; };
  pair.on_state(frame(st, 7));
  EXPECT_TRUE(asked);
  EXPECT_EQ(notices().front(),
            "2 accounts now use the same reference as on the other executor of the pair, restarting to load them.");
  const Json in = env.store.kv().get("pair_in");
  EXPECT_EQ(in["seq"], 7);
  EXPECT_FALSE(in.contains("error"));
  // A problem names the account by its label, or by its broker when the label is empty: "Up
  // (upstox U1)" against "dhan (dhan D1)". Of the three orders one counts as working, and of the
  // three book rows one counts as open.
  EXPECT_EQ(in["summary"], (Json{{"at", st["at"]},
                                 {"from_role", "primary"},
                                 {"strategies", 2},
                                 {"open_positions", 1},
                                 {"working_orders", 1},
                                 {"problems",
                                  {"dhan (dhan D1) is used there but isn't on this executor: add the same account here",
                                   "Up (upstox U1) is used there but isn't on this executor: add the same account here"}}}));
  // The same state again: nothing left to rename, no notice.
  pair.on_state(frame(st, 8));
  EXPECT_EQ(notices().size(), 1u);
  // On the active executor a state is kept but neither adopted nor summarised.
  pair.active = true;
  pair.on_state(frame(st, 9));
  // The kept record is replaced, not merged, so the summary of the previous frame doesn't linger
  // beside a newer state.
  EXPECT_FALSE(env.store.kv().get("pair_in").contains("summary"));
  EXPECT_EQ(env.store.kv().get("pair_in")["seq"], 9);
}

// A frame that can't be used may add an error to the kept record but must leave the state in it
// intact, because that is what a takeover would load.
TEST_F(StandbyTest, BadOrOlderFramesKeepTheLastGoodState) {
  local("acc_mine01", "zerodha", "C1", "One");
  const Json st = state(Json::array(), Json::object());
  pair.on_state(frame(st, 5));
  const Json good = env.store.kv().get("pair_in");
  ASSERT_TRUE(good.contains("summary"));

  const PairCode other = make_code();
  // Three ways to fail, each at a later step: no blob, a blob sealed under another pair's code,
  // and a blob that opens but holds book as a map instead of a list. All use 6, one above the good
  // frame, so they aren't dropped as old.
  const Json bad_frames[] = {
      Json{{"t", "pair_state"}, {"seq", 6}},
      Json{{"t", "pair_state"}, {"seq", 6}, {"blob", seal_state(st, other.id_hex, other.secret)}},
      frame(state(Json::array(), Json{{"book", Json::object()}}), 6),
  };
  for (const Json& f : bad_frames) {
    pair.on_state(f);
    Json in = env.store.kv().get("pair_in");
    EXPECT_FALSE(reader::text_at(in, "error").empty()) << f;
    // The failed number is stored apart as error_seq while seq stays 5, so the record still says
    // which frame its blob came from.
    EXPECT_EQ(in["error_seq"], 6);
    for (const char* k : {"seq", "blob", "at", "summary"}) EXPECT_EQ(in[k], good[k]) << k;
  }
  // An older frame of the same sender, built earlier, is dropped...
  Json earlier = st;
  // Both signs of age are present: number 4 is below 5 and the state was built 60 seconds before
  // the kept one.
  earlier["at"] = iso(now_ist() - std::chrono::seconds(60));
  pair.on_state(frame(earlier, 4));
  EXPECT_EQ(env.store.kv().get("pair_in")["seq"], 5);
  // ...a sender whose counter went back but builds later, or another
  // sender, replaces it.
  Json later = st;
  // A sender that restarted may count from 1 again, so the build time settles it: 1 is below 5,
  // but the state is 60 seconds newer and is taken. Taking it also clears the recorded error.
  later["at"] = iso(now_ist() + std::chrono::seconds(60));
  pair.on_state(frame(later, 1));
  EXPECT_EQ(env.store.kv().get("pair_in")["seq"], 1);
  EXPECT_FALSE(env.store.kv().get("pair_in").contains("error"));
  // Numbers and build times are compared within one sender only. This state is older and numbered
  // 0, yet it replaces the kept one because its "from" differs.
  earlier["from"] = "the-other-one";
  pair.on_state(frame(earlier, 0));
  EXPECT_EQ(env.store.kv().get("pair_in")["seq"], 0);

  // The first frame being bad leaves no state to age from.
  pair.setup("backup", code.code);
  pair.on_state(bad_frames[0]);
  EXPECT_TRUE(pair.readiness()["state_age_s"].is_null());
}

// Unlike a frame that can't be opened, this state is readable and only its reference is
// unacceptable. It is stored with the error beside it, so it remains available, and the local
// account keeps its name.
TEST_F(StandbyTest, RefusedAdoptionIsKeptWithTheStateAndNotThrown) {
  local("acc_mine01", "zerodha", "C1", "One");
  const Json st = state(Json::array({acct("bad ref", "zerodha", "C1", "")}), Json::object());
  EXPECT_NO_THROW(pair.on_state(frame(st, 3)));
  const Json in = env.store.kv().get("pair_in");
  EXPECT_EQ(in["error"], "won't rename account reference 'acc_mine01' to 'bad ref'");
  EXPECT_FALSE(reader::text_at(in, "blob").empty());
  EXPECT_TRUE(env.store.sql().one("SELECT 1 FROM accounts WHERE account_ref='acc_mine01'"));
}

// ---- loading a state

TEST_F(StandbyTest, LoadingTranslatesReferencesAndKeepsWhatTheStateLacks) {
  // Their A is our B and their B is our A; acc_ab12 is a prefix of acc_ab12cd.
  local("acc_aaaa", "zerodha", "B", "B here");
  local("acc_bbbb", "zerodha", "A", "A here");
  local("acc_ab12cd", "dhan", "L", "Long");
  local("acc_p1p1", "paper", "", "Paper 1");
  env.add_strategy("local_only");
  // o_local is unknown to the state and must survive, while o_both is in it and must be
  // overwritten.
  env.add_order("o_local", "s1", "acc_aaaa", "k", "buy", 1, Json{{"status", "complete"}});
  env.add_order("o_both", "s1", "acc_aaaa", "k", "buy", 1, Json{{"status", "complete"}, {"message", "local"}});
  const std::string day = pair._today();
  // Two local fills, one of today and one of an older day. Loading replaces today's with the
  // received ones and keeps the older day.
  env.store.sql().x(
      "INSERT INTO fills(id, day, account_ref, qty) VALUES(500, ?, 'acc_aaaa', 1), (501, '2020-01-01', 'acc_aaaa', 1)",
      {day});
  env.store.kv().put("target:local", 1);

  // Their acc_ab12 is our acc_ab12cd, while their own acc_ab12cd is an account we don't have. The
  // same text therefore means two accounts, and a translated reference must not be taken for an
  // unmatched one.
  const Json accounts = Json::array({acct("acc_aaaa", "zerodha", "A", "A"), acct("acc_bbbb", "zerodha", "B", "B"),
                                     acct("acc_ab12", "dhan", "L", "Long"), acct("acc_ab12cd", "upstox", "U", ""),
                                     acct("acc_pp00", "paper", "", "Paper 1"), acct("acc_none", "dhan", "N", "Nowhere")});
  const Json rows = Json{
      {"strategies",
       {{{"id", "s1"},
         {"settings", "{\"accounts\": [{\"account_ref\": \"acc_aaaa\"}, {\"account_ref\": \"acc_bbbb\"}, "
                      "{\"account_ref\": \"acc_ab12\"}], \"qty\": 75}"}}}},
      {"strategy_seq", {{{"strategy", "s1"}, {"last_seq", 4}}}},
      {"book",
       {{{"strategy", "s1"}, {"account_ref", "acc_aaaa"}, {"inst_key", "k"}, {"qty", 75}},
        {{"strategy", "s1"}, {"account_ref", "acc_none"}, {"inst_key", "k"}, {"qty", 75}}}},
      {"orders",
       {{{"order_ref", "o_both"}, {"account_ref", "acc_bbbb"}, {"status", "open"}},
        {{"order_ref", "o_new"}, {"account_ref", "acc_pp00"}, {"status", "new"}, {"tag", "t1"}},
        {{"order_ref", "o_sent"}, {"account_ref", "acc_ab12"}, {"status", "sent"}, {"message", "acc_ab12cd/acc_ab12"}}}},
      {"fills", {{{"id", 500}, {"day", day}, {"account_ref", "acc_bbbb"}, {"qty", 2}}}},
      {"alerts", {{{"id", "al1"}, {"msg", "{\"account\": \"acc_aaaa\"}"}}}},
  };
  const Json result = pair.load_state(state(accounts, rows, Json{{"kv", {{"target:s1", {{"qty", 75}}}}}}));

  // Counts are of rows written, and tables absent from the state appear with 0. book is 1 although
  // two rows came, since the row on acc_none has no account here and is left out.
  EXPECT_EQ(result["counts"], (Json{{"strategies", 1}, {"strategy_seq", 1}, {"book", 1}, {"opened_trades", 0},
                                   {"pending_confirm", 0}, {"orders", 3}, {"fills", 1}, {"alerts", 1}}));
  // Unmatched accounts are listed by label, or by reference when the label is empty.
  EXPECT_EQ(result["missing"], (Json::array({"acc_ab12cd", "Nowhere"})));
  EXPECT_EQ(loads(env.store.sql().one("SELECT settings FROM strategies")->at("settings").get<std::string>()),
            (Json{{"accounts",
                   {{{"account_ref", "acc_bbbb"}}, {{"account_ref", "acc_aaaa"}}, {{"account_ref", "acc_ab12cd"}}}},
                  {"qty", 75}}));
  // Strategies are replaced as a whole, so one that the state lacks disappears. Orders and targets
  // are merged instead, so o_local and target:local stay.
  EXPECT_FALSE(env.store.sql().one("SELECT 1 FROM strategies WHERE id='local_only'"));
  EXPECT_EQ(env.store.sql().q("SELECT account_ref FROM book"), (std::vector<Row>{{{"account_ref", "acc_bbbb"}}}));
  auto order = [&](const std::string& ref) {
    return *env.store.sql().one("SELECT * FROM orders WHERE order_ref=?", {ref});
  };
  EXPECT_EQ(order("o_both")["account_ref"], "acc_aaaa");
  EXPECT_TRUE(order("o_both")["message"].is_null());  // the received row replaces the whole local one
  EXPECT_EQ(order("o_local")["status"], "complete");
  // Orders the other executor had in flight are left for the book reads.
  EXPECT_EQ(order("o_new")["status"], "unknown");
  EXPECT_EQ(order("o_new")["account_ref"], "acc_p1p1");
  EXPECT_EQ(order("o_sent")["status"], "unknown");
  EXPECT_EQ(order("o_sent")["message"], "acc_ab12cd/acc_ab12cd");  // their unmatched acc_ab12cd is not ours to touch
  const auto fills = env.store.sql().q("SELECT id, day, account_ref, qty FROM fills ORDER BY day");
  ASSERT_EQ(fills.size(), 2u);
  // Sorting by day puts the old local fill first. The received fill comes second under a fresh id,
  // not the 500 it had at the sender, so ids of the two executors can't clash.
  EXPECT_EQ(fills[0]["id"], 501);
  EXPECT_NE(fills[1]["id"], 500);
  EXPECT_EQ(fills[1]["account_ref"], "acc_aaaa");
  EXPECT_EQ(fills[1]["qty"], 2);
  EXPECT_EQ(loads(env.store.sql().one("SELECT msg FROM alerts WHERE id='al1'")->at("msg").get<std::string>()),
            (Json{{"account", "acc_bbbb"}}));
  EXPECT_EQ(env.store.kv().get("target:s1"), (Json{{"qty", 75}}));
  EXPECT_EQ(env.store.kv().get("target:local"), 1);
}

// The other executor sends its targets alone: any other key its state
// names (a user and password, the pair secret, the kill switch, a mark
// of the engine's) is left out, and this executor's own stay as they were.
TEST_F(StandbyTest, LoadingTakesOnlyTargetsFromTheOtherExecutorsMap) {
  const Json users = Json{{"admin", {{"role", "admin"}, {"hash", "local"}}}};
  env.store.kv().put("ui_users", users);
  env.store.kv().put("kill_all", false);
  const Json secret = env.store.kv().get("pair_secret");
  // Without this check, comparing the secret after the load would also hold if setup had stored
  // none.
  ASSERT_FALSE(secret.is_null());
  // The last two keys are near misses: "targets:" has one letter too many and "Target:" another
  // case. They pin the accepted prefix to exactly "target:".
  const Json kv = Json{{"target:s1", {{"qty", 75}}},
                       {"ui_users", {{"intruder", {{"role", "admin"}, {"hash", "theirs"}}}}},
                       {"ui_pw", {{"hash", "theirs"}}},
                       {"pair_secret", "theirs"},
                       {"kill_all", true},
                       {"user_cancel:o1", true},
                       {"targets:s2", 1},
                       {"Target:s3", 1}};
  pair.load_state(state(Json::array(), Json::object(), Json{{"kv", kv}}));

  EXPECT_EQ(env.store.kv().get("target:s1"), (Json{{"qty", 75}}));
  EXPECT_EQ(env.store.kv().get("ui_users"), users);
  EXPECT_EQ(env.store.kv().get("kill_all"), false);
  EXPECT_EQ(env.store.kv().get("pair_secret"), secret);
  for (const char* absent : {"ui_pw", "user_cancel:o1", "targets:s2", "Target:s3"}) {
    SCOPED_TRACE(absent);
    EXPECT_FALSE(env.store.kv().get_text(absent));
  }
}

// A load is all or nothing, whether it fails while the state is examined or after some tables have
// been written. The cases share one store, so each depends on the previous one having left it
// unchanged.
TEST_F(StandbyTest, StatesThatCannotBeLoadedWholeWriteNothing) {
  local("acc_aaaa", "zerodha", "A", "A");
  env.add_strategy("kept");
  env.store.kv().put("target:kept", 1);
  const std::string before = dump();
  // A valid strategy, so that a case using it gets past that table and fails at the one it is
  // meant to test.
  const Json good_strategy = Json{{"id", "s1"}, {"settings", "{}"}};
  struct Case {
    Json st;
    std::string error;
  } cases[] = {
      {Json{{"v", 1}}, "the other executor's state has no rows"},
      {state(Json::array(), Json{{"book", "rows"}}), "the other executor's state holds book as something other than a list"},
      {state(Json::array(), Json{{"book", {1}}}), "a row of book in the other executor's state is not a map"},
      {state(Json::array(), Json{{"orders", {{{"order_ref", "o"}, {"message", {{"a", 1}}}}}}}),
       "column message of orders in the other executor's state holds a map or a list"},
      {state(Json::array(), Json{{"strategies", {{{"id", "s1"}, {"settings", "{not json"}}}}}),
       "the settings of strategy 's1' in the other executor's state aren't JSON"},
      // A received name is a column or nothing: never SQL.
      {state(Json::array(), Json{{"strategies", {good_strategy}}, {"book", {{{"x\"); DROP TABLE kv; --", 1}}}}}),
       "the other executor's state has a column x\"); DROP TABLE kv; -- that table book here lacks"},
      // The last table fails after the others were written.
      {state(Json::array({acct("acc_aaaa", "zerodha", "A", "")}),
             Json{{"strategies", {good_strategy}},
                  {"book", {{{"strategy", "s1"}, {"account_ref", "acc_aaaa"}, {"inst_key", "k"}, {"qty", 1}}}},
                  {"orders", {{{"order_ref", "o1"}, {"account_ref", "acc_aaaa"}}}},
                  {"alerts", {{{"id", "a1"}, {"colour", "red"}}}}},
             Json{{"kv", {{"target:s1", 2}}}}),
       "the other executor's state has a column colour that table alerts here lacks"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pair_error([&] { pair.load_state(c.st); }), c.error);
    EXPECT_EQ(dump(), before) << c.error;
  }
}

// ---- adding the missing accounts

TEST_F(StandbyTest, AddingMissingAccountsMakesDraftsUnderTheirReferences) {
  EXPECT_EQ(pair_error([&] { pair.add_missing(); }), "No state from the other executor yet");
  local("acc_mine01", "zerodha", "C1", "One");
  // Holds the reference of one of their accounts while being another account. That entry stays
  // unmatched, but it can't be added under a reference that is in use.
  local("acc_taken1", "dhan", "X", "Taken");
  const Json st = state(Json::array({acct("acc_mine02", "zerodha", "C1", ""), acct("acc_new001", "upstox", "", ""),
                                     acct("acc_new002", "paper", "", "Paper 9"), acct("acc_taken1", "zerodha", "Z", "")}),
                        Json{{"book", {{{"account_ref", "acc_new002"}, {"qty", 1}}}}});
  // The standby would adopt their reference for acc_mine01 on receipt. Being active during
  // on_state keeps the state and leaves the local names alone.
  pair.active = true;  // kept, not adopted
  pair.on_state(frame(st, 1));
  // Of the four entries, one matches by its code and one has its reference taken, which leaves two
  // to add. The account that needs a login becomes a draft, and the paper one is usable at once
  // with draft 0.
  EXPECT_EQ(pair.add_missing(), (std::vector<std::string>{"acc_new001", "acc_new002"}));
  EXPECT_EQ(
      env.store.sql().q(
          "SELECT account_ref, broker, client_code, draft FROM accounts WHERE account_ref LIKE 'acc_new%' "
          "ORDER BY account_ref"),
      (std::vector<Row>{{{"account_ref", "acc_new001"}, {"broker", "upstox"}, {"client_code", ""}, {"draft", 1}},
                        {{"account_ref", "acc_new002"}, {"broker", "paper"}, {"client_code", ""}, {"draft", 0}}}));
  // The paper account now matches by its label; the one without a client
  // code never will.
  EXPECT_EQ(env.store.kv().get("pair_in")["summary"]["problems"], Json::array());
  const Json in = env.store.kv().get("pair_in");
  // acc_new001 still doesn't match, having no client code, but its reference is now in use, so a
  // second call adds nothing and leaves the kept record as it was.
  EXPECT_TRUE(pair.add_missing().empty());
  EXPECT_EQ(env.store.kv().get("pair_in"), in);
}

// ---- takeover

struct FakeKite {
  test::TempDir certs;
  test::FakeBroker fake{certs.path()};
  test::ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS", "https://api.kite.trade=" + fake.origin()};
  FakeKite() {
    // The profile answers only the session the other executor shared.
    fake.on("GET", "/user/profile", [](const test::Received& r) {
      // A session's key and token reach the broker as "key:token" in the Authorization header, so
      // the token "shared" ends the value with ":shared". Any other token gets the 403 answer of
      // an expired session.
      bool shared = false;
      for (const auto& [name, value] : r.headers) shared |= name == "Authorization" && value.ends_with(":shared");
      return shared
                 ? test::Reply::json(Json{{"status", "success"}, {"data", {{"user_id", "Z1"}, {"user_name", "Z"}}}})
                 : test::Reply::json(Json{{"status", "error"}, {"message", "Incorrect api_key or access_token."},
                                          {"error_type", "TokenException"}},
                                     403);
    });
  }
};

// FakeKite has to be the first base: bases are built in the order listed, and the StandbyTest
// constructor is given the certificate file of the running server.
struct TakeoverTest : FakeKite, StandbyTest {
  TakeoverTest() : StandbyTest(fake.ca_file().string()) {}
  // Stores a session the way the engine reads it, sealed by the same vault. The account row has to
  // exist, since an UPDATE without a match changes nothing.
  void session(const std::string& ref, const std::string& token) {
    env.store.sql().x("UPDATE accounts SET session=?, session_day='2026-03-02' WHERE account_ref=?",
                      {env.acc_env.vault.seal(Json{{"access_token", token}, {"api_key", "k"}}), ref});
  }
};

TEST_F(TakeoverTest, TakeoverLoadsTheKeptStateAndLogsInSingleSessionAccounts) {
  // u1 is listed twice on purpose: the resume map is keyed by client, so it gets one entry for u1
  // and one for u2, both from 0.
  env.set(Json{{"sources", {{"zentrovia", {{"keys", Json::array({Json{{"client", "u1"}}, Json{{"client", "u1"}},
                                                                 Json{{"client", "u2"}}})}}}}}});
  // One account per login outcome: no session, eligible for an automatic login, a draft, a session
  // that the broker still accepts, one that it refuses, and a paper account.
  local("acc_z1aaaa", "zerodha", "Z1", "Kite one");
  local("acc_z2aaaa", "zerodha", "Z2", "");
  local("acc_z3aaaa", "zerodha", "Z3", "Draft", 1);
  local("acc_z4aaaa", "zerodha", "Z4", "Shared");
  local("acc_z5aaaa", "zerodha", "Z5", "Expired");
  local("acc_p1aaaa", "paper", "", "Paper 1");
  session("acc_z4aaaa", "shared");
  session("acc_z5aaaa", "old");
  const Json rows = Json{{"strategies", {{{"id", "s1"}, {"settings", "{}"}}}},
                         {"book", {{{"strategy", "s1"}, {"account_ref", "acc_pp"}, {"inst_key", "k"}, {"qty", 75}}}}};
  const Json st = state(Json::array({acct("acc_pp", "paper", "", "Paper 1")}), rows);
  // Being active while the frame arrives keeps acc_pp untranslated in the record, so the
  // translation to acc_p1aaaa seen later must come from the takeover itself.
  pair.active = true;  // kept as it came, references as they are
  pair.on_state(frame(st, 2));
  pair.active = false;
  // Only acc_z2aaaa may be logged in without a person. That login fails here, and the takeover has
  // to record the error and still finish.
  pair.eligible = [](const AccountRow& row) { return row.account_ref == "acc_z2aaaa"; };
  const auto backups = std::filesystem::path(env.store.path).parent_path() / "backups";

  const Json resume = env.run(pair.takeover("service_lost_primary"));
  EXPECT_EQ(resume, (Json{{"u1", {{"from_seq", 0}}}, {"u2", {{"from_seq", 0}}}}));
  EXPECT_TRUE(pair.active);
  // An empty phase means that no takeover is in progress.
  EXPECT_EQ(pair.phase, "");
  EXPECT_EQ(env.store.sql().q("SELECT account_ref, qty FROM book"),
            (std::vector<Row>{{{"account_ref", "acc_p1aaaa"}, {"qty", 75}}}));
  const Json& rec = pair.last_takeover;
  EXPECT_EQ(rec["reason"], "service_lost_primary");
  EXPECT_EQ(rec["applied"]["missing"], Json::array());
  EXPECT_EQ(rec["state_at"], st["at"]);
  EXPECT_EQ(rec["logins"]["acc_z1aaaa"], "needs you");
  EXPECT_TRUE(rec["logins"]["acc_z2aaaa"].get<std::string>().starts_with("error: ")) << rec["logins"];
  // Drafts are left out of the logins altogether, neither tried nor reported.
  EXPECT_FALSE(rec["logins"].contains("acc_z3aaaa"));
  // A session shared by the other executor is checked with the broker before it is reused.
  // acc_z4aaaa passes and needs no login, while the refused one of acc_z5aaaa falls back to asking
  // the user.
  EXPECT_EQ(rec["logins"]["acc_z4aaaa"], "logged in (shared by the other executor)");
  EXPECT_EQ(rec["logins"]["acc_z5aaaa"], "needs you");
  EXPECT_EQ(audits("takeover"), 1);
  bool backed_up = false;
  for (const auto& f : std::filesystem::directory_iterator(backups))
    backed_up |= f.path().filename().string().ends_with("before-takeover.db");
  EXPECT_TRUE(backed_up);
  const auto n = notices();
  // The underscores of the reason are shown as spaces in the notice, while the record keeps the
  // reason as it was given.
  EXPECT_EQ(n.front(), "This executor is now the ACTIVE one of the pair (service lost primary). It loaded the other "
                       "executor's positions and re-read the brokers.");
  EXPECT_NE(std::find(n.begin(), n.end(),
                      "Log in Kite one now: this executor took over and that broker allows only one login at a time."),
            n.end());
  // This is acc_z2aaaa: its label is empty, so the notice names the broker, and its failed
  // automatic login also ends in a request to the user.
  EXPECT_NE(std::find(n.begin(), n.end(),
                      "Log in zerodha now: this executor took over and that broker allows only one login at a time."),
            n.end());
  for (const std::string& text : n) EXPECT_EQ(text.find("Log in Shared"), std::string::npos);
}

// The two cases are treated differently on purpose: having no state still allows a takeover from
// the brokers alone, but a state that can't be opened stops it.
TEST_F(StandbyTest, TakeoverWithoutAStateOrWithAnotherPairsState) {
  env.add_strategy("mine");
  Json resume = env.run(pair.takeover(""));
  EXPECT_EQ(resume, Json::object());
  // applied is null, not an empty result, so the record tells "nothing was loaded" from "a state
  // with no rows was loaded". The local strategies are kept.
  EXPECT_TRUE(pair.last_takeover["applied"].is_null());
  EXPECT_FALSE(pair.last_takeover.contains("state_at"));
  EXPECT_TRUE(env.store.sql().one("SELECT 1 FROM strategies WHERE id='mine'"));
  EXPECT_EQ(notices().front(), "This executor is now the ACTIVE one of the pair (). It loaded the other executor's "
                               "positions and re-read the brokers.");
  EXPECT_EQ(notices().at(1),
            "Took over without the other executor's state (it never sent one): positions are read from the brokers "
            "only. Check each strategy's book.");

  const PairCode other = make_code();
  // Written straight into the store, because on_state would record an error for such a blob
  // instead of keeping it.
  env.store.kv().put("pair_in", Json{{"seq", 1}, {"blob", seal_state(state(Json::array(), Json::object()), other.id_hex,
                                                               other.secret)}});
  const Json before_record = pair.last_takeover;
  const std::string before = dump();
  pair.active = false;
  try {
    env.run(pair.takeover("again"));
    ADD_FAILURE() << "took over with another pair's state";
  } catch (const PairError& e) {
    EXPECT_STREQ(e.what(), "the other executor's state can't be opened with this pair code");
  }
  // The phase must be cleared on the failing path too, or the pair would look stuck in a takeover.
  EXPECT_EQ(pair.phase, "");
  EXPECT_EQ(pair.last_takeover, before_record);
  // Covers the kv table as well, so the failed attempt leaves no notice, no audit row and no
  // changed pair_in behind.
  EXPECT_EQ(dump(), before);
}

// The order sync's view of the engine, reading empty books.
struct EmptyBooks : SyncEngine {
  std::vector<std::string> polled;
  boost::asio::awaitable<std::shared_ptr<const brokers::BookCopy>> poll_account(std::string ref, bool) override {
    polled.push_back(ref);
    co_return std::make_shared<const brokers::BookCopy>();
  }
  Json book_reads(const std::string&) const override { return Json::object(); }
  bool has_working(const std::string&) override { return false; }
  void book_sync(BookSync*) override {}
};

TEST_F(StandbyTest, TakeoverReReadsEveryEnabledAccount) {
  local("acc_p1aaaa", "paper", "", "Paper 1");
  local("acc_p2aaaa", "paper", "", "Paper 2", 1);
  // Inserted directly because local() always writes enabled as 1.
  env.store.sql().x(
      "INSERT INTO accounts(account_ref, broker, label, enabled, mode) VALUES('acc_off000', 'paper', 'Off', 0, "
      "'paper')");
  // books is declared before sync, which refers to it, so it is also destroyed after it.
  EmptyBooks books;
  BookSync sync{books, env.acc_env.sync_accounts, env.settings, env.store, env.clock, env.acc_env.io.get_executor()};
  // The pair gets a plain pointer to a local object, so it must not use sync once this test body
  // has ended.
  pair.sync = &sync;
  env.run(pair.takeover("primary_lost"));
  // Drafts are re-read too; a disabled account is not.
  EXPECT_EQ(books.polled, (std::vector<std::string>{"acc_p1aaaa", "acc_p2aaaa"}));
  const Json& rec = pair.last_takeover;
  ASSERT_TRUE(rec["resync"].is_object()) << rec;
  // Each account's "ok", not its whole result.
  std::vector<std::string> refs;
  for (const auto& [ref, ok] : rec["resync"].items()) {
    refs.push_back(ref);
    // The record keeps a boolean per account, so a reader of it must not expect the details of the
    // poll.
    EXPECT_TRUE(ok.is_boolean()) << ok;
  }
  EXPECT_EQ(refs, (std::vector<std::string>{"acc_p1aaaa", "acc_p2aaaa"}));
  EXPECT_FALSE(rec.contains("resync_error"));
  // Stop first, then wait: join lets the sync's running work end while books and the executor
  // still exist.
  sync.stop();
  env.run(sync.join());
}

}  // namespace executor::test_pair_takeover
