// The ICICI Direct driver end to end through the accounts layer, against the
// fake broker over TLS on 127.0.0.1, which checks every call's checksum
// against the bytes it received as Breeze does: the login posted back as a
// form and pasted as an address, the stored session and profile, the local
// callback refused, an order and the book read that finds it, refused and
// empty book reads, and the zipped master.
#include <gtest/gtest.h>

#include "executor/accounts/accounts.h"
#include "executor/brokers/icici/icici.h"
#include "executor/brokers/kit/crypto.h"
#include "tests/support/accounts_env.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/scoped_env.h"
#include "tests/support/zip_writer.h"

namespace executor {
namespace test_icici_accounts {

using test::FakeBroker;
using test::Received;
using test::Reply;

const std::string API_PATH = "/breezeapi/api/v1";

std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/brokers/icici/fixtures" / name);
}

// Breeze's own check of a signed call: the checksum over the timestamp
// header, the body bytes as received and the app's secret.
bool signed_right(const Received& r, const std::string& secret) {
  const std::string ts = find_header(r.headers, "X-Timestamp").value_or("");
  return find_header(r.headers, "X-Checksum") == "token " + brokers::kit::sha256_hex(ts + r.body + secret);
}

// Answers `reply` to a call signed with `secret`, and Breeze's refusal otherwise.
FakeBroker::Handler checked(Reply reply, std::string secret = "sec-1") {
  return [reply, secret](const Received& r) {
    if (!signed_right(r, secret))
      return Reply::json({{"Success", nullptr}, {"Status", 500}, {"Error", "Request Object is Null"}});
    return reply;
  };
}

const std::string FONSE =
    "Token,InstrumentName,ShortName,Series,ExpiryDate,StrikePrice,OptionType,ExchangeCode,LotSize,TickSize,FreezeQty\n"
    "\"35001\",\"OPTIDX\",\"NIFTY\",\"OPTION\",\"27-Feb-2025\",\"24800\",\"CE\",\"NIFTY 50\",\"75\",\"5\",\"1800\"\n"
    "\"35002\",\"FUTSTK\",\"RELIND\",\"FUTURE\",\"27-Feb-2025\",\"0\",\"XX\",\"RELIANCE\",\"500\",\"10\",\"\"\n";

class IciciAccounts : public ::testing::Test {
 protected:
  IciciAccounts() { vars.set("EXECUTOR_DATA", env.dir.str()); }

  std::vector<Received> seen(const std::string& method, const std::string& path) const {
    return test::requests_to(fake, method, API_PATH + path);
  }
  void logged_in() {
    env.add("I1", "icici", {{"api_key", "ak"}, {"api_secret", "sec-1"}},
            {{"access_token", "dTE6Z29vZA=="}, {"api_session", "53279125"}});
  }

  test::TempDir tmp;
  FakeBroker fake{tmp.path()};
  test::ScopedEnv live{LIVE_ENV, std::nullopt};
  test::ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS",
                        "https://api.icicidirect.com=" + fake.origin() + ",https://directlink.icicidirect.com=" +
                            fake.origin()};
  test::ScopedEnv vars;
  test::AccountsEnv env{fake.ca_file().string()};
  const Instrument nifty{"NFO", "NIFTY", "CE", "2025-02-27", "24800", 75};
};

TEST_F(IciciAccounts, TheLoginComesBackAsAFormOrAPastedAddress) {
  Json details = loads(fixture("customer_details.json"));
  details["Success"]["session_token"] = "dTE6Z29vZA==";
  fake.on("GET", API_PATH + "/customerdetails", Reply::json(details));
  env.add("I1", "icici", {{"api_key", "ak"}, {"api_secret", "sec-1"}});

  // The form Breeze posts to the callback carries no state: the login just
  // started is the one it belongs to.
  const std::string url = env.login.login_url("I1", "https://exec.test/callback/icici").value();
  EXPECT_TRUE(url.starts_with("https://api.icicidirect.com/apiuser/login?api_key=ak&state=")) << url;
  const Json form = {{"API_Session", "53279125"}, {"redirect_uri", "https://exec.test/callback/icici"}};
  ASSERT_EQ(env.login.callback_account("icici", form), "I1");
  Json profile = env.run(env.login.complete_login("I1", form));
  EXPECT_EQ(profile, (Json{{"client_code", "SUDDEPBA"}, {"name", "SUDEEP   BATRA"}}));
  EXPECT_EQ(env.session("I1")["access_token"], "dTE6Z29vZA==");
  EXPECT_EQ(env.session("I1")["api_session"], "53279125");
  EXPECT_EQ(env.drivers.account("I1").creds.get("client_code"), "SUDDEPBA");

  // The pasted address's query names the session its own way.
  Json pasted = {{"apisession", " 53279126 "}};
  env.run(env.login.complete_login("I1", pasted));
  EXPECT_EQ(env.session("I1")["api_session"], "53279126");

  auto calls = seen("GET", "/customerdetails");
  ASSERT_EQ(calls.size(), 4u) << "the login's call and the profile's, twice";
  EXPECT_EQ(calls[0].body, R"({"SessionToken":"53279125","AppKey":"ak"})");
  EXPECT_FALSE(find_header(calls[0].headers, "X-Checksum"));
  EXPECT_EQ(calls[3].body, R"({"SessionToken":"53279126","AppKey":"ak"})");
}

TEST_F(IciciAccounts, TheLocalCallbackIsRefused) {
  auto save = [&](const char* mode) {
    return test::refusal([&] {
      env.changes.save({{"broker", "icici"}, {"creds", {{"api_key", "ak"}, {"api_secret", "s"}, {"callback", mode}}}});
    });
  };
  EXPECT_EQ(save("local"), "This broker sends its login as a form, so it needs this server's own address");
  EXPECT_EQ(save("public"), "no error");
}

TEST_F(IciciAccounts, APlacedOrderIsFoundInTheBook) {
  logged_in();
  fake.on("POST", API_PATH + "/order", checked(Reply::json(loads(fixture("place.json")))));
  Json book = loads(fixture("order_list.json"));
  book["Success"][1]["order_id"] = "202502051400001234";
  fake.on("GET", API_PATH + "/order", checked(Reply::json(book)));

  const brokers::BrokerDriver& drv = env.drivers.order_driver("I1");
  const MasterRow sym{nifty.key(), "NIFTY", "35001", "35001", 75, Decimal("0.05"), 0};
  Order order{"o-1", nifty, Side::buy, 75, Decimal("0.20"), "NRML", "ent-01"};
  brokers::Send send = [this](Request r) { return env.gateway.send("I1", std::move(r), true); };
  const OrderAck ack = env.run(drv.fetch_place(env.drivers.account("I1"), order, sym, send));
  EXPECT_EQ(ack, (OrderAck{true, "202502051400001234", "", false}));
  auto placed = seen("POST", "/order");
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_TRUE(placed[0].body.starts_with(R"({"stock_code":"NIFTY","exchange_code":"NFO","product":"options")"))
      << placed[0].body;
  EXPECT_EQ(find_header(placed[0].headers, "X-SessionToken"), "dTE6Z29vZA==");

  const auto rows = env.run(drv.fetch_order_book(env.drivers.account("I1"), env.gateway.read_send("I1")));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].broker_order_id, *ack.broker_order_id);
  EXPECT_EQ(rows[0].status, BrokerStatus::open);
  // The GET carries its body, signed as sent.
  auto reads = seen("GET", "/order");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_TRUE(reads[0].body.starts_with(R"({"exchange_code":"NFO","from_date":")")) << reads[0].body;
}

TEST_F(IciciAccounts, ARefusedBookRaisesAndNoDataFoundIsEmpty) {
  // A secret the broker does not know fails the checksum: Breeze answers 200.
  env.add("I1", "icici", {{"api_key", "ak"}, {"api_secret", "other"}},
          {{"access_token", "dTE6Z29vZA=="}, {"api_session", "53279125"}});
  const brokers::BrokerDriver& drv = env.drivers.driver("I1");
  auto read = [&] { return env.run(drv.fetch_order_book(env.drivers.account("I1"), env.gateway.read_send("I1"))); };
  fake.on("GET", API_PATH + "/order", checked(Reply::json(loads(fixture("order_list.json")))));
  EXPECT_EQ(test::refusal(read), "ICICI Direct: order book could not be read (HTTP 200): Request Object is Null");

  fake.on("GET", API_PATH + "/order", Reply::json({{"Success", nullptr}, {"Status", 500}, {"Error", "No Data Found"}}));
  EXPECT_TRUE(read().empty());
}

TEST_F(IciciAccounts, TheZippedMasterIsTheDaysSymbolList) {
  logged_in();
  const std::string zip =
      test::zip_of({{"FONSEScripMaster.txt", FONSE}, {"NSEScripMaster.txt", "Token,ShortName\n1,X\n"}});
  fake.on("GET", "/MotherAppMaster/SecurityMaster.zip", Reply{200, {{"Content-Type", "application/zip"}}, zip});
  EXPECT_EQ(env.run(env.masters.load("icici")), 2u);
  // The index's exchange name is the alert's underlying.
  EXPECT_EQ(env.run(env.reads.symbol("I1", nifty)),
            (MasterRow{nifty.key(), "NIFTY", "35001", "35001", 75, Decimal("0.05"), 1800}));
  const Instrument future("NFO", "RELIANCE", "FUT", "2025-02-27", std::nullopt, 500);
  EXPECT_EQ(env.run(env.reads.symbol("I1", future)).broker_symbol, "RELIND");
}

}  // namespace test_icici_accounts
}  // namespace executor
