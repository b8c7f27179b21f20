// The Groww driver without I/O: requests against their golden wire form,
// parsers against Groww's published replies and broken ones, the book read
// page by page, the master and the stream credentials.
#include "executor/brokers/groww/groww.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "executor/brokers/registry.h"
#include "executor/core/text.h"
#include "executor/core/util.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/support.h"

namespace executor::brokers {
namespace test_groww {

using test::GoldenRequest;
using test::matches_golden;

std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/brokers/groww/fixtures" / name);
}
Response raw(int status, const std::string& text) { return test::raw_reply(status, text); }
Response reply(int status, const Json& j) { return test::json_reply(status, j); }
using test::refusal;

// A Send that answers from a script and keeps what it was asked.
using Script = test::ScriptedSend;

Json fno_row(int i) {
  return {{"groww_order_id", "G" + std::to_string(i)}, {"order_status", "OPEN"}, {"exchange", "NSE"},
          {"segment", "FNO"}, {"transaction_type", "SELL"}, {"quantity", 75}, {"order_reference_id", "abc-0000"}};
}
Response page(int from, int n) {
  Json rows = Json::array();
  for (int i = from; i < from + n; ++i) rows.push_back(fno_row(i));
  return reply(200, Json{{"status", "SUCCESS"}, {"payload", {{"order_list", rows}}}});
}

class GrowwTest : public ::testing::Test {
 protected:
  Groww g;
  boost::asio::io_context io;
  Account acct{"G1", "groww", "", {{"api_key", " key-1 "}, {"access_token", "tok"}}};
  Instrument ce{"NFO", "NIFTY", "CE", "2026-01-27", "24500", 75};
  MasterRow row{ce.key(), "NIFTY26JAN24500CE", "", "", 75, std::nullopt, 0};
};

TEST_F(GrowwTest, RegisteredWithThreeLoginMethods) {
  const BrokerDriver* found = DRIVERS.find("groww");
  ASSERT_NE(dynamic_cast<const Groww*>(found), nullptr);
  ASSERT_EQ(found->login_methods.size(), 3u);
  EXPECT_EQ(found->login_methods[2].id, "key_secret");
  EXPECT_EQ(found->method_required(found->login_methods[2]), (std::vector<std::string>{"api_key", "api_secret"}));
  EXPECT_EQ(found->guess_method({{"api_key", "k"}, {"api_secret", "s"}}).id, "totp_code");
}

TEST_F(GrowwTest, RequestsMatchTheirGoldenWireForm) {
  const Headers order_h = {{"Content-Type", "application/json"},
                           {"Accept", "application/json"},
                           {"Authorization", "Bearer tok"},
                           {"X-API-VERSION", "1.0"}};
  const Headers read_h = {{"Accept", "application/json"}, {"Authorization", "Bearer tok"}, {"X-API-VERSION", "1.0"}};
  Order o{"r", ce, Side::buy, 75, Decimal("101.05"), "NRML", "abc"};
  Account approval = acct;
  approval.creds.set("api_secret", " s3cret ");
  struct Case {
    Request got;
    GoldenRequest want;
  } cases[] = {
      {g.place(acct, o, row),
       {"POST", "https://api.groww.in/v1/order/create", order_h,
        R"({"trading_symbol":"NIFTY26JAN24500CE","quantity":75,"price":101.05,"trigger_price":0.0,"validity":"DAY",)"
        R"("exchange":"NSE","segment":"FNO","product":"NRML","order_type":"LIMIT","transaction_type":"BUY",)"
        R"("order_reference_id":"abc-0000"})"}},
      {g.modify(acct, "GMK1", o, row, 50, Decimal("99.5")),
       {"POST", "https://api.groww.in/v1/order/modify", order_h,
        R"({"quantity":50,"price":99.5,"trigger_price":0.0,"order_type":"LIMIT","segment":"FNO","groww_order_id":"GMK1"})"}},
      {g.cancel(acct, "GMK1", o, row),
       {"POST", "https://api.groww.in/v1/order/cancel", order_h, R"({"segment":"FNO","groww_order_id":"GMK1"})"}},
      {g.order_page(acct, 3),
       {"GET", "https://api.groww.in/v1/order/list?segment=FNO&page=3&page_size=100", read_h, ""}},
      {g.positions(acct), {"GET", "https://api.groww.in/v1/positions/user?segment=FNO", read_h, ""}},
      {*g.profile(acct), {"GET", "https://api.groww.in/v1/user/detail", order_h, ""}},
      {g.margin(acct), {"GET", "https://api.groww.in/v1/margins/detail/user", order_h, ""}},
      {*g.quote(acct, {row, row}),
       {"GET", "https://api.groww.in/v1/live-data/quote?exchange=NSE&segment=FNO&trading_symbol=NIFTY26JAN24500CE",
        read_h, ""}},
      {g.socket_token_request(acct, "UKEY"),
       {"POST", "https://api.groww.in/v1/api/apex/v1/socket/token/create", order_h, R"({"socketKey":"UKEY"})"}},
      {g.access_request(acct, Json{{"totp", " 12345 "}}),
       {"POST",
        "https://api.groww.in/v1/token/api/access",
        {{"Content-Type", "application/json"}, {"Authorization", "Bearer key-1"}},
        R"({"key_type":"totp","totp":"12345"})"}},
      // checksum = SHA-256("s3cret" + "1767225600"), over exactly the text sent
      {g.access_request(approval, Json::object(), 1767225600),
       {"POST",
        "https://api.groww.in/v1/token/api/access",
        {{"Content-Type", "application/json"}, {"Authorization", "Bearer key-1"}},
        R"({"key_type":"approval","checksum":")" + sha256_hex("s3cret1767225600") + R"(","timestamp":"1767225600"})"}},
  };
  for (const auto& c : cases) EXPECT_TRUE(matches_golden(c.got, c.want)) << c.want.url;
  EXPECT_EQ(refusal([&] { g.place(acct, Order{"r", Instrument{"NSE", "SBIN", "EQ"}, Side::buy, 1}, row); }),
            "Groww: exchange NSE is not supported here (F&O only)");
  Account bare{"G1", "groww", "", {{"api_key", "k"}}};
  EXPECT_EQ(refusal([&] { g.access_request(bare, Json::object()); }),
            "Groww: add your TOTP secret (or type today's TOTP), or your API secret");
  bare.creds.set("totp_secret", "not base32!");
  EXPECT_EQ(refusal([&] { g.access_request(bare, Json::object()); }),
            "Groww: the TOTP secret is not valid, copy it again from the Trade API page");
}

TEST_F(GrowwTest, ReferencesAreEightToTwentyCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "-0000000"}, {"abc", "abc-0000"}, {"T-1_2", "T12-0000"}, {"abcdefg", "abcdefg-"}, {"abcdefgh", "abcdefgh"},
      {"-_", "-0000000"}, {std::string(25, 'a'), std::string(20, 'a')}};
  for (const auto& [raw, ref] : cases) EXPECT_EQ(g.make_tag(raw), ref) << raw;
}

TEST_F(GrowwTest, PublishedRepliesAndTheirTraps) {
  EXPECT_EQ(g.parse_place(raw(200, fixture("create_order.json"))), (OrderAck{true, "GMK39038RDT490CCVRO", "", false}));
  EXPECT_EQ(g.parse_place(reply(201, Json{{"status", " Success "}, {"payload", {{"groww_order_id", 123}}}})),
            (OrderAck{true, "123", "", false}));
  EXPECT_EQ(g.parse_place(raw(400, fixture("error.json"))), (OrderAck{false, std::nullopt, "Bad request (GA001)", false}));
  EXPECT_EQ(g.parse_place(reply(200, Json{{"status", "SUCCESS"}, {"payload", Json::object()}})).ok, false);
  // The published book holds only a cash order: the F&O book has no row for it.
  EXPECT_TRUE(g.parse_order_book(raw(200, fixture("order_list.json"))).empty());
  EXPECT_EQ(g.parse_profile(raw(200, fixture("user_detail.json"))), (TextMap{{"client_code", "XYZ123"}, {"name", ""}}));
  Funds funds = g.parse_margin(raw(200, fixture("margin.json")));
  EXPECT_EQ(funds, (Funds{Decimal("1000"), Decimal("1000"), Decimal("5000")}));
  EXPECT_EQ(refusal([&] { g.parse_margin(Response{200, Json{{"payload", {{"clear_cash", nullptr}}}}, "", {}}); }),
            "Groww funds: HTTP 200");
  auto pos = g.parse_positions(raw(200, fixture("positions.json")));
  ASSERT_EQ(pos.size(), 1u) << "a row without segment reads as F&O; the read itself asks for FNO only";
  EXPECT_EQ(pos[0], (Position{"RELIANCE", 10, Decimal("12500"), "CNC", std::nullopt, Decimal("500"), "NFO"}));
  Json no_qty = {{"exchange", "BSE"}, {"credit_quantity", 50}, {"carry_forward_credit_quantity", "25"},
                 {"debit_quantity", 100}, {"net_price", 0}};
  pos = g.parse_positions(reply(200, Json{{"status", "success"}, {"payload", {{"positions", {no_qty}}}}}));
  EXPECT_EQ(pos.at(0).net_qty, -25);
  EXPECT_EQ(pos.at(0).avg_price, Decimal("0"));
  EXPECT_THROW(g.parse_positions(reply(200, Json{{"status", "SUCCESS"},
                                                {"payload", {{"positions", {{{"exchange", "NSE"}, {"quantity", "1.5"}}}}}}})),
               std::invalid_argument);
}

TEST_F(GrowwTest, BookRowsReadAsTheTableSays) {
  Json rows = {{{"groww_order_id", 42}, {"order_status", "failed"}, {"exchange", "BSE"}, {"segment", "FNO"},
                {"transaction_type", "buy"}, {"quantity", "75"}, {"filled_quantity", nullptr}, {"price", 0},
                {"average_fill_price", 0}, {"remark", "RMS"}, {"order_reference_id", "abc-0000"}},
               {{"groww_order_id", "G2"}, {"order_status", " OPEN"}, {"exchange", "NSE"}, {"segment", "FNO"},
                {"remark", "kept quiet"}},
               {{"groww_order_id", "G3"}, {"exchange", "NSE"}}};
  auto book = g.parse_order_book(reply(200, Json{{"status", "Success"}, {"payload", {{"order_list", rows}}}}));
  ASSERT_EQ(book.size(), 2u);
  EXPECT_EQ(book[0].broker_order_id, "42");
  EXPECT_EQ(book[0].status, BrokerStatus::rejected);
  EXPECT_EQ(book[0].message, "RMS");
  EXPECT_EQ(book[0].side, Side::buy);
  EXPECT_EQ(book[0].price, Decimal("0"));
  EXPECT_EQ(book[0].avg_price, std::nullopt);
  EXPECT_EQ(book[0].tag, g.make_tag("abc"));
  EXPECT_EQ(book[1].status, BrokerStatus::pending) << "a word with a blank is not in the table";
  // An unknown word is said, the remark of a working order is not; a row
  // without a side has none.
  EXPECT_EQ(book[1].message,
            "Groww sent the order status \" OPEN\", which this executor does not know; it is read as working.");
  EXPECT_EQ(book[1].side, std::nullopt);
}

TEST_F(GrowwTest, ABookThatWasNotReadRaises) {
  struct Case {
    Response resp;
    const char* why;
  } cases[] = {
      {raw(400, "<html><h1>400 Bad Request</h1></html>"), "Groww: order book could not be read (HTTP 400)"},
      {raw(200, ""), "Groww: order book could not be read (HTTP 200)"},
      {reply(201, Json{{"status", "SUCCESS"}, {"payload", {{"order_list", Json::array()}}}}),
       "Groww: order book could not be read (HTTP 201)"},
      {raw(200, fixture("error.json")), "Groww: order book could not be read (HTTP 200): Bad request"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { g.parse_order_book(c.resp); }), c.why);
  EXPECT_TRUE(g.parse_order_book(reply(200, Json{{"status", "SUCCESS"}, {"payload", {{"order_list", nullptr}}}})).empty());
}

TEST_F(GrowwTest, TheBookIsReadPageByPage) {
  Script s{{page(0, 100), page(100, 100), page(200, 3)}};
  auto book = test::run(io, g.fetch_order_book(acct, s.send()));
  EXPECT_EQ(book.size(), 203u);
  ASSERT_EQ(s.sent.size(), 3u);
  EXPECT_EQ(*s.sent[2].params, (Json{{"segment", "FNO"}, {"page", "2"}, {"page_size", "100"}}));

  Script full;
  for (int i = 0; i < 21; ++i) full.replies.push_back(page(i * 100, 100));
  EXPECT_EQ(refusal([&] { test::run(io, g.fetch_order_book(acct, full.send())); }),
            "Groww: more than 2000 orders today; the book can't be read in full");
  EXPECT_EQ(full.sent.size(), 20u);

  Script broken{{page(0, 100), raw(503, "")}};
  EXPECT_EQ(refusal([&] { test::run(io, g.fetch_order_book(acct, broken.send())); }),
            "Groww: order book could not be read (HTTP 503)");
}

TEST_F(GrowwTest, MasterSymbolsAndQuotes) {
  auto rows = g.parse_master(std::string(groww::MASTER_URL), fixture("instrument.csv"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (MasterRow{"NFO|NIFTY|CE|2026-01-27|24500", "NIFTY26JAN24500CE", "35001", "35001", 75,
                                Decimal("0.05"), 1800}));
  EXPECT_EQ(rows[1].inst_key, "NFO|NIFTY|FUT|2026-01-27|");
  const std::pair<Instrument, std::string> symbols[] = {
      {{"NFO", "nifty", "PE", "2026-01-06", "26000"}, "NIFTY2610626000PE"},
      {{"NFO", "NIFTY", "CE", "2025-10-07", "25000.00"}, "NIFTY25O0725000CE"},
      {{"NFO", "NIFTY", "CE", "2026-02-24", "24500.50"}, "NIFTY26FEB24500.5CE"},
      {{"NFO", "BANKNIFTY", "FUT", "2026-01-13"}, "BANKNIFTY26JANFUT"},
      {{"BFO", "SENSEX", "CE", "2028-02-22", "80000"}, "SENSEX28222" "80000CE"},
      {{"BFO", "SENSEX", "CE", "2028-02-23", "80000"}, "SENSEX28FEB80000CE"}};
  for (const auto& [inst, sym] : symbols) EXPECT_EQ(g.symbol_for(inst, Master{}).broker_symbol, sym);
  EXPECT_EQ(refusal([&] { g.symbol_for(Instrument{"NSE", "SBIN", "EQ"}, Master{}); }),
            "Groww: SBIN EQ is not supported here (F&O on NFO / BFO only)");

  Json q = {{"bid_price", 0}, {"offer_price", "101.5"}, {"last_price", 0},
            {"depth", {{"buy", {{{"price", 100.25}}}}, {"sell", Json::array()}}}};
  auto quotes = g.parse_quote(reply(200, Json{{"payload", q}}), {row, MasterRow{"BFO|X|CE|2026-01-27|1", "X"}});
  ASSERT_EQ(quotes.size(), 1u);
  EXPECT_EQ(quotes.at(row.inst_key), (Quote{Decimal("100.25"), Decimal("101.5"), Decimal("0")}));
  EXPECT_TRUE(g.parse_quote(reply(201, Json{{"payload", q}}), {row}).empty());
}

TEST_F(GrowwTest, EachStreamAttemptRegistersAFreshKey) {
  Json ok = {{"status", "SUCCESS"}, {"payload", {{"token", "eyJ.jwt"}, {"subscriptionId", 42}}}};
  Script s{{reply(200, ok), reply(200, Json{{"token", "t2"}, {"subscription_id", "s2"}})}};
  auto a = test::run(io, g.fetch_stream_spec(acct, s.send()));
  auto b = test::run(io, g.fetch_stream_spec(acct, s.send()));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->url, "wss://socket-api.groww.in");
  EXPECT_EQ(a->protocol, "nats");
  EXPECT_EQ(a->ping_every, 30.0);
  EXPECT_EQ(*a->nats, (Json{{"jwt", "eyJ.jwt"},
                            {"subjects", {"stocks_fo/order/updates.apex.42", "stocks/order/updates.apex.42"}}}));
  EXPECT_EQ(a->secrets, (std::vector<std::string>{"tok", "eyJ.jwt"}));
  EXPECT_EQ(b->nats->at("subjects")[0], "stocks_fo/order/updates.apex.s2");
  EXPECT_EQ(a->nats_seed.size(), 32u);
  EXPECT_NE(a->nats_seed, b->nats_seed);
  const std::string ka = s.sent[0].json->at("socketKey"), kb = s.sent[1].json->at("socketKey");
  EXPECT_TRUE(ka.starts_with("U") && ka.size() == 56);
  EXPECT_NE(ka, kb);

  Script polling{{reply(200, Json{{"payload", {{"token", "t"}, {"subscriptionId", ""}}}})}};
  EXPECT_FALSE(test::run(io, g.fetch_stream_spec(acct, polling.send())));
  Account blank = acct;
  blank.creds.set("access_token", "  ");
  Script none;
  EXPECT_FALSE(test::run(io, g.fetch_stream_spec(blank, none.send())));
  EXPECT_TRUE(none.sent.empty());
  const std::pair<Response, std::string> failures[] = {
      {reply(401, Json{{"message", "Invalid token"}}), "Groww socket token: Invalid token (unauthorized)"},
      {raw(403, ""), "Groww socket token: 403 (unauthorized)"},
      {raw(500, "<html>"), "Groww socket token: 500"}};
  for (const auto& [resp, why] : failures) {
    Script f{{resp}};
    EXPECT_EQ(refusal([&] { test::run(io, g.fetch_stream_spec(acct, f.send())); }), why);
  }
  EXPECT_EQ(g.stream_event(std::string("x"), "stocks_fo/order/updates.apex.42"), "order");
  EXPECT_EQ(g.stream_event(std::string("x"), std::nullopt), "heartbeat");
  EXPECT_EQ(g.stream_event(std::string("x"), "stocks/position/updates"), "heartbeat");
}

}  // namespace test_groww
}  // namespace executor::brokers
