// Saving, combining and removing accounts, stale drafts, the account list and
// the paper account.
#include <gtest/gtest.h>


#include "executor/accounts/accounts.h"
#include "executor/brokers/kit/address.h"
#include "executor/brokers/registry.h"
#include "executor/core/wire.h"
#include "executor/store/raw/raw.h"
#include "executor/store/sql/sql.h"
#include "tests/support/accounts_env.h"
#include "tests/support/broker_replies.h"
#include "tests/support/accounts_peer.h"
#include "tests/support/test_driver.h"

namespace executor {
namespace test_accounts_save {

using test::AccountsEnv;

constexpr double T0 = 1738300000.0;  // 2025-01-31 10:36:40 India time

// Runs the account changes against a real store with a clock the test holds still. The helpers
// read and write the tables directly, so that results are checked without going through the code
// under test.
class AccountsSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& keys = test::install_test_driver("tkeys", "Test Keys", "https://127.0.0.1:1");
    // Two login methods, neither of them the default by name: an account that stores no
    // login_method is listed with the first, "keys". Their fields are also what makes api_secret
    // and pin acceptable keys for this broker.
    keys.login_methods = {{"keys", "API keys", "", {"api_key", "api_secret"}},
                          {"totp", "TOTP", "", {"api_key", "pin"}, {"pin"}}};
    // With local_callback off, a save that asks for a local callback is refused for this broker,
    // while "tkeys" takes it.
    test::install_test_driver("tform", "Test Form", "https://127.0.0.1:1").local_callback = false;
    // The function reads the member each time it is called, so a later "clock += 60" in a test
    // moves the time seen by the code at once.
    env.wall.set([this] { return clock; });
  }

  // Gives the time the code would write now, or some hours earlier: stamp(25) is a day and one
  // hour before the clock.
  std::string stamp(double hours_ago = 0) { return iso(DateTime::from_timestamp(clock - hours_ago * 3600)); }
  Json row(const std::string& ref) {
    // value() throws when there is no such row, so a missing account fails the test instead of
    // reading as empty columns.
    return env.store.sql().one("SELECT * FROM accounts WHERE account_ref=?", {ref}).value();
  }
  Json audits(const std::string& what) {
    Json out = Json::array();
    // Sorted by id, so back() in the tests is the entry written last.
    for (const Json& r : env.store.sql().q("SELECT detail FROM audit WHERE what=? ORDER BY id", {what}))
      out.push_back(loads(r["detail"].get<std::string>()));
    return out;
  }
  // Everything stored, for "nothing changed" checks.
  std::string snapshot() {
    std::string out;
    // Includes kv, where set-aside tokens and settings are kept, and audit, so that a refused
    // change may not even leave a log entry. Health records are not in these tables and need their
    // own check.
    for (const char* table : {"accounts", "strategies", "orders", "fills", "book", "audit", "kv"})
      out += dumps(Json(env.store.sql().q(std::string("SELECT * FROM ") + table)));
    return out;
  }
  void add_strategy(const std::string& id, const std::string& settings) {
    // Stores the settings text exactly as given, which lets a test use compact or empty text and
    // see whether it was rewritten.
    env.store.sql().x("INSERT INTO strategies(id, name, settings) VALUES(?,?,?)", {id, id, settings});
  }
  Json strategy_accounts(const std::string& id) {
    return loads(env.store.sql()
                     .one("SELECT settings FROM strategies WHERE id=?", {id})
                     .value()["settings"]
                     .get<std::string>())["accounts"];
  }

  double clock = T0;
  AccountsEnv env;
  test::AccountsTestPeer peer{env.parts};
};

// ---------------------------------------------------------------- save

TEST_F(AccountsSaveTest, NewAccountGetsDefaultsAndAnAudit) {
  // Sends no label, mode or client code, to show the defaults: the label falls back to the
  // broker's name and the mode to "live".
  std::string ref = env.changes.save({{"broker", "tkeys"}, {"creds", {{"api_key", " k1 "}, {"api_secret", ""}}}});
  // "acc_" and six characters of the lower-case base32 alphabet without i, l, o and u.
  const std::string_view alphabet = "0123456789abcdefghjkmnpqrstvwxyz";
  // Four characters of prefix and six drawn ones make ten. The search starts at position 4 because
  // the underscore of the prefix is not in the alphabet.
  EXPECT_TRUE(ref.size() == 10 && ref.starts_with("acc_") &&
              ref.find_first_not_of(alphabet, 4) == std::string::npos)
      << ref;
  Json r = row(ref);
  EXPECT_EQ(r["label"], "tkeys");
  EXPECT_EQ(r["client_code"], "");
  EXPECT_EQ(r["multiplier"], 1.0);
  EXPECT_EQ(r["enabled"], 1);
  EXPECT_EQ(r["kill"], 0);
  EXPECT_EQ(r["draft"], 0);
  EXPECT_EQ(r["mode"], "live");
  EXPECT_EQ(r["risk"], "{}");
  EXPECT_TRUE(r["session"].is_null());
  EXPECT_TRUE(r["profile"].is_null());
  EXPECT_EQ(r["created_at"], stamp());
  // The key is kept with the blanks around it, the empty secret is not stored at all, and "_at" is
  // added with the time of saving.
  EXPECT_EQ(env.creds(ref), (Json{{"api_key", " k1 "}, {"_at", stamp()}}));
  // The audit names the keys that were sent but holds none of their values. For a new account even
  // the empty api_secret is listed.
  EXPECT_EQ(audits("account_saved").back(), (Json{{"account_ref", ref},
                                                 {"broker", "tkeys"},
                                                 {"mode", "live"},
                                                 {"creds_changed", {"api_key", "api_secret"}}}));

  // A reference that does not exist yet is taken as the new account's own. The paper broker forces
  // the mode to "paper" although "live" was sent.
  EXPECT_EQ(env.changes.save({{"account_ref", "mine"}, {"broker", "paper"}, {"mode", "live"}}), "mine");
  EXPECT_EQ(row("mine")["mode"], "paper");
}

TEST_F(AccountsSaveTest, LaterSavesKeepWhatTheyDoNotSend) {
  // "_at" is set to the word "then", which no save would write, so any refresh of that stamp shows
  // up in the checks below.
  env.add("A", "tkeys", {{"api_key", "k1"}, {"api_secret", "s1"}, {"_at", "then"}}, {{"access_token", "tok"}},
          {{"label", "Main"}, {"client_code", "AB1"}, {"multiplier", 2.0}, {"risk", R"({"sync": {"every": 5}})"},
           {"profile", R"({"name": "X"})"}, {"created_at", "2025-01-01T09:00:00.000+05:30"}});
  Json before = row("A");

  // An empty or null key means "keep what is stored", since the list shows no stored key values a
  // form could send back. The second save sends no creds at all and must behave the same.
  env.changes.save({{"account_ref", "A"}, {"creds", {{"api_key", ""}, {"api_secret", nullptr}}}});
  env.changes.save({{"account_ref", "A"}});
  Json r = row("A");
  EXPECT_EQ(env.creds("A"), (Json{{"api_key", "k1"}, {"api_secret", "s1"}, {"_at", "then"}}));
  for (const char* kept : {"broker", "label", "client_code", "multiplier", "enabled", "kill", "risk", "draft",
                           "session", "session_day", "profile", "created_at"})
    EXPECT_EQ(r[kept], before[kept]) << kept;
  EXPECT_EQ(audits("account_saved").back()["creds_changed"], Json::array());

  clock += 60;
  // Changing the callback alone does not renew "_at". A multiplier of 0 becomes 1.0, and unlike an
  // empty key, an empty client_code does clear the stored one.
  env.changes.save({{"account_ref", "A"}, {"creds", {{"callback", "local"}}}, {"multiplier", 0}, {"client_code", ""}});
  EXPECT_EQ(env.creds("A")["callback"], "local");
  EXPECT_EQ(env.creds("A")["_at"], "then");
  EXPECT_EQ(row("A")["multiplier"], 1.0);
  EXPECT_EQ(row("A")["client_code"], "");

  clock += 60;
  // Choosing another login method does renew "_at", but the session stays. The switches are taken
  // as text "0" and as a JSON true, and both are stored as 0 or 1.
  env.changes.save({{"account_ref", "A"}, {"creds", {{"login_method", "totp"}}}, {"enabled", "0"}, {"draft", true}});
  EXPECT_EQ(env.creds("A")["_at"], stamp());
  EXPECT_EQ(env.creds("A")["login_method"], "totp");
  EXPECT_EQ(row("A")["enabled"], 0);
  EXPECT_EQ(row("A")["draft"], 1);
  EXPECT_EQ(env.session("A")["access_token"], "tok");
}

// Each case must be refused with its exact message, or as a plain input error, and must leave the
// store as it was. One snapshot serves the whole loop because no case may change anything.
TEST_F(AccountsSaveTest, RefusedInputWritesNothing) {
  env.add("A", "tkeys", {{"api_key", "k1"}});
  env.add("F", "tform", {{"api_key", "k1"}});
  struct Case {
    Json data;
    std::string message;  // empty: an input error that is no BrokerError
  };
  // The common end of the message. A declared field is named by its label ("API key"), an
  // undeclared one by its raw key ("extra"). The value itself is not in the text.
  const std::string zkey = ": that is your Zentrovia key, not a broker key (your browser may have filled it in). "
                           "Paste the key from your broker's API app.";
  // The cases include a change of broker on an existing account, a callback with a capital letter,
  // and a key whose prefix hides behind a blank and a tab, so leading white space does not get
  // past the check.
  std::vector<Case> cases = {
      {{{"broker", "nope"}}, "Unknown broker 'nope'"},
      {{{"label", "no broker"}}, "Unknown broker None"},
      {{{"account_ref", "A"}, {"creds", {{"callback", "Local"}}}}, "The login callback must be local or public"},
      {{{"account_ref", "F"}, {"creds", {{"callback", "local"}}}},
       "This broker sends its login as a form, so it needs this server's own address"},
      {{{"account_ref", "A"}, {"creds", {{"login_method", "sms"}}}}, "Unknown login method 'sms'"},
      {{{"account_ref", "A"}, {"broker", "tform"}, {"creds", {{"api_key", "k2"}}}},
       "An account keeps its broker: add a new account for Test Form"},
      {{{"account_ref", "F"}, {"broker", "nope"}}, "Unknown broker 'nope'"},
      {{{"account_ref", "F"}, {"creds", {{"login_method", "keys"}}}}, "Unknown login method 'keys'"},
      {{{"account_ref", "A"}, {"creds", {{"api_secret", "s"}, {"api_key", " \tzntv_SECRETVALUE"}}}},
       "API key" + zkey},
      {{{"account_ref", "A"}, {"creds", {{"extra", "zntv_SECRETVALUE"}}}}, "extra" + zkey},
      {{{"account_ref", "A"}, {"multiplier", "two"}}, ""},
      {{{"account_ref", "A"}, {"multiplier", -2}}, ""},
      {{{"account_ref", "A"}, {"enabled", "yes"}}, ""},
      {{{"account_ref", "A"}, {"kill", Json::object()}}, ""},
      {{{"account_ref", "A"}, {"draft", "x"}}, ""},
      {{{"account_ref", "A"}, {"risk", "[]"}}, ""},
      {{{"account_ref", "A"}, {"creds", "api_key=k"}}, ""},
  };
  std::string before = snapshot();
  for (const Case& c : cases) {
    // Names the input in any failure message, which a loop over many cases would otherwise not
    // show.
    SCOPED_TRACE(dumps(c.data));
    try {
      env.changes.save(c.data);
      ADD_FAILURE() << "accepted";
    } catch (const BrokerError& e) {
      EXPECT_EQ(e.what(), c.message);
    } catch (const std::invalid_argument& e) {
      // An input error arriving as invalid_argument is accepted just for the cases with an empty
      // message. A BrokerError in one of those would fail above, since its text is not empty.
      EXPECT_EQ(c.message, "");
      EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos);
    }
    EXPECT_EQ(snapshot(), before);
  }

  // The near misses are accepted.
  env.changes.save({{"account_ref", "F"}, {"broker", "tform"}, {"creds", {{"callback", "public"}}}});
  // The prefix is refused only at the start of a value; here it stands in the middle, so the key
  // is stored. A local callback is fine for this broker, whose driver supports one.
  env.changes.save({{"account_ref", "A"}, {"creds", {{"callback", "local"}, {"api_key", "key-zntv_inside"}}}});
  EXPECT_EQ(env.creds("A")["api_key"], "key-zntv_inside");
  EXPECT_EQ(env.creds("F")["callback"], "public");
}

// ---------------------------------------------------------------- same client

TEST_F(AccountsSaveTest, SameClientFindsTheOldestFinishedMatch) {
  // Adds an account made the given number of hours ago, so a larger number means an older account.
  auto add = [&](const std::string& ref, const std::string& broker, const Json& code, double hours_ago,
                 int draft = 0) {
    env.add(ref, broker, Json::object(), Json::object(),
            {{"client_code", code}, {"created_at", stamp(hours_ago)}, {"draft", draft}});
  };
  add("C", "tkeys", "AB12", 40, 1);  // oldest, but a draft
  add("F", "tkeys", "ab12", 30);
  add("B", "tkeys", "AB12", 20);
  // Differs from "AB12" in case and in the blanks around it, and must still count as the same
  // client.
  add("A", "tkeys", " ab12 ", 10);
  add("D", "tform", "AB12", 50);
  add("E", "tkeys", nullptr, 5);
  add("P", "paper", "AB12", 60);
  add("P2", "paper", "AB12", 1);
  // C is the oldest with this code but is a draft, so F at 30 hours wins over B at 20. F itself is
  // then matched with B, as an account is not its own match, and a draft such as C may still ask
  // and gets F.
  EXPECT_EQ(env.changes.same_client("A"), "F");
  EXPECT_EQ(env.changes.same_client("F"), "B");
  EXPECT_EQ(env.changes.same_client("C"), "F");
  EXPECT_EQ(env.changes.same_client("D"), std::nullopt);
  // An account without a client code matches nobody. Paper accounts are left out as well, though P
  // and P2 share a broker and a code.
  EXPECT_EQ(env.changes.same_client("E"), std::nullopt);
  EXPECT_EQ(env.changes.same_client("P2"), std::nullopt);
  EXPECT_EQ(env.changes.same_client("gone"), std::nullopt);
}

// ---------------------------------------------------------------- merge

class MergeTest : public AccountsSaveTest {
 protected:
  // The base set-up has to run first, because it installs the driver and the clock the OLD account
  // relies on. OLD is a finished but disabled account with its own session, the destination of the
  // merges below.
  void SetUp() override {
    AccountsSaveTest::SetUp();
    env.add("OLD", "tkeys", {{"api_key", "k-old"}, {"pin", "1111"}}, {{"access_token", "old-tok"}},
            {{"label", "Old"}, {"client_code", "AB12"}, {"multiplier", 3.0}, {"enabled", 0},
             {"session_day", "2025-01-30"}, {"profile", R"({"name": "old"})"}});
    // The hook notes the call and then throws, so each merge that reaches it also proves that a
    // failing listener does not undo or fail the merge.
    env.sessions.set_on_session_saved([this](const std::string& ref) {
      hooked.push_back(ref);
      throw std::runtime_error("peer link down");
    });
  }
  std::vector<std::string> hooked;
};

TEST_F(MergeTest, SourceWithSessionMovesEverythingToTheDestination) {
  // The source is a draft with a newer session, and shares the api_key field with OLD while each
  // side also has a field the other lacks.
  env.add("NEW", "tkeys", {{"api_key", "k-new"}, {"api_secret", "s-new"}}, {{"access_token", "new-tok"}},
          {{"label", "New"}, {"draft", 1}, {"session_day", "2025-01-31"}, {"profile", R"({"name": "new"})"}});
  test::AccountsTestPeer::health(env.health)["NEW"] = {{"ok", true}};
  test::AccountsTestPeer::health(env.health)["OLD"] = {{"ok", false}};
  // A pending notice is held per account in memory, outside the tables, so the merge has to move
  // it to the new reference as well.
  peer.awaiting_notify()["NEW"] = 5.0;
  add_strategy("S1", R"({"accounts": [{"account_ref": "NEW", "lots": 1}]})");
  // Both accounts are mapped here with different lots, the case in which one of the two entries
  // has to give way.
  add_strategy("S2", R"({"accounts": [{"account_ref": "OLD", "lots": 2}, {"account_ref": "NEW", "lots": 9}]})");
  env.store.sql().x("INSERT INTO orders(order_ref, account_ref, status) VALUES('o1','NEW','open'),('o2','OLD','open')");
  env.store.sql().x("INSERT INTO fills(order_ref, account_ref) VALUES('o1','NEW')");
  // S1 holds a position for NEW alone, which moves over. S2 holds Y for both, 7 and 3: the result
  // must be the destination's 3, not 7 and not the sum of 10.
  env.store.sql().x(
      "INSERT INTO book(strategy, account_ref, inst_key, qty) VALUES"
      "('S1','NEW','X',5),('S2','NEW','Y',7),('S2','OLD','Y',3)");

  env.changes.merge_into("NEW", "OLD");

  EXPECT_FALSE(env.stored("NEW"));
  Json r = row("OLD");
  // Keys are combined one by one: api_key is taken from the source, api_secret is added from it,
  // and pin, which the source lacks, stays from the destination.
  EXPECT_EQ(env.creds("OLD"), (Json{{"api_key", "k-new"}, {"pin", "1111"}, {"api_secret", "s-new"}}));
  EXPECT_EQ(env.session("OLD")["access_token"], "new-tok");
  EXPECT_EQ(r["session_day"], "2025-01-31");
  EXPECT_EQ(r["profile"], R"({"name": "new"})");
  // OLD was disabled and is switched on by taking over a live session. Its label, multiplier and
  // finished state stay its own, so the source's draft flag does not spread.
  EXPECT_EQ(r["enabled"], 1);
  EXPECT_EQ(r["label"], "Old");
  EXPECT_EQ(r["multiplier"], 3.0);
  EXPECT_EQ(r["draft"], 0);
  // Called once, under the reference that survives. The exception thrown by the hook did not reach
  // the caller of merge_into.
  EXPECT_EQ(hooked, std::vector<std::string>{"OLD"});
  // The source's health record replaces the destination's older one, and no entry remains under
  // NEW.
  EXPECT_EQ(test::AccountsTestPeer::health(env.health), (std::map<std::string, Json>{{"OLD", {{"ok", true}}}}));
  EXPECT_EQ(peer.awaiting_notify(), (std::map<std::string, double>{{"OLD", 5.0}}));
  EXPECT_EQ(audits("account_merged"), loads(R"([{"from": "NEW", "into": "OLD", "broker": "tkeys"}])"));

  // Nothing names the account that went; where both held a mapping or a
  // position, the destination's stays.
  EXPECT_EQ(strategy_accounts("S1"), loads(R"([{"account_ref": "OLD", "lots": 1}])"));
  EXPECT_EQ(strategy_accounts("S2"), loads(R"([{"account_ref": "OLD", "lots": 2}])"));
  for (const char* table : {"orders", "fills", "book"})
    EXPECT_FALSE(env.store.sql().one(std::string("SELECT 1 AS x FROM ") + table + " WHERE account_ref='NEW'")) << table;
  EXPECT_EQ(Json(env.store.sql().q("SELECT strategy, inst_key, qty FROM book ORDER BY strategy")),
            loads(R"([{"strategy": "S1", "inst_key": "X", "qty": 5}, {"strategy": "S2", "inst_key": "Y", "qty": 3}])"));
  EXPECT_EQ(env.store.sql().q("SELECT order_ref FROM orders WHERE account_ref='OLD'").size(), 2u);
}

TEST_F(MergeTest, SourceWithoutSessionKeepsTheDestinationsAndCallsNoHook) {
  // Keys but no session: these keys are combined as before, while the session, its day and the
  // profile are one set and stay with OLD.
  env.add("NEW", "tkeys", {{"api_key", "k-new"}});
  env.changes.merge_into("NEW", "OLD");
  EXPECT_EQ(env.session("OLD")["access_token"], "old-tok");
  EXPECT_EQ(row("OLD")["session_day"], "2025-01-30");
  EXPECT_EQ(row("OLD")["profile"], R"({"name": "old"})");
  EXPECT_TRUE(hooked.empty());
}

TEST_F(MergeTest, RefusedOrFailedMergeChangesNothing) {
  env.add("NEW", "tkeys", {{"api_key", "k-new"}}, {{"access_token", "new-tok"}});
  env.add("OTHER", "tform");
  add_strategy("S1", R"({"accounts": [{"account_ref": "NEW"}]})");
  env.store.sql().x("INSERT INTO orders(order_ref, account_ref) VALUES('o1','NEW')");
  test::AccountsTestPeer::health(env.health)["NEW"] = {{"ok", true}};
  std::string before = snapshot();

  // The four refusals in turn: another broker, a destination that does not exist, a source that
  // does not exist, and an account merged into itself.
  for (auto [src, dst] : std::vector<std::pair<std::string, std::string>>{
           {"NEW", "OTHER"}, {"NEW", "gone"}, {"gone", "OLD"}, {"NEW", "NEW"}}) {
    SCOPED_TRACE(src + " into " + dst);
    try {
      env.changes.merge_into(src, dst);
      ADD_FAILURE() << "merged";
    } catch (const BrokerError& e) {
      EXPECT_STREQ(e.what(), "These accounts can't be combined");
    }
    EXPECT_EQ(snapshot(), before);
  }

  // A store failure after the destination, the strategies and the orders
  // were already changed takes all of it back.
  env.store.sql().x("CREATE TRIGGER boom BEFORE DELETE ON accounts BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
  before = snapshot();
  EXPECT_THROW(env.changes.merge_into("NEW", "OLD"), DbError);
  EXPECT_EQ(snapshot(), before);
  // Health records are in memory and no rollback covers them, so they must not be moved before the
  // store has succeeded. The hook likewise stays uncalled.
  EXPECT_TRUE(test::AccountsTestPeer::health(env.health).contains("NEW"));
  EXPECT_TRUE(hooked.empty());
  // SQLite reports a value other than 0 when no transaction is open, so the failed merge has
  // closed its own.
  EXPECT_NE(sqlite3_get_autocommit(raw_connection(env.store)), 0);
}

// ---------------------------------------------------------------- addresses

// Every secret of an account goes where its calls go: no account's keys
// may move an address, whoever saves them.
TEST_F(AccountsSaveTest, NoSavedKeyNamesABrokersAddress) {
  const std::string before = snapshot();
  // Goes through the whole driver table and each known address setting, as a member and as an
  // admin. Being an admin does not help here: the address belongs in the settings, under a name
  // such as brokers.<broker>.<key>.
  for (const auto& [broker, d] : brokers::DRIVERS)
    for (const brokers::kit::AddressSetting& a : brokers::kit::ADDRESS_SETTINGS)
      for (bool admin : {false, true}) {
        const std::string key(a.setting);
        SCOPED_TRACE(broker + " " + key);
        EXPECT_EQ(test::refusal([&] {
                    env.changes.save(
                        {{"broker", broker}, {"creds", {{"api_key", "k"}, {key, "https://127.0.0.1:9/x"}}}}, admin);
                  }),
                  key + " is a broker address, not a key of an account: an admin sets it in the settings (brokers." +
                      broker + "." + key + ").");
      }
  // Not typed by this broker's form either, though code it shares reads it.
  EXPECT_EQ(test::refusal([&] {
              // Refused as an undeclared field, with a different message from the loop above, and
              // again even for an admin.
              env.changes.save({{"broker", "jainam"}, {"creds", {{"xts_host", "127.0.0.1:9"}}}}, true);
            }),
            "xts_host is not a field of Jainam accounts.");
  EXPECT_EQ(snapshot(), before);
}

// The names some account keeps or some login writes: a driver's own
// fields, its login methods' fields, and what logins put in the session.
std::set<std::string> account_and_session_names() {
  std::set<std::string> names = {"api_base_url", "base_url", "access_token", "session_id", "jwt",   "client_id",
                                 "refresh_token", "token",  "sid",          "user_id",    "api_root"};
  for (const auto& [broker, d] : brokers::DRIVERS) {
    for (const brokers::CredField& f : d->cred_fields) names.insert(f.name);
    for (const brokers::LoginMethod& m : d->login_methods) names.insert(m.fields.begin(), m.fields.end());
  }
  // Address settings are dropped because a save refuses them with a message of their own, which
  // the test above covers. The set also removes names that several drivers share.
  std::erase_if(names, [](const std::string& n) { return brokers::kit::address_setting(n).has_value(); });
  return names;
}

// A save takes the keys of the broker's form and its login methods alone:
// any other key (a base address a login hands out, a session token) would
// be read by the driver as if the broker had sent it.
TEST_F(AccountsSaveTest, ASaveRefusesEveryKeyTheDriverDoesNotDeclare) {
  const std::set<std::string> names = account_and_session_names();
  const std::string before = snapshot();
  for (const auto& [broker, d] : brokers::DRIVERS)
    for (const std::string& key : names) {
      // Keys the driver does declare are skipped here and tried together further down.
      if (account_key(*d, key)) continue;
      SCOPED_TRACE(broker + " " + key);
      EXPECT_EQ(test::refusal([&] {
                  env.changes.save({{"broker", broker}, {"creds", {{key, "https://127.0.0.1:9/x"}}}});
                }),
                key + " is not a field of " + d->label + " accounts.");
    }
  // Pins one important name as undeclared. Without it, declaring that key by mistake would merely
  // make the loop above skip it.
  EXPECT_FALSE(account_key(*brokers::DRIVERS.find("choice"), "api_base_url"));
  EXPECT_EQ(snapshot(), before);
  // What every driver declares is taken, and so are the names the book keeps.
  for (const auto& [broker, d] : brokers::DRIVERS) {
    // An empty login_method and a public callback are taken for each broker, although no driver
    // lists these two as fields of its own here.
    Json creds = {{"login_method", ""}, {"callback", "public"}};
    for (const std::string& key : names)
      if (account_key(*d, key)) creds[key] = "v";
    // Saved as an admin, since a field marked as a server address would refuse a member.
    EXPECT_NO_THROW(env.changes.save({{"broker", broker}, {"creds", creds}}, true)) << broker;
  }
}

// Keys stored before saves refused them reach no call: what a driver reads
// beyond its fields comes from the session its login wrote.
TEST_F(AccountsSaveTest, AStoredUndeclaredKeyNeverReachesTheDriver) {
  const std::set<std::string> names = account_and_session_names();
  for (const auto& [broker, d] : brokers::DRIVERS) {
    // Stores all the names at once through env.add, which does not go through save and so can hold
    // keys that a save would refuse.
    Json creds = Json::object();
    for (const std::string& key : names) creds[key] = "https://127.0.0.1:9/" + key;
    env.add("R_" + broker, broker, creds, {{"session_id", "from-login"}});
    const brokers::TextMap seen = env.drivers.account("R_" + broker).creds;
    for (const std::string& key : names) {
      // The session supplies this one, so it is present whether declared or not. The check after
      // the loop shows that the session's value wins over the stored one.
      if (key == "session_id") continue;
      EXPECT_EQ(seen.contains(key), account_key(*d, key)) << broker << " " << key;
    }
    EXPECT_EQ(seen.get("session_id"), "from-login") << broker;
  }
  // Choice's calls follow a base address the login named, on Choice's
  // domain only; one saved by a member is never followed.
  const auto book_url = [&](const std::string& ref) {
    // Builds the request and looks at its URL without sending it.
    return wire(env.drivers.driver(ref).order_book(env.drivers.account(ref))).url;
  };
  const std::string path = "/api/OpenAPI/V2/OrderBookV2";
  // The stored key points to another host in all three cases. Without a base address in the
  // session, or with one outside the broker's domain, the default host is used; a host inside the
  // domain is followed, but its path "/x" is dropped.
  const std::pair<Json, std::string> cases[] = {
      {Json{{"session_id", "s"}}, "https://finx.choiceindia.com" + path},
      {Json{{"session_id", "s"}, {"api_base_url", "https://127.0.0.1:9"}}, "https://finx.choiceindia.com" + path},
      {Json{{"session_id", "s"}, {"api_base_url", "https://finx2.choiceindia.com/x"}},
       "https://finx2.choiceindia.com" + path},
  };
  for (const auto& [session, url] : cases) {
    env.add("CH", "choice", {{"api_key", "k"}, {"api_base_url", "https://127.0.0.1:9"}}, session);
    EXPECT_EQ(book_url("CH"), url) << session.dump();
    // Removes the account so that the next session is tried on a fresh row.
    env.store.sql().x("DELETE FROM accounts WHERE account_ref='CH'");
  }
}

TEST_F(AccountsSaveTest, OnlyTheAdminsSettingsMoveACallOfAnAccountSavedBefore) {
  // Keys stored before they were refused: neither moves a call.
  env.add("J", "jainam", {{"api_key", "k"}, {"api_url", "https://127.0.0.1:9"}, {"xts_host", "127.0.0.1:9"}},
          {{"access_token", "tok"}});
  // Fetches the account and driver anew on each call, so the settings written between the two
  // checks take effect.
  const auto book_url = [&] {
    const brokers::Account a = env.drivers.account("J");
    return wire(env.drivers.driver("J").order_book(a)).url;
  };
  EXPECT_EQ(book_url(), "https://smpb.jainam.in:5000/interactive/orders");
  // The same key name that had no effect in the account's own creds does move the call when it
  // stands in the settings under brokers and the broker's name.
  env.store.kv().put("settings", Json{{"brokers", {{"jainam", {{"api_url", "https://xts.jainam.example"}}}}}});
  EXPECT_EQ(book_url(), "https://xts.jainam.example/interactive/orders");
}

TEST_F(AccountsSaveTest, OnlyAnAdminSetsOrChangesATypedAddressAndTheAuditSaysSo) {
  auto& d = test::install_test_driver("thost", "Test Host", "https://127.0.0.1:1");
  // The last flag marks the host field as a server address, which brings in the admin rule. The
  // api_key field lacks it, so a member can change that key below.
  d.cred_fields = {{"api_key", "API key"}, {"host", "Server address", false, false, "", true}};
  const std::string member_refused =
      "Only an admin can set or change the Server address of an account: every key of the account is sent to it.";
  EXPECT_EQ(test::refusal([&] {
              env.changes.save({{"broker", "thost"}, {"creds", {{"host", "https://h1.example"}}}});
            }),
            member_refused);
  const std::string ref = env.changes.save({{"broker", "thost"}, {"creds", {{"host", "https://h1.example"}}}}, true);
  EXPECT_EQ(audits("account_saved").back()["addresses_set_by_admin"], Json::array({"host"}));
  // The same value sent again, or none, changes nothing: a member may save.
  for (const Json& host : {Json("https://h1.example"), Json(""), Json()}) {
    // Also sends a new api_key and label, to show that a member's save goes through when the
    // address is the same, empty or null. The audit then has no addresses_set_by_admin entry, as
    // none was set.
    env.changes.save({{"account_ref", ref}, {"label", "x"}, {"creds", {{"api_key", "k2"}, {"host", host}}}});
    EXPECT_FALSE(audits("account_saved").back().contains("addresses_set_by_admin"));
  }
  EXPECT_EQ(test::refusal([&] {
              env.changes.save({{"account_ref", ref}, {"creds", {{"host", "https://h2.example"}}}});
            }),
            member_refused);
  // The refused save left the earlier address in place.
  EXPECT_EQ(env.creds(ref)["host"], "https://h1.example");
}

// The app's key and secret go to a typed server address: it is checked when
// saved and again when used (a value stored before the check).
TEST_F(AccountsSaveTest, ATypedServerAddressIsHttpsWithAHostAtSaveAndAtUse) {
  // Offered with the second phase of brokers: made as the driver table would.
  brokers::install_driver("nirmalbang", brokers::resolve_linked("xts_brokers", "NirmalBang").factory());
  // Takes the driver out of the shared table when the test ends, even by an early return.
  // Otherwise later tests that walk the whole table would meet a broker it does not normally hold.
  struct Withdrawn {
    ~Withdrawn() { brokers::uninstall_driver("nirmalbang"); }
  } withdrawn;
  const std::string rule =
      "XTS server address must be an https address with a host, in ASCII letters (a host in other letters in its "
      "xn-- form), with no user name in it";
  // A bare host gets https, blanks at the ends are dropped, and a path that already ends in
  // /interactive/ is not doubled. A scheme in capitals and an IPv6 host with a port are kept as
  // typed.
  const std::pair<std::string, std::string> taken[] = {
      {"xts.broker.example:3000", "https://xts.broker.example:3000/interactive/orders"},
      {" https://xts.broker.example/interactive/ ", "https://xts.broker.example/interactive/orders"},
      {"HTTPS://[::1]:8443", "HTTPS://[::1]:8443/interactive/orders"},
  };
  // A host past a DNS name's length, and an address past the longest kept,
  // are told that their length is why.
  const std::string too_long =
      "XTS server address is too long: an address holds at most 2048 characters, and its host at most 253";
  // The first host has 10008 characters, well over 253; the second address has 27 + 3000 = 3027,
  // over 2048. The non-ASCII host is written as two joined literals because the "c" that follows
  // would be read as part of the hex escape.
  const std::pair<std::string, std::string> refused[] = {
      {std::string(10000, 'x') + ".example", too_long},
      {"https://xts.broker.example/" + std::string(3000, 'p'), too_long},
      {"http://10.0.0.5:3000", rule},
      {"HTTP://xts.broker.example", rule},
      {"https://user:pw@xts.broker.example", rule},
      {"user@xts.broker.example", rule},
      {"xts.broker.example\r\nX-Injected: 1", rule},
      {"https://xts.broker.example/a\r\nb", rule},
      {"https://b\xc3\xbc" "cher.example", rule},
      {"javascript:alert(1)", rule},
      {"javascript://xts.broker.example", rule},
      {"https://xts.broker.example:abc", rule},
      {"https://xts.broker.example:", rule},
      {"https://", rule},
      {"://xts.broker.example", rule},
  };
  const auto book_url = [&] { return wire(env.drivers.driver("N").order_book(env.drivers.account("N"))).url; };
  for (const auto& [typed, url] : taken) {
    SCOPED_TRACE(typed);
    const std::string ref = env.changes.save({{"broker", "nirmalbang"}, {"creds", {{"xts_host", typed}}}}, true);
    // The text is stored as typed, blanks included. It is put into shape each time a call is
    // built, which the next check shows.
    EXPECT_EQ(env.creds(ref)["xts_host"], typed);
    env.add("N", "nirmalbang", {{"xts_host", typed}}, {{"access_token", "t"}});
    EXPECT_EQ(book_url(), url);
  }
  for (const auto& [typed, why] : refused) {
    SCOPED_TRACE(typed.substr(0, 40));
    // Taken anew in each round, because env.add at the end of the round before has changed the
    // store.
    const std::string before = snapshot();
    EXPECT_EQ(test::refusal([&] {
                env.changes.save({{"broker", "nirmalbang"}, {"creds", {{"xts_host", typed}}}}, true);
              }),
              "The " + why + ".");
    EXPECT_EQ(snapshot(), before);
    // Puts the value in the store without a save, as one kept from before the check, so that the
    // refusal must come from building the call. That message starts with the broker's label and
    // has no full stop.
    env.add("N", "nirmalbang", {{"xts_host", typed}}, {{"access_token", "t"}});
    EXPECT_EQ(test::refusal(book_url), "Nirmal Bang: the " + why);
  }
}

// ---------------------------------------------------------------- keys the vault's key does not open

class LostKeyTest : public MergeTest {
 protected:
  // The vault key the rows were sealed under before it was lost.
  test::TempDir old_dir;
  // A vault over a different folder has a different key, so the environment's own vault cannot
  // open what this one seals. The folder must be declared first, since the vault is built from its
  // path.
  Vault old_key{old_dir.str()};
  void seal_under_old_key(const std::string& ref, const Json& creds) {
    // Replaces the creds of an existing row; with an unknown reference the update would match
    // nothing and the test would go on unnoticed.
    env.store.sql().x("UPDATE accounts SET creds=? WHERE account_ref=?", {old_key.seal(creds), ref});
  }
  std::string token(const std::string& ref) { return row(ref)["creds"].get<std::string>(); }
  // Gives an empty list when nothing was ever set aside, so tests need not tell a missing entry
  // from an empty one.
  Json aside(const std::string& ref) { return env.store.kv().get(std::string(ASIDE_KEY) + ref, Json::array()); }
};

// Uses OLD from the base set-up, with its creds sealed again under the lost key.
TEST_F(LostKeyTest, ASaveKeepsAnUnopenedTokenOrSetsItAside) {
  const Json keys{{"api_key", "k-old"}, {"pin", "1111"}};
  seal_under_old_key("OLD", keys);
  const std::string sealed = token("OLD");
  EXPECT_EQ(env.changes.unopened(), std::vector<std::string>{"OLD"});

  // Nothing new: the token stays byte for byte, and the old key still opens it.
  env.changes.save({{"account_ref", "OLD"}, {"label", "Renamed"}, {"creds", {{"api_key", ""}}}});
  // The row was updated, as the new label shows, yet the sealed text is untouched. Sealing again
  // here would store an empty set of keys over ones that can still be recovered.
  EXPECT_EQ(token("OLD"), sealed);
  EXPECT_EQ(row("OLD")["label"], "Renamed");
  EXPECT_EQ(aside("OLD"), Json::array());

  // Keys typed in again are sealed under the new key; the old token is set aside.
  env.changes.save({{"account_ref", "OLD"}, {"creds", {{"api_key", "k-new"}}}});
  // The old pin is missing because it could not be read. The result holds just what was typed, and
  // the rest waits in the set-aside entry.
  EXPECT_EQ(env.creds("OLD"), (Json{{"api_key", "k-new"}, {"_at", stamp()}}));
  const Json kept = aside("OLD");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["account_ref"], "OLD");
  EXPECT_EQ(old_key.open(kept[0]["creds"].get<std::string>()), keys);
  EXPECT_TRUE(audits("account_saved").back()["unopened_creds_set_aside"]);
  // The row now holds a token that the current key opens, so the account leaves the list of
  // unopened ones.
  EXPECT_TRUE(env.changes.unopened().empty());
}

// The original key put back: the book on that key gives the set-aside keys
// back where the account's own token does not open, a merged account's
// over its own, and sets the token it does not open aside in its turn.
TEST_F(LostKeyTest, SetAsideKeysComeBackOnlyWhereTheAccountsOwnTokenDoesNotOpen) {
  const Json own{{"api_key", "k-old"}, {"pin", "1111"}}, merged{{"api_key", "k-merged"}};
  seal_under_old_key("OLD", own);
  env.changes.save({{"account_ref", "OLD"}, {"creds", {{"api_key", "k-new"}}}});  // sets the old token aside
  Json entries = aside("OLD");
  // A second entry, from another account that was merged in. It comes later in the list and holds
  // just an api_key, to show how the two are layered.
  entries.push_back(Json{{"creds", old_key.seal(merged)}, {"account_ref", "SRC"}});
  env.store.kv().put(std::string(ASIDE_KEY) + "OLD", entries);
  // An account whose token the original key opens keeps it.
  env.add("KEPT", "tkeys");
  seal_under_old_key("KEPT", own);
  env.store.kv().put(std::string(ASIDE_KEY) + "KEPT",
                Json::array({Json{{"creds", old_key.seal(merged)}, {"account_ref", "KEPT"}}}));
  const std::string typed_in = token("OLD"), kept = token("KEPT");

  // A second set of owners over the same store, but with the original key in place of the
  // environment's.
  AccountOwners original(env.store, old_key, env.settings);
  EXPECT_EQ(original.changes.restore_set_aside(), std::vector<std::string>{"OLD"});
  // Worked out in list order: the account's own entry gives k-old and 1111, then the merged one
  // replaces api_key with k-merged and leaves the pin alone.
  EXPECT_EQ(old_key.open(token("OLD")), (Json{{"api_key", "k-merged"}, {"pin", "1111"}}));
  const Json left = aside("OLD");
  // Both entries were opened and used up, and the token they displaced took their place, so one
  // entry is left. The original key does not open it, which is why it is kept rather than lost.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["creds"], typed_in);
  // This account's token opens under the original key, so its entry is neither applied nor
  // removed.
  EXPECT_EQ(token("KEPT"), kept);
  EXPECT_EQ(aside("KEPT").size(), 1u);
  // Nothing more to give back: a second run changes nothing.
  EXPECT_TRUE(original.changes.restore_set_aside().empty());
}

// The entries set aside are stored in the text they always had, and one
// that came without its time goes back without it.
TEST_F(LostKeyTest, SetAsideEntriesKeepTheirStoredText) {
  seal_under_old_key("OLD", {{"api_key", "k-old"}});
  const std::string old_token = token("OLD");
  env.changes.save({{"account_ref", "OLD"}, {"creds", {{"api_key", "k-new"}}}});
  const std::string key = std::string(ASIDE_KEY) + "OLD";
  // Compares the raw text, so the order of the fields and the blanks after commas and colons count
  // as part of the stored format.
  EXPECT_EQ(env.store.kv().get_text(key),
            R"([{"creds": ")" + old_token + R"(", "account_ref": "OLD", "at": ")" + stamp() + R"("}])");

  // Given back under the original key, the entries it does not open stay
  // as they were, and the token it does not open joins them.
  test::TempDir third_dir;
  // Sealed under a third key, which neither the environment's vault nor the original one opens,
  // and stored below without a time.
  const std::string other = Vault(third_dir.str()).seal(Json{{"api_key", "k-other"}});
  const std::string kept = R"([{"creds": ")" + old_token + R"(", "account_ref": "OLD", "at": ")" + stamp() + R"("}, )" +
                           R"({"creds": ")" + other + R"(", "account_ref": "SRC"}])";
  // Written as text, so that the test fixes every character instead of leaving the form to the
  // JSON writer.
  env.store.kv().put_text(key, kept);
  const std::string typed_in = token("OLD");
  AccountOwners original(env.store, old_key, env.settings);
  EXPECT_EQ(original.changes.restore_set_aside(), std::vector<std::string>{"OLD"});
  const Json left = aside("OLD");
  ASSERT_EQ(left.size(), 2u);
  // The opened entry is gone, the foreign one is unchanged and still without a time, and the
  // displaced token follows it. The new time is copied from the entry itself, so its place and
  // form are checked but not its value.
  EXPECT_EQ(env.store.kv().get_text(key), R"([{"creds": ")" + other + R"(", "account_ref": "SRC"}, )" +
                                              R"({"creds": ")" + typed_in + R"(", "account_ref": "OLD", "at": ")" +
                                              left[1]["at"].get<std::string>() + R"("}])");
}

// Combining keys needs both tokens opened. When one cannot be, treating it as having no keys would
// lose them, so the merge keeps a usable token and sets the other aside.
TEST_F(LostKeyTest, AMergeNeverSealsAnUnopenedTokenAsEmpty) {
  const Json old_keys{{"api_key", "k-old"}}, new_keys{{"api_key", "k-new"}};
  struct Case {
    bool dst_lost, src_lost;
    Json dst_creds;             // what the destination opens to afterwards (null: its token unchanged)
    std::vector<Json> aside;    // the tokens set aside, as the old key opens them
  };
  // With just the destination lost, the source's keys take over and the old token is set aside.
  // With just the source lost, the destination keeps its keys. With both lost, the destination's
  // token stays and the source's is set aside.
  const std::vector<Case> cases = {
      {true, false, new_keys, {old_keys}},
      {false, true, old_keys, {new_keys}},
      {true, true, nullptr, {new_keys}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dst_lost) + std::to_string(c.src_lost));
    // Clears entries left by the case before, which would otherwise be counted in this one, as all
    // cases use the same two references.
    env.store.sql().x("DELETE FROM kv WHERE k LIKE 'creds_aside:%'");
    env.add("DST", "tkeys", old_keys);
    env.add("SRC", "tkeys", new_keys);
    if (c.dst_lost) seal_under_old_key("DST", old_keys);
    if (c.src_lost) seal_under_old_key("SRC", new_keys);
    const std::string before = token("DST");
    env.changes.merge_into("SRC", "DST");
    if (c.dst_creds.is_null())
      EXPECT_EQ(token("DST"), before);
    else
      EXPECT_EQ(env.creds("DST"), c.dst_creds);
    // The entries stand under the destination, whichever account the token came from, since the
    // source no longer exists after the merge.
    const Json kept = aside("DST");
    ASSERT_EQ(kept.size(), c.aside.size());
    for (std::size_t i = 0; i < kept.size(); ++i)
      EXPECT_EQ(old_key.open(kept[i]["creds"].get<std::string>()), c.aside[i]);
    env.store.sql().x("DELETE FROM accounts WHERE account_ref='DST'");
  }
}

// ---------------------------------------------------------------- delete, stale drafts

TEST_F(AccountsSaveTest, DeleteTakesTheAccountOffOnlyTheStrategiesThatMapIt) {
  env.add("A", "tkeys");
  env.add("B", "tkeys");
  // The list also holds a null and an empty object. Neither maps the account, so both must be
  // stepped over and kept in place.
  add_strategy("S1", R"({"accounts": [{"account_ref": "A"}, null, {}, {"account_ref": "B"}], "x": 1})");
  add_strategy("S2", R"({"accounts": [{"account_ref": "A", "lots": 2}]})");
  add_strategy("S3", R"({"accounts":[{"account_ref":"B"}]})");  // compact: a rewrite would show
  // Empty settings are not JSON; the delete must pass over them without failing and without
  // writing anything there.
  add_strategy("S4", "");
  env.store.sql().x("INSERT INTO orders(order_ref, account_ref) VALUES('o1','A')");

  env.changes.remove("A");
  EXPECT_FALSE(env.stored("A"));
  EXPECT_EQ(strategy_accounts("S1"), loads(R"([null, {}, {"account_ref": "B"}])"));
  EXPECT_EQ(strategy_accounts("S2"), Json::array());
  EXPECT_EQ(env.store.sql().one("SELECT settings FROM strategies WHERE id='S3'").value()["settings"],
            R"({"accounts":[{"account_ref":"B"}]})");
  EXPECT_EQ(env.store.sql().one("SELECT settings FROM strategies WHERE id='S4'").value()["settings"], "");
  // Order history keeps its account as a record.
  EXPECT_TRUE(env.store.sql().one("SELECT 1 AS x FROM orders WHERE account_ref='A'"));

  // Deleting an account that does not exist is no error, and it is still recorded in the audit.
  env.changes.remove("gone");
  EXPECT_EQ(audits("account_deleted"), loads(R"([{"account_ref": "A"}, {"account_ref": "gone"}])"));
}

TEST_F(AccountsSaveTest, FailedDeleteLeavesTheAccountAndItsMappings) {
  env.add("A", "tkeys");
  add_strategy("S1", R"({"accounts": [{"account_ref": "A"}]})");
  // Stops the step that takes the account out of a strategy, so the delete fails partway through.
  env.store.sql().x("CREATE TRIGGER boom BEFORE UPDATE ON strategies BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
  std::string before = snapshot();
  EXPECT_THROW(env.changes.remove("A"), DbError);
  EXPECT_EQ(snapshot(), before);
  EXPECT_NE(sqlite3_get_autocommit(raw_connection(env.store)), 0);

  // Inside a caller's transaction only the delete's own part is undone.
  env.store.sql().x("BEGIN");
  env.store.sql().x("UPDATE accounts SET label='renamed' WHERE account_ref='A'");
  EXPECT_THROW(env.changes.remove("A"), DbError);
  // A value of 0 means a transaction is still open: the failed delete must not end the one its
  // caller began. The commit that follows then keeps the caller's rename.
  EXPECT_EQ(sqlite3_get_autocommit(raw_connection(env.store)), 0);
  env.store.sql().x("COMMIT");
  EXPECT_EQ(row("A")["label"], "renamed");
  EXPECT_EQ(strategy_accounts("S1"), loads(R"([{"account_ref": "A"}])"));
}

TEST_F(AccountsSaveTest, StaleDraftsGoAfterADay) {
  // One draft on each side of the one-day limit, at 23 and 25 hours, plus a finished account of 48
  // hours that age alone must not remove.
  env.add("D23", "tkeys", Json::object(), Json::object(), {{"draft", 1}, {"created_at", stamp(23)}});
  env.add("D25", "tkeys", Json::object(), Json::object(), {{"draft", 1}, {"created_at", stamp(25)}});
  env.add("OLD", "tkeys", Json::object(), Json::object(), {{"draft", 0}, {"created_at", stamp(48)}});
  add_strategy("S1", R"({"accounts": [{"account_ref": "D25"}, {"account_ref": "OLD"}]})");
  env.changes.drop_stale_drafts();
  EXPECT_TRUE(env.stored("D23"));
  EXPECT_FALSE(env.stored("D25"));
  EXPECT_TRUE(env.stored("OLD"));
  // A dropped draft is taken off its strategies and audited just as in an ordinary delete.
  EXPECT_EQ(strategy_accounts("S1"), loads(R"([{"account_ref": "OLD"}])"));
  EXPECT_EQ(audits("account_deleted"), loads(R"([{"account_ref": "D25"}])"));
  // With a limit of 22 hours the draft of 23 hours is now too old.
  env.changes.drop_stale_drafts(22);
  EXPECT_FALSE(env.stored("D23"));
}

// ---------------------------------------------------------------- list, paper account

TEST_F(AccountsSaveTest, ListShowsEachAccountWithoutItsSecrets) {
  EXPECT_EQ(env.list.list(), Json::array());
  env.add("K", "tkeys", {{"api_key", "KEY-VALUE-1"}, {"api_secret", "SECRET-VALUE-2"}, {"pin", ""},
                         {"callback", "local"}},
          {{"access_token", "TOKEN-VALUE-3"}, {"_at", stamp()}},
          {{"created_at", stamp(1)}, {"session_day", "2025-01-31"}, {"client_code", "AB12"}, {"multiplier", 2.5}, {"kill", 1}, {"draft", 1},
           {"risk", R"({"sync": {"every": 5}})"}, {"profile", R"({"name": "Ann"})"}});
  env.add("P", "paper", Json::object(), Json::object(), {{"created_at", stamp(2)}, {"risk", ""}});
  // The broker has no driver and the creds are not a sealed token. The account must still be
  // listed, with empty values, instead of breaking the list for the others.
  env.add("U", "nobroker", Json::object(), Json::object(), {{"created_at", stamp(0)}, {"creds", "not a token"}});
  test::AccountsTestPeer::health(env.health)["K"] = {{"available", "100"}};
  env.roles.set_roles({{"K", "standby"}}, {{"K", "office"}});
  env.store.kv().put(std::string(LOGOUT_KEY) + "U", "2025-01-31T09:00:00.000+05:30");

  Json list = env.list.list();
  ASSERT_EQ(list.size(), 3u);
  // Sorted by creation time, oldest first: P at two hours, K at one, U at none. They were added as
  // K, P, U, so the order of adding would give a different list.
  const Json& p = list[0];
  const Json& k = list[1];
  const Json& u = list[2];
  std::vector<std::string> keys;
  for (const auto& [key, v] : k.items()) keys.push_back(key);
  // Fixes the order of the fields as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"account_ref", "broker", "broker_label", "label", "client_code",
                                            "multiplier", "enabled", "mode", "kill", "role", "main_label",
                                            "creds_set", "logged_in", "session", "login_kind", "health",
                                            "login_method", "callback_mode", "risk", "draft", "profile",
                                            "orders_supported", "logged_out_at"}));

  EXPECT_EQ(p["account_ref"], "P");
  EXPECT_EQ(p["broker_label"], "Paper (simulated)");
  EXPECT_EQ(p["login_kind"], "none");
  EXPECT_EQ(p["orders_supported"], true);
  // A paper account counts as logged in without any session.
  EXPECT_EQ(p["logged_in"], true);
  // The risk column was stored as empty text and is shown as an empty object.
  EXPECT_EQ(p["risk"], Json::object());
  EXPECT_EQ(p["profile"], Json::object());
  EXPECT_EQ(p["callback_mode"], "public");

  EXPECT_EQ(k["broker_label"], "Test Keys");
  EXPECT_EQ(k["multiplier"], 2.5);
  EXPECT_EQ(k["enabled"], true);
  EXPECT_EQ(k["kill"], true);
  EXPECT_EQ(k["draft"], true);
  EXPECT_EQ(k["role"], "standby");
  EXPECT_EQ(k["main_label"], "office");
  // Shows which keys have a value, by name only. The pin was stored empty and is therefore not
  // listed.
  EXPECT_EQ(k["creds_set"], (Json{"api_key", "api_secret", "callback"}));
  EXPECT_EQ(k["logged_in"], true);
  EXPECT_EQ(k["session"]["logged_in_at"], stamp());
  EXPECT_EQ(k["login_kind"], "token");
  EXPECT_EQ(k["health"], (Json{{"available", "100"}}));
  // No method was stored, so the driver's first one is shown.
  EXPECT_EQ(k["login_method"], "keys");
  EXPECT_EQ(k["callback_mode"], "local");
  EXPECT_EQ(k["risk"], (Json{{"sync", {{"every", 5}}}}));
  EXPECT_EQ(k["profile"], (Json{{"name", "Ann"}}));
  EXPECT_EQ(k["logged_out_at"], nullptr);

  EXPECT_EQ(u["broker_label"], "nobroker");
  EXPECT_EQ(u["login_kind"], "");
  EXPECT_EQ(u["login_method"], "");
  EXPECT_EQ(u["orders_supported"], false);
  EXPECT_EQ(u["creds_set"], Json::array());
  EXPECT_EQ(u["health"], Json::object());
  EXPECT_EQ(u["logged_in"], false);
  EXPECT_EQ(u["logged_out_at"], "2025-01-31T09:00:00.000+05:30");

  // Searches the whole written list, so a secret would be found in any field, including ones the
  // checks above do not look at.
  std::string text = dumps(list);
  for (const char* secret : {"KEY-VALUE-1", "SECRET-VALUE-2", "TOKEN-VALUE-3"})
    EXPECT_EQ(text.find(secret), std::string::npos) << "a secret is shown";
}

// The list keeps each account's health text between funds checks: a check
// shows in the next list, a list without one is the same text, and the kept
// text is the one a fresh write gives. A merge shows the moved record.
TEST_F(AccountsSaveTest, ListShowsTheLatestHealthRecord) {
  env.add("A", "tkeys", {{"api_key", "a"}}, Json::object(), {{"created_at", stamp(2)}});
  env.add("B", "tkeys", {{"api_key", "b"}}, Json::object(), {{"created_at", stamp(1)}});
  AccountHealth& book = env.health;
  // Reads the list text anew each time. Position 0 is A, the older account, and position 1 is B.
  auto health = [&](size_t at) { return loads(env.list.list_text())[at]["health"]; };
  const std::string before = env.list.list_text();
  EXPECT_EQ(health(0), Json::object());

  const Json first = {{"checked_at", stamp()}, {"funds", {{"available", "100"}}}};
  book.set_health("A", first);
  const std::string kept = env.list.list_text();
  EXPECT_NE(kept, before);
  EXPECT_EQ(loads(kept)[0]["health"], first);
  // Listing again with no change in between gives the same text, and so does setting an equal
  // record again below.
  EXPECT_EQ(env.list.list_text(), kept);
  book.set_health("A", first);
  EXPECT_EQ(env.list.list_text(), kept);

  const Json second = {{"checked_at", stamp()}, {"error", "down"}};
  book.set_health("A", second);
  // A new record replaces the one before it as a whole: the earlier funds are gone, and B's empty
  // health is unaffected.
  EXPECT_EQ(health(0), second);
  EXPECT_EQ(health(1), Json::object());

  // B had no record of its own, so what it shows afterwards can only have come from A.
  env.changes.merge_into("A", "B");
  const Json after = loads(env.list.list_text());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["account_ref"], "B");
  EXPECT_EQ(after[0]["health"], second);
}

TEST_F(AccountsSaveTest, EnsurePaperMakesOnePaperAccount) {
  env.changes.ensure_paper();
  // The second call finds the account made by the first and adds nothing.
  env.changes.ensure_paper();
  EXPECT_EQ(Json(env.store.sql().q("SELECT broker, label, mode FROM accounts")),
            loads(R"([{"broker": "paper", "label": "Paper 1", "mode": "paper"}])"));

  AccountsEnv other;
  // A paper account that is disabled, still a draft and named otherwise is enough: none is added
  // beside it.
  other.add("sim", "paper", Json::object(), Json::object(), {{"label", "Sim"}, {"enabled", 0}, {"draft", 1}});
  other.changes.ensure_paper();
  EXPECT_EQ(other.store.sql().q("SELECT account_ref FROM accounts").size(), 1u);
}

}  // namespace
}  // namespace executor
