// The road of one signed alert: the stand-in signal service
// (tests/peers/signal_service.js) sends it over wss, the link hands it to the
// real engine through the composition root's adapter, and the engine
// journals paper orders and acknowledges the alert back to the service.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "executor/accounts/recorder.h"
#include "executor/brokers/registry.h"
#include "executor/net/http_client.h"
#include "executor/autologin/autologin.h"
#include "executor/sources/source_engine.h"
#include "executor/sources/signal_source.h"
#include "executor/ledger/alerts.h"
#include "executor/store/sql/sql.h"
#include "executor/accounts/live_switch.h"
#include "executor/engine/notices/notices.h"
#include "tests/support/broker_venue.h"
#include "tests/support/engine_env.h"
#include "tests/support/scoped_env.h"
#include "tests/support/signal_service.h"
#include "tests/support/test_driver.h"

namespace executor {
namespace test_signal_flow {

// Members are built in the order they are declared and destroyed in reverse, and that order
// matters here: adapter refers to env.engine, link refers to adapter, env and the service's
// certificate, and control refers to env's io context and the service. A member moved above one it
// uses would be built from an object that does not exist yet.
class SignalFlow : public ::testing::Test {
 protected:
  SignalFlow() {
    // The constructor body runs once link already exists, so the account, the source's settings
    // and its secret are in place before a test spawns link.run(), not before link is constructed.
    env.add_paper("P1");
    // SQLite then does not wait for the disk after each write. That costs durability in a power
    // cut, which does not matter for a test's database.
    env.store.sql().x("PRAGMA synchronous=OFF");
    env.set(Json{{"sources",
                  {{"zentrovia",
                    {{"enabled", true}, {"address", service.address()},
                     {"keys", Json::array({Json{{"key", "k1"}, {"client", "U1"}}})}}}}}});
    // The secret is stored sealed, under a name made of the source and the key, here zentrovia and
    // k1. Its value has to equal the one each test hands to /ctl/setup, because the two sides must
    // share it for a signed alert to be accepted.
    env.store.kv().put("src_secret:zentrovia:k1", env.acc_env.vault.seal(Json{{"secret", "secret-one"}}));
  }
  ~SignalFlow() override {
    // A test that ends before it spawns the link leaves task empty, and there is nothing to
    // cancel. Otherwise cancelling is only a request: the wait drives the coroutine to its end
    // while link, which it runs in, is still alive.
    if (task.valid()) {
      task.cancel();
      env.run(task.wait());
    }
    // The link's own tasks are stopped before the placement tasks, so the source that feeds alerts
    // in is quiet before the side that carries out orders is shut down.
    env.run(link.stop_tasks());
    env.run(env.engine.placement().tasks().stop());
  }

  Json ctl(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    return control.ctl(method, path, body);
  }
  void until(const std::function<bool()>& ready, const std::string& what) { control.until(ready, what); }

  test::SignalService service;
  test::EngineEnv env;
  EngineSource adapter{env.engine};
  SignalSource link{adapter, {env.acc_env.rows, env.acc_env.roles}, env.store, env.settings, env.acc_env.vault, env.clock, env.keyring,
                    LinkOptions{service.ca.ca_cert.string()}};
  test::ServiceControl control{env.acc_env.io, service};
  net::Task task;
};

TEST_F(SignalFlow, ASignedAlertEndsInJournalledPaperOrdersAndItsAck) {
  ctl("POST", "/ctl/setup", Json{{"keys", {{"k1", {{"secret", "secret-one"}, {"client", "U1"}}}}}});
  // The link runs on the same io context that control was given, so it makes progress while the
  // test waits in until().
  task = net::spawn(env.acc_env.io.get_executor(), link.run());
  // The alert is posted only after the service has logged a hello, which shows that the link is
  // connected and can receive it.
  until([&] { return ctl("GET", "/ctl/log")["hellos"].size() >= 1; }, "the hello");

  const Json msg = test::entry_alert("flow-1", "U1");
  // The service picks the sequence number and returns it. The same number must come back in the
  // acknowledgement and end up as the highest one stored for this source and client.
  const std::int64_t seq = ctl("POST", "/ctl/alert", Json{{"client", "U1"}, {"msg", msg}})["seq"].get<std::int64_t>();

  Json acks;
  until(
      [&] {
        // The log holds all that was received so far, so each poll builds the list anew instead of
        // adding the same frames again.
        acks = Json::array();
        const Json log = ctl("GET", "/ctl/log");
        for (const Json& f : log["received"])
          if (f.value("t", "") == "ack") acks.push_back(f);
        return !acks.empty();
      },
      "the acknowledgement");
  EXPECT_EQ(acks[0]["id"], "flow-1");
  EXPECT_EQ(acks[0]["seq"], seq);
  EXPECT_EQ(acks[0]["result"], "traded");
  ASSERT_EQ(acks[0]["orders"].size(), 1u);

  auto rows = env.store.sql().q("SELECT strategy, account_ref, side, qty, alert_id FROM orders");
  ASSERT_EQ(rows.size(), 1u);
  // The local strategy id joins the client and the service's own strategy id with a colon: U1 and
  // s1 give U1:s1.
  EXPECT_EQ(rows[0]["strategy"], "U1:s1");
  EXPECT_EQ(rows[0]["account_ref"], "P1");
  EXPECT_EQ(rows[0]["side"], "buy");
  EXPECT_EQ(rows[0]["qty"], 75);
  EXPECT_EQ(rows[0]["alert_id"], "flow-1");
  auto alert = env.store.sql().one("SELECT result, acked FROM alerts WHERE id='flow-1'");
  ASSERT_TRUE(alert.has_value());
  EXPECT_EQ((*alert)["result"], "traded");
  EXPECT_EQ((*alert)["acked"], 1);
  EXPECT_EQ(Alerts(env.store).max_seq("zentrovia", "U1"), seq);
}

TEST_F(SignalFlow, AnAlertIsCapturedWithItsAcknowledgementWhileRecording) {
  Recorder rec(env.acc_env.settings, env.acc_env.dir.str(), &env.acc_env.rows);
  env.acc_env.gateway.set_recorder(&rec);
  rec.set(1);
  ctl("POST", "/ctl/setup", Json{{"keys", {{"k1", {{"secret", "secret-one"}, {"client", "U1"}}}}}});
  task = net::spawn(env.acc_env.io.get_executor(), link.run());
  until([&] { return ctl("GET", "/ctl/log")["hellos"].size() >= 1; }, "the hello");
  Json msg = test::entry_alert("flow-2", "U1");
  // As a path this would climb out of the folder. Each dot becomes %2E and the slash %2F, so ../P1
  // turns into %2E%2E%2FP1, a plain part of one file name, while the captured record keeps the
  // text as it was sent.
  msg["body"]["account_ref"] = "../P1";
  // A field with a secret's name, to show that the capture masks its value: abc must be read back
  // as ***.
  msg["body"]["token"] = "abc";
  ctl("POST", "/ctl/alert", Json{{"client", "U1"}, {"msg", msg}});
  // The account the alert names is free text: it names no account here, and
  // its file stays inside the day's folder.
  const std::filesystem::path file =
      std::filesystem::path(rec.dir) / now_ist().date_str() / "unknown-%2E%2E%2FP1.jsonl";
  until([&] { return std::filesystem::exists(file); }, "the capture");
  // The gateway was given a plain pointer to rec, a local of this test, while the gateway belongs
  // to the fixture and outlives it. It is detached before rec goes away.
  env.acc_env.gateway.set_recorder(nullptr);
  std::ifstream in(file);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  const Json got = loads(line);
  EXPECT_EQ(got["type"], "zentrovia");
  EXPECT_EQ(got["account"], "../P1");
  EXPECT_EQ(got["broker"], "unknown");
  EXPECT_EQ(got["id"], "flow-2");
  EXPECT_EQ(got["body"]["token"], "***");
  EXPECT_EQ(got["ack"]["id"], "flow-2");
  EXPECT_FALSE(got["ack"].value("result", "").empty()) << got["ack"];
}

// A broker whose automatic login is refused for good.
class RefusingDriver : public test::TestDriver {
 public:
  RefusingDriver() : TestDriver("refusing", "Refusing broker", "http://127.0.0.1:1") {
    brokers::LoginMethod automatic;
    automatic.id = "totp";
    automatic.auto_ = true;
    login_methods = {automatic};
  }
  // The body has no co_await or co_return, so this is an ordinary function and not a coroutine:
  // the error is thrown at the call itself, before there is an awaitable to wait on.
  awaitable<brokers::TextMap> login(brokers::Account, Json, brokers::Send) const override {
    throw brokers::BrokerError("Refusing broker: TOTP secret is not valid.");
  }
};

TEST_F(SignalFlow, AnAutomaticLoginThatGivesUpReachesTheServiceAsAProblem) {
  test::ScopedEnv live{"EXECUTOR_ALLOW_LIVE", "1"};
  // The driver is registered first, so that the account added next names a broker that exists.
  brokers::install_driver("refusing", std::make_unique<RefusingDriver>());
  env.acc_env.add("R1", "refusing", Json{{"api_key", "k"}});
  // The callback stands in for the wiring between automatic login and the engine: it passes the
  // problem code and the account on with the text, and those are what the service's problem frame
  // is checked for below.
  AutoLogin autologin(
      env.acc_env.autologin_accounts, env.settings, env.store,
      [this](const std::string& level, const std::string& text, const std::optional<std::string>& problem,
             const std::string& account) { env.engine.notices().notify(level, text, nullptr, problem, "", account); });
  ctl("POST", "/ctl/setup", Json{{"keys", {{"k1", {{"secret", "secret-one"}, {"client", "U1"}}}}}});
  task = net::spawn(env.acc_env.io.get_executor(), link.run());
  until([&] { return ctl("GET", "/ctl/log")["hellos"].size() >= 1; }, "the hello");

  env.run(autologin.tick(env.acc_env.wall.now()));
  // One tick is enough: this refusal makes the login give up at once for the day. The state is
  // asked for by the same test clock that the tick was given.
  ASSERT_TRUE(autologin.state("R1", env.acc_env.wall.today()).gave_up);
  Json problem;
  until(
      [&] {
        const Json log = ctl("GET", "/ctl/log");
        for (const Json& f : log["received"])
          if (f.value("type", "") == "problem") problem = f;
        return !problem.is_null();
      },
      "the problem report");
  EXPECT_EQ(problem["code"], "auto_login_failed");
  EXPECT_EQ(problem["account_ref"], "R1");
  // The driver's message ends in a full stop, which is dropped when the message is set in brackets
  // inside the longer sentence.
  EXPECT_EQ(problem["text"],
            "Refusing broker (R1): automatic login failed (Refusing broker: TOTP secret is not valid). Log in from "
            "the Accounts page.");
}

// The problem frames the service has received so far.
std::vector<Json> problems_of(const Json& log) {
  // Problem frames are told apart by "type", while acknowledgements carry "t". Both lookups have a
  // default, so frames without the field are passed over, and the order of the log is kept.
  std::vector<Json> out;
  for (const Json& f : log["received"])
    if (f.value("type", "") == "problem") out.push_back(f);
  return out;
}

TEST_F(SignalFlow, AnAlertRefusedForItsExchangeIsNamedToTheServiceAndNotInTheNotice) {
  ctl("POST", "/ctl/setup", Json{{"keys", {{"k1", {{"secret", "secret-one"}, {"client", "U1"}}}}}});
  task = net::spawn(env.acc_env.io.get_executor(), link.run());
  until([&] { return ctl("GET", "/ctl/log")["hellos"].size() >= 1; }, "the hello");

  Json msg = test::entry_alert("flow-bfo-7", "U1");
  // Only the first leg's exchange is changed, so the refusal can be traced to it and not to
  // another part of the alert.
  msg["body"]["legs"][0]["inst"]["exch"] = "BFO";
  ctl("POST", "/ctl/alert", Json{{"client", "U1"}, {"msg", msg}});
  std::vector<Json> problems;
  // The assignment inside the condition keeps the frames of the last poll, so the checks below
  // look at the same answer that ended the wait.
  until([&] { return !(problems = problems_of(ctl("GET", "/ctl/log"))).empty(); }, "the problem report");
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0]["code"], "refused");
  const std::string text = problems[0]["text"];
  EXPECT_TRUE(text.ends_with("Alert flow-bfo-7 refused: only NSE F&O is supported for now (it had BFO)")) << text;
  // The trader's notice says what the alert had, without its id.
  const Json notices = Notices::stored(env.store);
  // This has to stop the test when the list is empty, because indexing a const Json array past its
  // end is undefined.
  ASSERT_FALSE(notices.empty());
  const std::string shown = notices[0]["text"];
  EXPECT_NE(shown.find("only NSE F&O (NFO) contracts are traded for now, and it had BFO."), std::string::npos) << shown;
  EXPECT_EQ(shown.find("flow-bfo-7"), std::string::npos) << shown;
}

// Both entries of a group refused by a live broker: the trader is told once,
// by the entry's rejection; the service gets that and each refusal.
TEST_F(SignalFlow, EveryRefusalOfAGroupNoneOfWhoseEntriesWentOutReachesTheService) {
  test::ScopedEnv live{LIVE_ENV, std::nullopt};
  const Instrument call("NFO", "NIFTY", "CE", "2026-03-26", "22000", 75);
  const Instrument put("NFO", "NIFTY", "PE", "2026-03-26", "22000", 75);
  test::TempDir dir;
  // The venue's rows use the instruments' own keys, which ties each contract to the symbol and
  // tokens the broker knows it by.
  test::Venue venue(dir, {{call.key(), "NIFTYCE", "T1", "E1", 75, dec("0.05"), 0},
                          {put.key(), "NIFTYPE", "T2", "E2", 75, dec("0.05"), 0}});
  // Each order placed gets a 400 with the same reason, so neither leg of the group goes out.
  venue.place = [](test::Venue&, const test::Received&) {
    return test::Reply::json({{"message", "Insufficient margin"}}, 400);
  };
  auto driver = std::make_unique<test::TestDriver>("flowbroker", "Flow broker", venue.fake.origin());
  driver->masters = {venue.fake.origin() + "/master.csv"};
  brokers::install_driver("flowbroker", std::move(driver));
  env.acc_env.add("L1", "flowbroker", Json::object(), Json{{"access_token", "t1"}});
  env.add_strategy("U1:s1", Json{{"code", "ABCD"}});
  // These columns link the local strategy to the service. The reports are then expected to carry
  // the remote id s1, not the local U1:s1.
  env.store.sql().x("UPDATE strategies SET source='zentrovia', client='U1', remote_id='s1' WHERE id='U1:s1'");
  ctl("POST", "/ctl/setup", Json{{"keys", {{"k1", {{"secret", "secret-one"}, {"client", "U1"}}}}}});
  task = net::spawn(env.acc_env.io.get_executor(), link.run());
  until([&] { return ctl("GET", "/ctl/log")["hellos"].size() >= 1; }, "the hello");

  const std::vector<Planned> planned = {Planned{call, Side::buy, 75, Purpose::open, Json{{"price", 100}}},
                                        Planned{put, Side::buy, 75, Purpose::open, Json{{"price", 100}}}};
  // The group is journalled and executed directly, without an alert. Both rows belong to one
  // group, so the first row's group id stands for the pair.
  auto rows = env.placement().journal("a1", env.engine.registry().strategy("U1:s1"), "L1", planned, "NRML");
  env.run(env.placement().execute_group(rows[0].group_id));
  std::vector<Json> problems;
  // Three are expected from two orders: one broker_rejected for each leg and one entry_rejected
  // for the entry as a whole.
  until([&] { return (problems = problems_of(ctl("GET", "/ctl/log"))).size() >= 3; }, "three problem reports");
  std::vector<std::string> codes;
  for (const Json& p : problems) {
    codes.push_back(p["code"]);
    EXPECT_EQ(p["account_ref"], "L1") << p;
    EXPECT_EQ(p["strategy_id"], "s1") << p;
  }
  // Sorted because the test does not depend on the order in which the reports arrive.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<std::string>{"broker_rejected", "broker_rejected", "entry_rejected"}));
  // One notice for the trader: the entry's rejection, with the broker's reason.
  std::vector<std::string> told;
  // Only notices that quote the broker's reason are counted, so an unrelated notice cannot upset
  // the check that the trader is told once.
  for (const Json& n : Notices::stored(env.store))
    if (const std::string t = n.value("text", ""); t.find("Insufficient margin") != std::string::npos) told.push_back(t);
  ASSERT_EQ(told.size(), 1u) << Notices::stored(env.store);
  EXPECT_NE(told[0].find("Entry rejected on"), std::string::npos) << told[0];
}

}  // namespace
}  // namespace executor
