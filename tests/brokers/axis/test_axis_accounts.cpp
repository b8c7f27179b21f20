// The Axis Direct driver end to end through the accounts layer, against a
// fake Axis on the fake broker (TLS, 127.0.0.1) that unwraps each call's key
// with the test private key (through Node's crypto module) and answers
// sealed: the two-leg login and its callback, an order and the book read that
// prices its fill from the positions, a change that finds the serial number,
// and the replies an order must not take at face value.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "executor/accounts/accounts.h"
#include "executor/brokers/axis/axis.h"
#include "executor/brokers/kit/crypto.h"
#include "executor/core/json_reader.h"
#include "tests/brokers/axis/axis_support.h"
#include "tests/support/accounts_env.h"
#include "tests/support/fake_broker.h"
#include "tests/support/node_crypto.h"
#include "tests/support/scoped_env.h"

namespace executor {
namespace test_axis_accounts {

using brokers::Axis;
using test::FakeBroker;
using test::GoldenRequest;
using test::Received;
using test::Reply;
using namespace test::axis_support;
namespace axis = brokers::axis;

// Both the order path and the book read end in this text. The order carries it whole as its error,
// while the book read puts its own prefix in front.
const std::string UNREADABLE = "Axis Direct: could not read the broker's reply (decryption failed)";
// Used for the saved session, and again in the login test as a nonce that login did not choose.
const std::string NONCE = "a1b2c3d4e5f60718293a4b5c";

// The broker's side: the key of a call is whatever its wrapped key unwraps
// to under the test private key.
class FakeAxis {
 public:
  explicit FakeAxis(const RsaKey& rsa) : rsa_(rsa) {}

  // The wrapped key in the request header is the only clue to which AES key the driver used, so it
  // is also the cache key. Requests that repeat a wrapped key cost one Node call between them. The
  // lock is held during the unwrap, so concurrent requests wait rather than unwrap twice.
  std::string key_of(const Received& r) {
    const std::string wrapped = find_header(r.headers, "x-api-encryption-key").value_or("");
    std::lock_guard lock(mu_);
    auto it = keys_.find(wrapped);
    if (it == keys_.end()) it = keys_.emplace(wrapped, test::from_hex(test::node_crypto({"oaep-unwrap", rsa_.priv, wrapped}))).first;
    return it->second;
  }
  Json opened(const Received& r) { return axis::decrypt_payload(loads(r.body).at("payload").get<std::string>(), key_of(r)); }
  // The answer is sealed under the key of the request it answers, so the driver can open it only
  // with the key it sent wrapped in that call.
  Reply sealed(const Json& inner, const Received& r) {
    return Reply::json({{"status", "OK"}, {"data", {{"payload", axis::encrypt_payload(inner, key_of(r))}}}});
  }

 private:
  // Held by reference, so the pair must outlive the fake; the fixture passes the static one from
  // shared_key.
  const RsaKey& rsa_;
  std::mutex mu_;
  std::map<std::string, std::string> keys_;
};

// Tests change book and positions between calls and the handlers serve whatever they hold at that
// moment. Handlers take mu and then, through sealed, the lock inside FakeAxis; nothing takes them
// in the other order, so they cannot deadlock.
class AxisAccounts : public ::testing::Test {
 protected:
  AxisAccounts() {
    vars.set("EXECUTOR_DATA", env.dir.str());
    // The call is static, so what it clears outlives any one fixture. Tests reuse order id 2601,
    // and a fill remembered from one of them could price an order in the next, hence the clearing
    // both before and after.
    Axis::forget_fills();
    fake.on("POST", "/trading/orders/get-order-book", [this](const Received& r) {
      std::lock_guard lock(mu);
      return broker.sealed(ok(book), r);
    });
    fake.on("POST", "/trading/portfolio/get-cumulative-positions", [this](const Received& r) {
      std::lock_guard lock(mu);
      return broker.sealed(ok(positions), r);
    });
  }
  ~AxisAccounts() override { Axis::forget_fills(); }

  // Returns copies, in the order the fake lists its requests. Callers use at(0), which throws if
  // the call was never made.
  std::vector<Received> seen(const std::string& path) const {
    std::vector<Received> out;
    for (const Received& r : fake.requests())
      if (r.path() == path) out.push_back(r);
    return out;
  }

  // A session as the login saves it, its key wrapped for the fake.
  void logged_in() {
    // The key is derived from the same api_secret and nonce that are saved below, so the driver
    // can derive it again while the fake gets it by unwrapping enc_key.
    const std::string wrapped = axis::rsa_encrypt_key(axis::derive_aes_key("sk", NONCE), rsa.pub);
    env.add("AX1", "axis", {{"api_key", "ck"}, {"api_secret", "sk"}},
            {{"access_token", "tok-1"}, {"enc_key", wrapped}, {"nonce", NONCE}, {"client_id", "AB123"},
             {"sub_account_id", "ab123"}});
  }

  // The callable keeps a pointer to the fixture and must not outlive it.
  brokers::Send order_send() {
    return [this](Request r) { return env.gateway.send("AX1", std::move(r), true); };
  }
  // Resolves the instrument to its master row first, since the driver needs that row to build the
  // order. An account must already have been added, normally by logged_in.
  OrderAck place(const Order& o) {
    const brokers::BrokerDriver& drv = env.drivers.order_driver("AX1");
    MasterRow sym = env.run(env.reads.symbol("AX1", o.inst));
    return env.run(drv.fetch_place(env.drivers.account("AX1"), o, sym, order_send()));
  }
  std::vector<OrderState> read_book() {
    return env.run(
        env.drivers.driver("AX1").fetch_order_book(env.drivers.account("AX1"), env.gateway.read_send("AX1")));
  }
  // Appends a fully traded order. The row gives only the order price, 101.5, and no average, so a
  // fill price that differs from it has to come from the positions.
  void filled(const std::string& id, int qty) {
    std::lock_guard lock(mu);
    book.push_back({{"omsOrderId", id}, {"omsOrderSerialNumber", 1}, {"orderStatus", "EXECUTED"}, {"totalQty", qty},
                    {"tradedQty", qty}, {"orderPrice", "101.5"}, {"transactionType", "BUY"}, {"scriptId", "3345678"}});
  }
  // Replaces the whole list with one row of running totals: avg and qty cover every buy of the day
  // so far, not just the latest order.
  void day(const char* avg, int qty) {
    std::lock_guard lock(mu);
    positions = Json::array({{{"exchange", "NSE"}, {"scriptId", "3345678"}, {"avgBuyPrice", avg}, {"buyQty", qty}}});
  }

  // One key pair for every test here: making one takes a while.
  static const RsaKey& shared_key() {
    // The directory is declared before the key because the key is made in it; statics are
    // destroyed in reverse, so it also goes last.
    static test::TempDir dir;
    static const RsaKey key{dir};
    return key;
  }

  // Declaration order matters from here on: fake needs tmp, broker needs rsa, hosts needs the
  // running fake's origin, and env needs its CA file.
  test::TempDir tmp;
  const RsaKey& rsa = shared_key();
  FakeBroker fake{tmp.path()};
  FakeAxis broker{rsa};
  std::mutex mu;
  Json book = Json::array();
  Json positions = Json::array();
  test::ScopedEnv live{LIVE_ENV, std::nullopt};
  // Three broker hosts lead to one fake, so its handlers tell calls apart by method and path
  // alone.
  test::ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS", std::string(axis::API) + "=" + fake.origin() + "," +
                                                     std::string(axis::FUNDS_HOST) + "=" + fake.origin() + "," +
                                                     std::string(axis::TRADING_HOST) + "=" + fake.origin()};
  test::ScopedEnv vars;
  test::AccountsEnv env{fake.ca_file().string()};
  const Instrument ce{"NFO", "NIFTY", "CE", "2026-01-27", "23500", 75, "45678"};
  // The price is the limit, 101.50. The reference ent-01 reaches the broker without its dash, as
  // the placing test checks.
  const Order order{"o-1", ce, Side::buy, 75, Decimal("101.50"), "NRML", "ent-01"};
};

TEST_F(AxisAccounts, TwoLegLoginKeepsTheNonceAndWrappedKeyAndOnlyItsOwnCallback) {
  const std::string page = "https://login.axis.test/sso?app=ck";
  fake.on("POST", "/handshake", Reply::json({{"status", "OK"}, {"data", {{"publicKey", rsa.pub}}}}));
  Json registered;
  fake.on("POST", "/sso/initiate", [&](const Received& r) {
    registered = broker.opened(r);
    return broker.sealed(ok({{"redirectURL", page}}), r);
  });
  fake.on("POST", "/sso/authenticate", [&](const Received& r) {
    // An answer comes only if the driver sealed exactly this ssoId under a key the fake can
    // unwrap; anything else gets a 400 and the login fails.
    if (broker.opened(r) != Json{{"ssoId", "SSO-1"}}) return Reply::json({{"message", "bad sso"}}, 400);
    return broker.sealed(ok({{"authToken", {{"token", "tok-1"}, {"expireAt", "2026-12-18T23:59:59"}}},
                             {"refreshToken", {{"token", "ref-1"}}},
                             {"metadata", {{"subAccountId", "ab123"}, {"name", "  Test User "}}}}),
                         r);
  });
  env.add("AX1", "axis", {{"api_key", "ck"}, {"api_secret", "sk"}});

  const std::string callback = "https://exec.test/callback/axis";
  std::string packed;
  // The first leg cannot finish without the user, so it ends by throwing NeedInput with the page
  // to open and the packed state; a normal return is the failure here.
  try {
    env.run(env.login.complete_login("AX1", {{"redirect_uri", callback}}));
    FAIL() << "the first leg returned";
  } catch (const brokers::NeedInput& e) {
    EXPECT_EQ(std::string(e.what()), "Continue the login on the Axis Direct page");
    EXPECT_EQ(e.state.get("url"), page);
    packed = e.state.get("axis_state");
  }
  const brokers::TextMap st = axis::_unpack_state(packed);
  ASSERT_FALSE(st.get("n").empty());
  // The same packed state goes out twice, in the return address and in the metadata.
  EXPECT_EQ(registered, (Json{{"type", "LOGIN"}, {"redirectURL", callback + "?state=" + packed},
                              {"metadata", {{"state", packed}}}}));
  auto shake = seen("/handshake");
  ASSERT_EQ(shake.size(), 1u);
  // The handshake goes out with an empty body, since the public key needed to wrap a key arrives
  // only in its reply.
  EXPECT_TRUE(test::matches_golden(
      shake[0], GoldenRequest{"POST", axis::HANDSHAKE, {{"x-api-client-id", "ck"}, {"Authorization", "sk"}}, ""}));
  EXPECT_EQ(find_header(seen("/sso/initiate").at(0).headers, "x-api-encryption-key"), st.get("k"));

  // Only the state this login put in its return address finds the account, once.
  const std::string no_such = "This broker login wasn't started from this executor, or it took longer than 10 "
                              "minutes. Start the login again.";
  // One state is well formed and even holds the real wrapped key, but with another nonce; the
  // other is not packed at all. Both must get the same message.
  const std::string forged = axis::_pack_state({{"n", NONCE}, {"k", st.get("k")}});
  for (const std::string& state : {forged, std::string("abc")}) {
    try {
      env.login.callback_account("axis", {{"ssoId", "SSO-1"}, {"state", state}});
      ADD_FAILURE() << "a foreign state found an account";
    } catch (const BrokerError& e) {
      EXPECT_EQ(e.what(), no_such);
    }
  }
  const Json params = {{"ssoId", "SSO-1"}, {"state", packed}, {"redirect_uri", callback}};
  ASSERT_EQ(env.login.callback_account("axis", params), "AX1");
  // The first lookup uses the state up. The second leg below still completes with the same params,
  // because it does not depend on that lookup succeeding again.
  EXPECT_THROW(env.login.callback_account("axis", params), BrokerError);

  Json profile = env.run(env.login.complete_login("AX1", params));
  EXPECT_EQ(profile, (Json{{"client_code", "AB123"}, {"name", "Test User"}}));
  Json session = env.session("AX1");
  session.erase("_at");  // the store's own stamp
  // The whole object is compared, so an extra saved field fails too. The client id is the
  // sub-account id in capitals, and the name has lost its padding.
  EXPECT_EQ(session, (Json{{"access_token", "tok-1"}, {"enc_key", st.get("k")}, {"nonce", st.get("n")},
                           {"client_id", "AB123"}, {"name", "Test User"}, {"sub_account_id", "ab123"},
                           {"refresh_token", "ref-1"}, {"token_expiry", "2026-12-18T23:59:59"}}));
  EXPECT_EQ(find_header(seen("/sso/authenticate").at(0).headers, "x-api-encryption-key"), st.get("k"));
  // The key itself is nowhere in what was kept.
  const std::string aes = axis::derive_aes_key("sk", st.get("n"));
  EXPECT_EQ(session.dump().find(aes), std::string::npos);
  EXPECT_EQ(env.creds("AX1").dump().find(aes), std::string::npos);
}

TEST_F(AxisAccounts, PlacedOrdersArePricedFromTheDaysPositions) {
  logged_in();
  int placed = 0;
  Json sent;
  // The handler refers to locals of this test, so no place call may arrive after the body returns.
  fake.on("POST", "/trading/orders/place-order", [&](const Received& r) {
    sent = broker.opened(r);
    return broker.sealed(ok({{"omsOrderId", std::to_string(2601 + placed++)}}), r);
  });

  EXPECT_EQ(place(order), (OrderAck{true, "2601", "", false}));
  EXPECT_EQ(sent["scriptId"], "3345678");
  EXPECT_EQ(sent["orderRefId"], "ent01");
  // The body is swapped for a fixed one on both sides, leaving method, target and headers to
  // compare; the sealed content was already checked through sent.
  auto call = seen("/trading/orders/place-order").at(0);
  EXPECT_TRUE(
      test::matches_golden(Received{call.method, call.target, call.headers, R"({"payload":"S"})"},
                           GoldenRequest{"POST",
                                         axis::PLACE,
                                         {{"Authorization", "sk"},
                                          {"x-api-client-id", "ck"},
                                          {"x-subAccountID", "ab123"},
                                          {"x-api-encryption-key", env.drivers.account("AX1").creds.get("enc_key")},
                                          {"x-authtoken", "tok-1"},
                                          {"Content-Type", "application/json"}},
                                         R"({"payload":"S"})"}));

  filled("2601", 75);
  day("100.123", 75);
  auto states = read_book();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].avg_price, Decimal("100.12"));

  EXPECT_EQ(place(order).broker_order_id, "2602");
  filled("2602", 75);
  // The totals now cover both orders: 150 at 101.00 is 15150, of which the first fill accounts for
  // 75 at 100.123.
  day("101.00", 150);
  states = read_book();
  ASSERT_EQ(states.size(), 2u);
  // The first order keeps its price although the day's average has moved to 101.00, so its fill
  // must be remembered from the earlier read.
  EXPECT_EQ(states[0].avg_price, Decimal("100.12"));
  EXPECT_EQ(states[1].avg_price, Decimal("101.88"));  // (15150 - 7509.225) / 75 = 101.877
  // One positions call for each of the two book reads, not one for each order in the book.
  EXPECT_EQ(seen("/trading/portfolio/get-cumulative-positions").size(), 2u);
}

TEST_F(AxisAccounts, AChangeFindsTheSerialNumberInTheBook) {
  logged_in();
  {
    std::lock_guard lock(mu);
    // The id is a number here, while the change asks for the string 2601; the driver has to match
    // them to find serial number 4.
    book = Json::array({{{"omsOrderId", 2601}, {"omsOrderSerialNumber", 4}, {"orderStatus", "OPEN"},
                         {"totalQty", 75}, {"tradedQty", 0}, {"orderPrice", "101.5"}}});
  }
  Json sent;
  fake.on("POST", "/trading/orders/modify-order", [&](const Received& r) {
    sent = broker.opened(r);
    return broker.sealed(ok({{"omsOrderId", "2601"}}), r);
  });
  const brokers::BrokerDriver& drv = env.drivers.order_driver("AX1");
  MasterRow sym = env.run(env.reads.symbol("AX1", ce));
  OrderAck ack =
      env.run(drv.fetch_modify(env.drivers.account("AX1"), "2601", order, sym, 75, Decimal("102.05"), order_send()));
  EXPECT_EQ(ack, (OrderAck{true, "2601", "", false}));
  EXPECT_EQ(sent["omsOrderSerialNumber"], 4);
  EXPECT_EQ(sent["orderPrice"], 102.05);
  auto requests = fake.requests();
  // Just the book read and then the change. The order has traded nothing, and no positions call is
  // made.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path(), "/trading/orders/get-order-book");
  EXPECT_EQ(requests[1].path(), "/trading/orders/modify-order");
}

// A place answered with a server failure may have reached the exchange, so
// its acknowledgement is lost (the book decides); a reply that does not
// open is the broker's refusal in a form nobody can read.
TEST_F(AxisAccounts, ServerFailuresAreLostAndTamperedRepliesUnreadable) {
  logged_in();
  fake.then("POST", "/trading/orders/place-order", Reply::json({{"message", "Service Unavailable"}}, 503));
  // The last field marks the acknowledgement as lost. The 503 body is plain JSON, not sealed, and
  // its message still becomes the error.
  EXPECT_EQ(place(order), (OrderAck{false, std::nullopt, "Service Unavailable", true}));

  fake.on("POST", "/trading/orders/place-order", [&](const Received& r) {
    Reply reply = broker.sealed(ok({{"omsOrderId", "2601"}}), r);
    Json b = loads(reply.body);
    auto parts = split(b["data"]["payload"].get<std::string>(), '.');
    std::string body = brokers::kit::b64decode(parts[2]);
    // Flipping one bit keeps the three dotted parts and their base64 well formed, so the reply
    // fails only when it is decrypted.
    body[0] ^= 1;
    b["data"]["payload"] = parts[0] + "." + parts[1] + "." + brokers::kit::b64encode(body);
    return Reply::json(b);
  });
  // Unlike the 503 above, the last field is false: this counts as a refusal, not a lost
  // acknowledgement.
  EXPECT_EQ(place(order), (OrderAck{false, std::nullopt, UNREADABLE, false}));

  // Three parts as expected, but nothing that decrypts. A read has no acknowledgement to return,
  // so the failure surfaces as a BrokerError.
  fake.on("POST", "/trading/orders/get-order-book", Reply::json({{"status", "OK"}, {"data", {{"payload", "a.b.c"}}}}));
  try {
    read_book();
    ADD_FAILURE() << "the book read passed";
  } catch (const BrokerError& e) {
    EXPECT_EQ(e.what(), "Axis Direct: could not read the order book: " + UNREADABLE);
  }
}

}  // namespace test_axis_accounts
}  // namespace executor
