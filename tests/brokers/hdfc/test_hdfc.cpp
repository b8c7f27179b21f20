// The HDFC Securities driver without I/O: requests against their golden wire
// form, the login and profile fall-backs, orders addressed by the security
// master's rows and tagged with a numeric reference, book, position and
// master readers against sample replies and broken ones, and the order
// stream's packet reader over hand-made and protoc-made packets.
#include "executor/brokers/hdfc/hdfc.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "executor/brokers/registry.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/support.h"

namespace executor::brokers {
namespace test_hdfc {

using test::GoldenRequest;
using test::matches_golden;
using test::refusal;

std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/brokers/hdfc/fixtures" / name);
}
Response reply(int status, const Json& j) { return test::json_reply(status, j); }

std::string jwt(const Json& claims) { return test::jwt_of(claims); }

using Script = test::ScriptedSend;

// Bytes written as hexadecimal pairs, blanks between them ignored.
std::vector<std::uint8_t> hex(std::string_view h) {
  std::string digits;
  for (char c : h)
    if (c != ' ') digits.push_back(c);
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(hex_value(digits[i]) * 16 + hex_value(digits[i + 1])));
  return out;
}

class HdfcTest : public ::testing::Test {
 protected:
  Hdfc h;
  boost::asio::io_context io;
  Account acct{"H1", "hdfc", "", {{"api_key", "key-1"}, {"api_secret", "sec-1"}, {"access_token", "tok-1"}}};
  Instrument call{"NFO", "NIFTY", "CE", "2025-12-30", "24000", 75, "43210"};
  Instrument bfo_fut{"BFO", "Sensex", "FUT", "2025-12-30", std::nullopt, 20, "865"};
  // As the security master gives it: the underlying's code as the symbol.
  MasterRow row{call.key(), "NIFTYEQEQNR", "43210", "43210", 75, Decimal("0.05"), 0};
};

TEST_F(HdfcTest, RegisteredAlwaysAndHdfcSkyOnlyWithPhaseTwoBrokers) {
  DriverMap plain = build_drivers(rows_to_load(false), resolve_linked);
  DriverMap all = build_drivers(rows_to_load(true), resolve_linked);
  EXPECT_NE(dynamic_cast<const Hdfc*>(plain.find("hdfc")), nullptr);
  EXPECT_EQ(plain.find("hdfcsky"), nullptr);
  ASSERT_NE(all.find("hdfcsky"), nullptr);
  EXPECT_EQ(all.find("hdfcsky")->label, "HDFC Sky");
  // Contracts come from the broker's master, never from the alert's token alone.
  EXPECT_EQ(h.token_from_exchange, std::nullopt);
  EXPECT_EQ(h.master_urls(), std::vector<std::string>{"https://developer.hdfcsec.com/oapi/v1/security-master"});
  EXPECT_TRUE(h.has_stream);
}

TEST_F(HdfcTest, RequestsMatchTheirGoldenWireForm) {
  const std::string api = "https://developer.hdfcsec.com/oapi/v1";
  const Headers read_h = {{"User-Agent", hdfc::UA}, {"Authorization", "tok-1"}};
  Headers json_h = read_h;
  json_h.emplace_back("Content-Type", "application/json");
  Order buy{"o", call, Side::buy, 75, Decimal("101.05"), "NRML", "K7QZ-00012"};
  Order sell{"o", bfo_fut, Side::sell, 40, Decimal("540.5"), "MIS", ""};
  Order put{"o", {"NFO", "BHARTIARTL", "PE", "2025-12-30", "1720.5", 475}, Side::sell, 475, Decimal("12.5"), "NRML",
            "E2WR00007"};
  MasterRow bfo_row{bfo_fut.key(), "", "865", "865", 20, std::nullopt, 0};
  MasterRow put_row{put.inst.key(), "BHAAIREQNR", "91436", "91436", 475, std::nullopt, 0};
  struct Case {
    Request got;
    GoldenRequest want;
  } cases[] = {
      // An option names its underlying, side and strike; the tag goes as its number.
      {h.place(acct, buy, row),
       {"POST", api + "/orders/regular?api_key=key-1", json_h,
        R"({"exchange":"NSE","security_id":"43210","underlying_symbol":"NIFTYEQEQNR","instrument_segment":"OPTIDX",)"
        R"("transaction_type":"BUY","product":"OVERNIGHT","order_type":"LIMIT","price":101.05,"trigger_price":0.0,)"
        R"("quantity":75,"disclosed_quantity":0,"option_type":"CE","strike_price":24000.0,"expiry_date":"20251230",)"
        R"("validity":"DAY","amo":false,"external_reference_number":56341347434530})"}},
      {h.place(acct, put, put_row),
       {"POST", api + "/orders/regular?api_key=key-1", json_h,
        R"({"exchange":"NSE","security_id":"91436","underlying_symbol":"BHAAIREQNR","instrument_segment":"OPTSTK",)"
        R"("transaction_type":"SELL","product":"OVERNIGHT","order_type":"LIMIT","price":12.5,"trigger_price":0.0,)"
        R"("quantity":475,"disclosed_quantity":0,"option_type":"PE","strike_price":1720.5,"expiry_date":"20251230",)"
        R"("validity":"DAY","amo":false,"external_reference_number":50677124431879})"}},
      // A BFO id goes as the master has it; a future has no option fields, a
      // row without an underlying and an order without a tag send none.
      // Sensex is an index whatever its case.
      {h.place(acct, sell, bfo_row),
       {"POST", api + "/orders/regular?api_key=key-1", json_h,
        R"({"exchange":"BSE","security_id":"865","instrument_segment":"FUTIDX","transaction_type":"SELL",)"
        R"("product":"INTRADAY","order_type":"LIMIT","price":540.5,"trigger_price":0.0,"quantity":40,)"
        R"("disclosed_quantity":0,"expiry_date":"20251230","validity":"DAY","amo":false})"}},
      // an id is one path segment: "/" and "?" cannot reach the path or query
      {h.modify(acct, "20211103-50/../x?y", buy, row, 150, Decimal("99.5")),
       {"PUT", api + "/orders/regular/20211103-50%2F..%2Fx%3Fy?api_key=key-1", json_h,
        R"({"quantity":150,"order_type":"LIMIT","validity":"DAY","disclosed_quantity":0,"product":"OVERNIGHT",)"
        R"("price":99.5,"trigger_price":0.0,"amo":false})"}},
      {h.cancel(acct, "20211103-50", buy, row),
       {"DELETE", api + "/orders/regular/20211103-50?api_key=key-1", json_h, ""}},
      {h.order_book(acct), {"GET", api + "/orders?api_key=key-1", read_h, ""}},
      {h.positions(acct), {"GET", api + "/portfolio/cumulative-positions?api_key=key-1", read_h, ""}},
      {*h.profile(acct), {"POST", "https://developer.hdfcsec.com/oapi/v3/user/profile?api_key=key-1", read_h, ""}},
      {h.margin(acct), {"GET", api + "/user/margins?api_key=key-1", read_h, ""}},
  };
  for (const auto& c : cases) EXPECT_TRUE(matches_golden(c.got, c.want)) << c.want.url;
  EXPECT_EQ(h.login_url(acct, "https://127.0.0.1:8770/cb", ""), api + "/login?api_key=key-1");
  EXPECT_EQ(h.login_url(acct, "https://127.0.0.1:8770/cb", "s t/1"), api + "/login?api_key=key-1&state=s+t%2F1");
}

TEST_F(HdfcTest, BuildersRefuseBeforeAnythingIsSent) {
  Account none{"H1", "hdfc", "", {}};
  Account no_key{"H1", "hdfc", "", {{"access_token", "tok-1"}}};
  Order o{"o", call, Side::buy, 75, Decimal("1")};
  auto with = [&](Instrument i) { return Order{"o", std::move(i), Side::buy, 75, Decimal("1")}; };
  const std::string fo = " is not supported here (F&O on NFO / BFO only)";
  struct Case {
    std::function<void()> build;
    std::string why;
  } cases[] = {
      {[&] { h.profile(none); }, "HDFC Securities: log in first (today's session is missing)"},
      {[&] { h.margin(no_key); }, "HDFC Securities: add your API key first"},
      {[&] { h.place(acct, with({"NSE", "SBIN", "EQ", std::nullopt, std::nullopt, 1, "3045"}), row); },
       "HDFC Securities: SBIN EQ" + fo},
      {[&] { h.place(acct, with({"NFO", "NIFTY", "CE", std::nullopt, "24000"}), row); },
       "HDFC Securities: NIFTY 24000 CE" + fo},
      {[&] { h.place(acct, with({"NFO", "NIFTY", "CE", "30-12-2025", "24000"}), row); },
       "HDFC Securities: NIFTY 30-12-2025 24000 CE" + fo},
      {[&] { h.place(acct, o, MasterRow{call.key(), "", " ", "43210", 75, std::nullopt, 0}); },
       "HDFC Securities: no security id for NFO|NIFTY|CE|2025-12-30|24000"},
      {[&] { h.place(acct, with({"NFO", "NIFTY", "CE", "2025-12-30", std::nullopt}), row); },
       "HDFC Securities: NIFTY 2025-12-30 CE has no strike price"},
      {[&] { h.place(none, o, row); }, "HDFC Securities: log in first (today's session is missing)"},
      // The alert's exchange token alone makes no row: the master says what the broker takes.
      {[&] { h.symbol_for(call, Master{}); },
       "HDFC Securities: NIFTY 2025-12-30 24000 CE is not in the broker's security master today"},
      {[&] { h.symbol_for({"MCX", "GOLD", "FUT", "2025-12-30", std::nullopt, 1, "1"}, Master{}); },
       "HDFC Securities: GOLD 2025-12-30 FUT" + fo},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.build), c.why);
  // A token spaced out in the row's exchange token still goes as itself;
  // BFO ids go as the master writes them, with or without a "B".
  EXPECT_EQ(Hdfc::_security_id(MasterRow{"k", "", "", " 45 ", 1, std::nullopt, 0}), "45");
  EXPECT_EQ(Hdfc::_security_id(MasterRow{"k", "", "B865", "", 1, std::nullopt, 0}), "B865");
  EXPECT_EQ(Hdfc::_security_id(MasterRow{"k", "", "865", "865", 1, std::nullopt, 0}), "865");
}

TEST_F(HdfcTest, ATagWithoutANumericFormIsRefusedBeforeAnythingIsSent) {
  auto tagged = [&](std::string tag) { return Order{"o", call, Side::buy, 75, Decimal("1"), "NRML", std::move(tag)}; };
  const std::string why = "\" has no numeric form for the broker's reference number";
  // Letters outside the tags' alphabet, small letters, and one symbol too many.
  for (const std::string tag : {"ent-01", "K7QI00012", "k7qz00012", "K7QZ000000012"})
    EXPECT_EQ(refusal([&] { h.place(acct, tagged(tag), row); }), "HDFC Securities: the order tag \"" + h.make_tag(tag) + why)
        << tag;
}

TEST_F(HdfcTest, ReferenceNumbersGiveTheirTagsBackExactly) {
  // The engine's tags: a strategy code of four symbols and a count of five
  // digits or more; leading zeros, all twelve symbols and the largest.
  for (std::string_view tag : {"K7QZ00012", "0ABC00001", "0", "00000000", "K7QZ99999999", "ZZZZZZZZZZZZ"}) {
    const std::optional<std::uint64_t> n = hdfc::reference_number(tag);
    ASSERT_TRUE(n) << tag;
    EXPECT_LE(std::to_string(*n).size(), 19u) << tag;
    EXPECT_EQ(hdfc::tag_of_reference(std::to_string(*n)), tag);
  }
  EXPECT_EQ(hdfc::reference_number("K7QZ00012"), 56341347434530u);
  EXPECT_EQ(hdfc::reference_number("ZZZZZZZZZZZZ"), (std::uint64_t{1} << 61) - 1);
  for (std::string_view tag : {"", "K7QZ000000012", "ent01", "K7QU00012", "K7QZ-0001"})
    EXPECT_EQ(hdfc::reference_number(tag), std::nullopt) << tag;
  // The broker's own references and numbers not written by the driver stay as they are.
  for (std::string_view text : {"STAPI202404306812180", "ext02", "", "0", "056341347434530", "+56341347434530",
                                " 56341347434530", "12345", "18446744073709551616", "18446744073709551615"})
    EXPECT_EQ(hdfc::tag_of_reference(text), text);
}

TEST_F(HdfcTest, LoginExchangesTheRequestTokenAndTakesTheClientFromTheTokenWhenItCan) {
  const std::string named = jwt({{"sub", "ab12"}}), numbered = jwt({{"sub", 501}});
  struct Case {
    Json params;
    Response resp;
    TextMap session;
    std::string why;
  } cases[] = {
      {{{"requestToken", ""}, {"request_token", "rt-2"}}, reply(201, {{"accessToken", named}}),
       {{"access_token", named}, {"client_code", "AB12"}}, ""},
      {{{"requestToken", "rt-1"}}, reply(200, {{"accessToken", numbered}}),
       {{"access_token", numbered}, {"client_code", "501"}}, ""},
      // an opaque token, whose claims do not decode: no client code, still a login
      {{{"requestToken", "rt-1"}}, test::raw_reply(200, fixture("access_token.json")),
       {{"access_token", "3f1c9a0e5b7d4c2a9e8f6b1d0c7a5e3f.b2d4f6a8c0e1"}}, ""},
      {{{"requestToken", "rt-1"}}, reply(200, {{"accessToken", ""}}), {}, "HDFC Securities login failed: no access token"},
      {{{"requestToken", "rt-1"}}, reply(401, {{"message", "Invalid request token"}}), {},
       "HDFC Securities login failed: Invalid request token"},
      {{{"requestToken", "rt-1"}}, test::reply_text(502, ""), {}, "HDFC Securities login failed: HTTP 502"},
      {{{"requestToken", "rt-1"}}, test::reply_text(400, "<html>Bad Request</html>"), {},
       "HDFC Securities login failed: <html>Bad Request</html>"},
  };
  for (const auto& c : cases) {
    Script s{{c.resp}};
    if (c.why.empty())
      EXPECT_EQ(test::run(io, h.login(acct, c.params, s.send())), c.session);
    else
      EXPECT_EQ(refusal([&] { test::run(io, h.login(acct, c.params, s.send())); }), c.why);
    ASSERT_EQ(s.sent.size(), 1u);
    const std::string rt = c.params.contains("request_token") ? "rt-2" : "rt-1";
    EXPECT_TRUE(matches_golden(
        s.sent[0], GoldenRequest{"POST",
                                  "https://developer.hdfcsec.com/oapi/v1/access-token?api_key=key-1&request_token=" + rt,
                                  {{"User-Agent", hdfc::UA}, {"Content-Type", "application/json"}},
                                  R"({"apiSecret":"sec-1"})"}));
  }
  Script nothing;
  EXPECT_EQ(refusal([&] { test::run(io, h.login(acct, Json::object(), nothing.send())); }),
            "HDFC Securities: no requestToken in the redirect");
  EXPECT_EQ(refusal([&] { test::run(io, h.login(Account{}, Json{{"requestToken", "rt"}}, nothing.send())); }),
            "HDFC Securities: add your API key first");
  EXPECT_EQ(refusal([&] { test::run(io, h.login(Account{"H", "hdfc", "", {{"api_key", "k"}}}, Json{{"request_token", "rt"}},
                                                nothing.send())); }),
            "HDFC Securities: add your API secret first");
  EXPECT_TRUE(nothing.sent.empty());
}

TEST_F(HdfcTest, ProfileReadsTheOneRowOfTheSampleAndFallsBackToTheSessionThenTheToken) {
  Script sample{{test::raw_reply(200, fixture("profile.json"))}};
  EXPECT_EQ(test::run(io, h.fetch_profile(acct, sample.send())),
            (TextMap{{"client_code", "AB1234"}, {"name", "A Trader"}}));

  const Response bare = reply(200, {{"status", "success"}, {"data", {{"user_name", "B"}}}});
  Account saved = acct;
  saved.creds.set("client_code", "xy9");
  Account tokened = acct;
  tokened.creds.set("access_token", jwt({{"sub", "cd34"}}));
  struct Case {
    Account a;
    std::string code;
  } cases[] = {{saved, "xy9"}, {tokened, "CD34"}, {acct, ""}};
  for (const auto& c : cases) {
    Script s{{bare}};
    EXPECT_EQ(test::run(io, h.fetch_profile(c.a, s.send())).get("client_code"), c.code);
  }
  for (const Json& data : {Json::object(), Json::array({1, 2}), Json()})
    EXPECT_EQ(refusal([&] { h.parse_profile(reply(200, {{"data", data}, {"message", "no profile"}})); }),
              "HDFC Securities: no profile");
}

TEST_F(HdfcTest, FundsReadOnlyTheEquityLimit) {
  EXPECT_EQ(h.parse_margin(test::raw_reply(200, fixture("margins.json"))), (Funds{Decimal("152340.75"), {}, {}, {}}));
  auto limit = [](const Json& v) { return reply(200, {{"data", {{"equity", {{"total_available_limit", v}}}}}}); };
  EXPECT_EQ(h.parse_margin(limit(0)).available, Decimal(0));
  EXPECT_EQ(h.parse_margin(limit("n/a")).available, std::nullopt);
  for (const Response& r : {limit(""), limit(nullptr), reply(200, {{"data", {{"equity", 5}}}}),
                            reply(202, {{"data", {{"equity", {{"total_available_limit", 1}}}}}})})
    EXPECT_EQ(refusal([&] { h.parse_margin(r); }).rfind("HDFC Securities funds: ", 0), 0u) << r.text;
}

TEST_F(HdfcTest, PlaceModifyAndCancelRepliesAreRead) {
  const Json ok = {{"status", " SUCCESS "}, {"data", {{"order_id", 778}}}};
  EXPECT_EQ(h.parse_place(reply(201, ok)), (OrderAck{true, "778", "", false}));
  EXPECT_FALSE(h.parse_place(reply(202, ok)).ok);
  EXPECT_EQ(h.parse_place(reply(400, {{"status", "error"}, {"message", "Invalid security"}})),
            (OrderAck{false, std::nullopt, "Invalid security", false}));
  // Accepted, but no id came back: the order may be live, so it is looked
  // for by its tag rather than refused and sent again.
  EXPECT_EQ(h.parse_place(reply(200, {{"status", "success"}})),
            (OrderAck{false, std::nullopt, "HDFC Securities: the order was accepted without an order id", true}));
  EXPECT_EQ(h.parse_modify(reply(200, {{"status", "success"}})), (OrderAck{true, std::nullopt, "", false}));
  EXPECT_EQ(h.parse_cancel(reply(200, ok)), (OrderAck{true, "778", "", false}));
  EXPECT_EQ(h.parse_cancel(test::reply_text(500, "")), (OrderAck{false, std::nullopt, "HTTP 500", false}));
}

TEST_F(HdfcTest, BookRowsOfTheSampleKeepTheirIdsTagsAndTokens) {
  auto book = h.parse_order_book(test::raw_reply(200, fixture("orders.json")));
  ASSERT_EQ(book.size(), 2u) << "the NFO-exchange row is not the broker's";
  // An id above 2^53 keeps every digit; a traded row's 0.0 average is no price.
  EXPECT_EQ(book[0], (OrderState{"9007199254740993", BrokerStatus::complete, 75, 75, std::nullopt, Decimal("101.05"),
                                 Side::buy, "K7QZ00012", "NIFTY25DEC24000CE", "43210", "", "", ""}));
  EXPECT_EQ(book[1], (OrderState{"20211103-50", BrokerStatus::rejected, 40, 0, std::nullopt, Decimal("540.5"),
                                 Side::sell, "ext02", "B865", "865", "RMS: margin exceeds available limit", "", ""}));
  auto status_of = [&](const Json& word) {
    Json r = {{"exchange", "NSE"}, {"order_id", "1"}, {"transaction_type", "BUY"}, {"status", word}, {"status_message", "why"}};
    auto rows = h.parse_order_book(reply(200, {{"status", "success"}, {"data", Json::array({r})}}));
    return std::make_pair(rows.at(0).status, rows.at(0).message);
  };
  EXPECT_EQ(status_of(" AMO REQ RECEIVED "), std::make_pair(BrokerStatus::open, std::string()));
  EXPECT_EQ(status_of("Cancelled"), std::make_pair(BrokerStatus::cancelled, std::string("why")));
  EXPECT_EQ(status_of("validation pending"), std::make_pair(BrokerStatus::pending, std::string()));
  // A side the broker never writes is left unknown, never guessed as "sell".
  for (const Json& side : {Json("short"), Json(""), Json()}) {
    Json r = {{"exchange", "NSE"}, {"order_id", "1"}, {"transaction_type", side}};
    auto rows = h.parse_order_book(reply(200, {{"status", "success"}, {"data", Json::array({r})}}));
    EXPECT_EQ(rows.at(0).side, std::nullopt) << side;
  }
}

// The engine finds an order whose reply was lost by comparing a book row's
// tag with its own tag as make_tag writes it.
TEST_F(HdfcTest, TheBookGivesBackTheTagThePlacementSent) {
  const Order o{"o", call, Side::buy, 75, Decimal("101.05"), "NRML", "K7QZ-00012"};
  const Json sent = h.place(acct, o, row).json->at("external_reference_number");
  ASSERT_TRUE(sent.is_number_unsigned()) << sent;
  for (const Json& ref : {sent, Json(reader::text(sent))}) {
    Json r = {{"exchange", "NSE"}, {"order_id", "1"}, {"transaction_type", "BUY"}, {"external_reference_number", ref}};
    auto rows = h.parse_order_book(reply(200, {{"status", "success"}, {"data", Json::array({r})}}));
    EXPECT_EQ(rows.at(0).tag, h.make_tag(o.tag)) << ref;
  }
}

TEST_F(HdfcTest, TheSecurityMasterGivesEachContractItsIdAndUnderlying) {
  const std::vector<MasterRow> rows = h.parse_master(std::string(hdfc::MASTER), fixture("security_master.csv"));
  // Cash, currency and MCX rows, and an option that is neither call nor put, are passed over.
  const std::vector<MasterRow> want = {
      {"NFO|NIFTY|CE|2025-12-30|24000", "NIFTYEQEQNR", "43210", "43210", 75, Decimal("0.05"), 0},
      {"NFO|CIPLA|FUT|2025-12-30|", "CIPLTDEQNR", "48796", "48796", 425, Decimal("0.1"), 0},
      {"NFO|BHARTIARTL|PE|2025-12-30|1720.5", "BHAAIREQNR", "91436", "91436", 475, Decimal("0.05"), 0},
      {"BFO|SENSEX|FUT|2025-12-30|", "SENSEXEQNR", "865", "865", 20, Decimal("0.05"), 0},
      {"BFO|SENSEX|CE|2025-12-30|80000", "SENSEXEQNR", "B1128745", "1128745", 20, Decimal("0.05"), 0},
  };
  EXPECT_EQ(rows, want);
  Master master;
  for (const MasterRow& r : rows) master.put(r);
  EXPECT_EQ(h.symbol_for(call, master), want[0]);
  const Instrument sensex_call{"BFO", "SENSEX", "CE", "2025-12-30", "80000", 20};
  const Json sent = *h.place(acct, Order{"o", sensex_call, Side::buy, 20, Decimal("5"), "NRML", ""},
                             h.symbol_for(sensex_call, master)).json;
  EXPECT_EQ(sent["security_id"], "B1128745");
  EXPECT_EQ(sent["underlying_symbol"], "SENSEXEQNR");
  // Positions carry the security id; the underlying's code names no one contract.
  EXPECT_TRUE(h.position_names(call, want[0]).empty());
}

TEST_F(HdfcTest, AFailedOrBrokenBookReadIsNeverAnEmptyBook) {
  struct Case {
    Response resp;
    std::string why;
  } cases[] = {
      {reply(400, {{"status", "error"}, {"message", "Invalid request"}}),
       "HDFC Securities: order book could not be read (HTTP 400): Invalid request"},
      {test::reply_text(400, "<html><body>Bad Request</body></html>"),
       "HDFC Securities: order book could not be read (HTTP 400)"},
      {reply(200, {{"status", "success"}, {"data", {{"orders", Json::array()}}}}),
       "HDFC Securities: order book could not be read (its data is no list)"},
      {reply(200, {{"data", Json::array()}}), "HDFC Securities: order book could not be read (HTTP 200)"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { h.parse_order_book(c.resp); }), c.why);
  EXPECT_TRUE(h.parse_order_book(reply(200, {{"status", "success"}, {"data", nullptr}})).empty());
  Json abc = {{"exchange", "NSE"}, {"order_id", "1"}, {"quantity", "abc"}};
  EXPECT_THROW(h.parse_order_book(reply(200, {{"status", "success"}, {"data", Json::array({abc})}})),
               std::invalid_argument);
  Script s{{reply(400, {{"status", "failure"}, {"message", "Error"}})}};
  EXPECT_EQ(refusal([&] { test::run(io, h.fetch_positions(acct, s.send())); }),
            "HDFC Securities: positions could not be read (HTTP 400): Error");
}

TEST_F(HdfcTest, PositionsAddCarriedAndTodaysFigures) {
  auto rows = h.parse_positions(test::raw_reply(200, fixture("positions.json")));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (Position{"NIFTY25DEC24000CE", 20, Decimal("45"), "OVERNIGHT", "43210", std::nullopt, "NFO"}));
  // "B" makes the row BFO whatever its exchange; a negative carry adds nothing
  EXPECT_EQ(rows[1], (Position{"865", -10, Decimal("30"), "INTRADAY", "865", std::nullopt, "BFO"}));
  Json flat = {{"exchange", "NSE"}, {"security_id", "1"}, {"t_day_buy_quantity", 5}, {"t_day_sell_qty", 5},
               {"t_day_buy_value", 50}, {"t_day_sell_value", 60}};
  auto same = h.parse_positions(reply(200, {{"status", "success"}, {"data", Json::array({flat})}}));
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].net_qty, 0);
  EXPECT_EQ(same[0].avg_price, std::nullopt);
  EXPECT_TRUE(h.parse_positions(reply(200, {{"status", "success"}, {"data", {{"day", Json::array()}}}})).empty());
}

TEST_F(HdfcTest, StreamSpecCarriesTheTokenAndKeyFormEncoded) {
  Account a{"H1", "hdfc", "", {{"api_key", " k+y/= "}, {"access_token", " t o.k-_ "}}};
  auto spec = h.stream_spec(a);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->url, "wss://developer.hdfcsec.com/wsapi/v1/session?token=t+o.k-_&api_key=k%2By%2F%3D");
  EXPECT_EQ(spec->headers, (Headers{{"Authorization", "t o.k-_"}}));
  EXPECT_EQ(spec->ping_text, R"({"heart_beat": true})");
  EXPECT_EQ(spec->secrets, (std::vector<std::string>{"t o.k-_", "k+y/="}));
  EXPECT_EQ(spec->protocol, "ws");
  EXPECT_FALSE(h.stream_spec(Account{"H1", "hdfc", "", {{"api_key", "k"}, {"access_token", "   "}}}));
  EXPECT_FALSE(h.stream_spec(Account{"H1", "hdfc", "", {{"access_token", "t"}}}));
}

TEST_F(HdfcTest, PacketReaderFollowsTheWorkedTable) {
  struct Case {
    std::string packet;
    std::set<std::uint64_t> codes;
  } cases[] = {
      {"0A 02 48 08", {8}},
      {"0A 02 32 00", {9}},
      {"0A 02 2A 00 0A 02 48 09", {8, 9}},
      {"0A 05 48 08", {8}},  // the length runs past the end
      {"48 01", {1}},
      {"48 96 01", {150}},
      {"2A 00", {8}},
      {"0A 03 48 01 32", {}},  // the DTO is cut inside its last field
      {"0B", {}},
      // beyond the table
      {"", {}},
      {"0A 04 48 01 48 0A", {1, 10}},
      {"0A 02 48 01 0A 02 48 08", {1, 8}},
      {"0A 02 4A 00 0A 02 28 01 0A 02 30 05", {}},  // field 9 as bytes, 5 and 6 as varints
      {"48 08 0A 02 48", {8}},                      // a DTO fails after a good top level: the packet's own codes
      {"0A 02 48 08 48", {}},                       // the top level cut inside a key's value
      {"48 88 80 80 80 80 80 80 80 80 80 01", {hdfc::BIG_CODE}},  // 11 bytes whose low bits read 8
      {"48 80 80 80 80 80 80 80 80 80 80 80 00", {0}},            // long, yet zero
      {"C8 80 80 80 80 80 80 80 80 80 01 08", {}},                // field 9 plus 2^67: another field
      {"0A 80 80 80 80 80 80 80 80 80 80 01 48 08", {8}},         // a huge length: cut at the end
  };
  for (const auto& c : cases) EXPECT_EQ(hdfc::_hdfc_packet_types(hex(c.packet)), c.codes) << c.packet;
  for (std::string_view wire : {"0B", "0C", "0E", "0F", "4B", "4C", "4E", "4F"})
    EXPECT_TRUE(hdfc::_hdfc_packet_types(hex(wire)).empty()) << wire;
  EXPECT_THROW(hdfc::_dto_types(hex("4B")), hdfc::PacketError);
  EXPECT_THROW(hdfc::_varint(hex("96"), 0), hdfc::PacketError);
  const auto cut = hex("0A 05 48 08");
  auto top = hdfc::_fields(cut);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(std::vector<std::uint8_t>(top[0].bytes.begin(), top[0].bytes.end()), hex("48 08"));
}

TEST_F(HdfcTest, StreamEventsTellOrdersAndRefusalsFromTheRest) {
  auto bytes = [](std::string_view h) { return StreamMessage(hex(h)); };
  struct Case {
    StreamMessage msg;
    std::string kind;
  } cases[] = {
      {bytes("0A 02 48 08"), "order"},
      {bytes("0A 02 48 01"), "heartbeat"},
      {bytes(""), "heartbeat"},
      {bytes("0A 03 48 01 32"), "heartbeat"},
      {std::nullopt, "heartbeat"},
      {std::string(""), "heartbeat"},
      {std::string("TOKEN EXPIRED"), "auth_failed"},
      {std::string("Unauthorized"), "auth_failed"},
      {std::string(R"({"status": "failure", "message": "auth rejected"})"), "auth_failed"},
      {std::string(R"({"status": "error", "message": "bad request"})"), "heartbeat"},
      {std::string("status error token"), "heartbeat"},
      {std::string("{\"heart_beat\": true}\xff\xfe"), "heartbeat"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.stream_event(c.msg), c.kind);
}

TEST_F(HdfcTest, PacketsMadeByProtocFromThePublishedShapeAreRead) {
  test::TempDir dir;
  const auto fixtures = test::source_dir() / "tests/brokers/hdfc/fixtures";
  auto encode = [&](const std::string& txt) {
    const auto out = dir.path() / (txt + ".bin");
    auto r = test::sh("protoc --encode=GenericDTOList -I '" + fixtures.string() + "' '" +
                      (fixtures / "order_update.proto").string() + "' < '" + (fixtures / txt).string() + "' > '" +
                      out.string() + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string raw = test::read_file(out);
    return std::vector<std::uint8_t>(raw.begin(), raw.end());
  };
  const auto order = encode("order_packet.txtpb");
  EXPECT_EQ(order.size(), 51u);
  EXPECT_EQ(hdfc::_hdfc_packet_types(order), (std::set<std::uint64_t>{8}));
  EXPECT_EQ(h.stream_event(StreamMessage(order)), "order");
  const auto market = encode("market_packet.txtpb");
  EXPECT_EQ(hdfc::_hdfc_packet_types(market), (std::set<std::uint64_t>{1, 10}));
  EXPECT_EQ(h.stream_event(StreamMessage(market)), "heartbeat");
}

}  // namespace test_hdfc
}  // namespace executor::brokers
