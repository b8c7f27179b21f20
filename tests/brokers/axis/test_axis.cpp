// The Axis Direct driver without the network: its sealed texts against an
// independent peer (Node's crypto module, openssl), the refusal sentences,
// every request's headers and opened payload, the reply readers, and the
// order book's fill prices from the day's positions.
#include "executor/brokers/axis/axis.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <functional>

#include "executor/brokers/kit/crypto.h"
#include "executor/core/text.h"
#include "executor/core/util.h"
#include "tests/support/fake_broker.h"
#include "tests/support/broker_replies.h"
#include "tests/support/log_capture.h"
#include "tests/support/node_crypto.h"
#include "tests/support/support.h"
#include "tests/brokers/axis/axis_support.h"

namespace executor::brokers {
namespace test_axis {

using test::GoldenRequest;
using test::matches_golden;
using namespace test::axis_support;

const std::string UNREADABLE = "Axis Direct: could not read the broker's reply (decryption failed)";
const std::string LOGIN_FIRST = "Axis Direct: log in first (today's session is missing)";
const std::string NONCE = "00112233445566778899aabb";

using test::refusal;

// The caller's send, answering each request with `answer`.
awaitable<Response> answer_with(std::function<Response(const Request&)> answer, Request r) { co_return answer(r); }

// The plaintext a request's sealed body opens to.
std::string opened(const Request& r, const std::string& key) {
  return kit::gcm_open_text(key, r.json.value().at("payload").get<std::string>()).value_or("(does not open)");
}

// The request with its sealed text replaced, for comparing everything else.
Request unsealed(Request r) {
  r.json = Json{{"payload", "S"}};
  return r;
}

class AxisTest : public ::testing::Test {
 protected:
  void SetUp() override { Axis::forget_fills(); }
  void TearDown() override { Axis::forget_fills(); }

  template <typename T>
  T run(awaitable<T> op) {
    return test::run(io, std::move(op));
  }

  // Answers from a script, and keeps what was sent.
  Send send_by(std::function<Response(const Request&)> answer) {
    return [this, answer](Request r) {
      sent.push_back(r);
      return answer_with(answer, std::move(r));
    };
  }

  boost::asio::io_context io;
  Axis axis;
  std::vector<Request> sent;
  const std::string key = axis::derive_aes_key("sk", NONCE);
  Account acct{"AX1", "axis", "", {{"api_key", "ck"}, {"api_secret", "sk"}, {"nonce", NONCE},
                                  {"access_token", "at-1"}, {"enc_key", "wrapped=="}, {"sub_account_id", "sub1"}}};
  Instrument ce{"NFO", "NIFTY", "CE", "2026-01-27", "23500", 75, "45678"};
  MasterRow row{ce.key(), ce.label(), "", "45678", 75, std::nullopt, 0};
  Order order{"o-1", ce, Side::buy, 75, Decimal("101.50"), "NRML", "ent-01"};
};

// ---------------------------------------------------------------- sealed texts

TEST_F(AxisTest, SealedTextsOpenInNodeAndNodesOpenHere) {
  const Json payload = object_of("name", "\u20B9 bal\u00E9", "px", 100.0, "qty", 75);
  const std::string a = axis::encrypt_payload(payload, key), b = axis::encrypt_payload(payload, key);
  EXPECT_NE(a, b);  // a fresh IV every time
  auto parts = split(a, '.');
  ASSERT_EQ(parts.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_EQ(parts[i].size(), 24u);
    EXPECT_TRUE(parts[i].ends_with("=="));
  }
  // The plaintext is the stored-text form: wide separators, ASCII escapes, 100.0.
  EXPECT_EQ(test::from_hex(test::node_crypto({"gcm-open", key, a})),
            R"({"name": "\u20b9 bal\u00e9", "px": 100.0, "qty": 75})");
  EXPECT_EQ(axis::decrypt_payload(b, key), payload);
  EXPECT_EQ(axis::decrypt_payload(b, key).begin().key(), "name");

  for (const char* iv : {"16", "12"}) {
    std::string sealed = test::node_crypto({"gcm-seal", key, test::to_hex(R"({"b": 1, "a": [2]})"), iv});
    EXPECT_EQ(axis::decrypt_payload(sealed, key), (Json{{"b", 1}, {"a", {2}}})) << iv;
  }
}

TEST_F(AxisTest, SealedTextsThatDoNotOpenAreRefused) {
  const std::string good = axis::encrypt_payload(Json{{"a", 1}}, key);
  auto parts = split(good, '.');
  auto flip = [&](std::size_t piece) {
    std::vector<std::string> p = parts;
    std::string raw = kit::b64decode(p[piece]);
    raw[0] ^= 1;
    p[piece] = kit::b64encode(raw);
    return p[0] + "." + p[1] + "." + p[2];
  };
  const std::string other_key = axis::derive_aes_key("sk", "ffffffffffffffffffffffff");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"two pieces", parts[0] + "." + parts[2]},
      {"four pieces", good + ".AAAA"},
      {"bad base64", parts[0] + "." + parts[1] + ".%%%"},
      {"unpadded base64", parts[0] + "." + parts[1].substr(0, 22) + "." + parts[2]},
      {"tampered IV", flip(0)},
      {"tampered tag", flip(1)},
      {"tampered ciphertext", flip(2)},
      {"not JSON", kit::gcm_seal_text(key, "not json")},
      {"not UTF-8", kit::gcm_seal_text(key, "\"\xff\"")},
  };
  for (const auto& [what, text] : cases)
    EXPECT_EQ(refusal([&] { axis::decrypt_payload(text, key); }), UNREADABLE) << what;
  EXPECT_EQ(refusal([&] { axis::decrypt_payload(good, other_key); }), UNREADABLE);
  // A plaintext that is JSON but no map opens to an empty map.
  EXPECT_EQ(axis::decrypt_payload(kit::gcm_seal_text(key, "[1, 2]"), key), Json::object());
}

TEST_F(AxisTest, TheWrappedKeyUnwrapsInNodeAndOnlyRsaKeysWrap) {
  test::TempDir dir;
  RsaKey rsa(dir);
  const std::string w1 = axis::rsa_encrypt_key(key, rsa.pub), w2 = axis::rsa_encrypt_key(key, rsa.pub);
  EXPECT_NE(w1, w2);
  EXPECT_EQ(kit::b64decode_strict(w1).size(), 256u);
  EXPECT_EQ(test::from_hex(test::node_crypto({"oaep-unwrap", rsa.priv, w1})), key);

  test::TempDir ec_dir;
  RsaKey ec(ec_dir, "EC -pkeyopt ec_paramgen_curve:P-256");
  EXPECT_THROW(axis::rsa_encrypt_key(key, ec.pub), std::invalid_argument);
  EXPECT_THROW(axis::rsa_encrypt_key(key, "bm90IGEga2V5"), std::invalid_argument);
}

TEST_F(AxisTest, TheKeyIsHmacOfTheLabelAndNonce) {
  auto by_openssl = test::sh("printf '%s' 'axis-aes:" + NONCE + "' | openssl dgst -sha256 -hmac sk -r");
  ASSERT_EQ(by_openssl.status, 0);
  EXPECT_EQ(key, by_openssl.output.substr(0, 32));
  EXPECT_NE(axis::derive_aes_key("sk", "00112233445566778899aabc"), key);
}

TEST_F(AxisTest, PackedStatesSurviveTheTripThroughTheBroker) {
  const TextMap st{{"n", NONCE}, {"k", "ab+/cd=="}, {"s", "caf\u00E9"}};
  for (int extra = 0; extra < 6; ++extra) {
    TextMap m = st;
    m.set("k", std::string(extra, 'x') + "+/=");  // every length modulo 4
    const std::string packed = axis::_pack_state(m);
    EXPECT_EQ(packed.find_first_of("=+/"), std::string::npos) << packed;
    EXPECT_EQ(axis::_unpack_state(" " + packed + "\n"), m);
  }
  EXPECT_EQ(kit::b64decode(axis::_pack_state(st)), R"({"n":")" + NONCE + R"(","k":"ab+/cd==","s":"caf\u00e9"})");
  for (const std::string& bad : std::vector<std::string>{"", "A", "!!!!", kit::b64url_encode("[1]"), kit::b64url_encode("{\"n\":")})
    EXPECT_TRUE(axis::_unpack_state(bad).empty()) << bad;
}

// ---------------------------------------------------------------- refusal sentences

TEST_F(AxisTest, ShortfallSentences) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"shortFallValue", 1500}}, "Not enough funds: \u20B91,500 more needed"},
      {{{"shortFallValue", "2345.5"}, {"shortFallFlag", " Y "}}, "Not enough funds: \u20B92,345.50 more needed [Y]"},
      {{{"shortFallValue", 1234567.891}}, "Not enough funds: \u20B91,234,567.89 more needed"},
      {{{"shortFallFlag", " Insufficient Fund "}}, "Not enough funds [Insufficient Fund]"},
      {{{"shortFallFlag", "Y"}, {"shortFallValue", -5}}, ""},
      {{{"shortFallValue", "1,500"}}, ""},
      {Json::object(), ""},
  };
  for (const auto& [data, want] : cases) EXPECT_EQ(axis::_shortfall(data), want) << data.dump();
}

TEST_F(AxisTest, RefusalReasons) {
  Json four = Json::array();
  for (const char* m : {"A", "B", "C", "D"}) four.push_back({{"message", m}});
  Json data_only = {{"orderId", "x"}, {"note", "\u20B9"}};
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"message", "Invalid price"}}, "Invalid price"},
      {{{"message", ""}, {"data", {{"errorMsg", "RMS rejected"}}}}, "RMS rejected"},
      {{{"errors", four}}, "A; B; C"},
      {{{"errors", Json::array({Json{{"code", 1}}})}}, "None"},
      {{{"error", {{"code", 17}}}}, "{\"code\": 17}"},
      {{{"message", false}}, "False"},
      {{{"data", {{"shortFallValue", 500}}}, {"error", {{"code", "E1"}, {"message", "Low margin"}}}},
       "Not enough funds: \u20B9500 more needed (Axis: E1 Low margin)"},
      {{{"data", {{"shortFallValue", 500}}}, {"error", {{"code", 0}, {"error", "x"}}}},
       "Not enough funds: \u20B9500 more needed (Axis: x)"},
      {{{"data", {{"shortFallValue", 500}}}}, "Not enough funds: \u20B9500 more needed"},
      {{{"status", "FAILED"}, {"statusCode", 400}, {"data", data_only}},
       "FAILED (400): {\"orderId\": \"x\", \"note\": \"\\u20b9\"}"},
      {{{"statusCode", 500}}, "the broker said no (status ?, code 500, fields statusCode)"},
      {Json::object(), "the broker said no (status ?, code ?)"},
      {{{"reason", "inner wins"}, {"data", {{"message", "data loses"}}}}, "inner wins"},
  };
  for (const auto& [inner, want] : cases) EXPECT_EQ(axis::_inner_reason(inner), want) << inner.dump();

  EXPECT_EQ(utf8_length(axis::_inner_reason({{"message", std::string(300, 'x')}})), 240u);
  Json twelve = Json::object();
  for (char c : std::string("lkjihgfedcbA")) twelve[std::string(1, c)] = 1;
  EXPECT_EQ(axis::_inner_reason(twelve), "the broker said no (status ?, code ?, fields A, b, c, d, e, f, g, h)");
}

// ---------------------------------------------------------------- requests

TEST_F(AxisTest, OrderRequestsCarryTheOrderHeadersAndSealedPayloads) {
  const Headers order_headers = {{"Authorization", "sk"},          {"x-api-client-id", "ck"},
                                 {"x-subAccountID", "sub1"},       {"x-api-encryption-key", "wrapped=="},
                                 {"x-authtoken", "at-1"},          {"Content-Type", "application/json"}};
  Request place = axis.place_request(acct, order, row);
  EXPECT_TRUE(matches_golden(unsealed(place), GoldenRequest{"POST", axis::PLACE, order_headers, R"({"payload":"S"})"}));
  EXPECT_EQ(opened(place, key),
            R"({"orderRefId": "ent01", "segment": "FO", "exchange": "NSE_FO", "scriptId": "3345678", )"
            R"("transactionType": "BUY", "productType": "DELIVERY", "orderType": "RL", "totalQty": 75, )"
            R"("orderPrice": 101.5, "triggerPrice": 0, "validityType": "DAY", "isAmo": false})");
  EXPECT_EQ(place.url, "https://trade-api.axisdirect.in/trading/orders/place-order");

  Order mis = order;
  mis.product = "MIS";
  mis.side = Side::sell;
  Request modify = axis.modify_request(acct, "2601", mis, row, 75, Decimal("99"), Json(3));
  EXPECT_TRUE(matches_golden(unsealed(modify), GoldenRequest{"POST", axis::MODIFY, order_headers, R"({"payload":"S"})"}));
  EXPECT_EQ(opened(modify, key),
            R"({"omsOrderId": "2601", "segment": "FO", "exchange": "NSE_FO", "orderType": "RL", "openQty": 75, )"
            R"("disclosedQty": 0, "tradedQty": 0, "orderPrice": 99.0, "triggerPrice": 0, "validityType": "DAY", )"
            R"("omsOrderSerialNumber": 3, "productType": "INTRADAY", "scriptId": "3345678", "transactionType": "SELL"})");

  Instrument bfo{"BFO", "SENSEX", "PE", "2026-01-29", "80000", 20, "833616"};
  MasterRow with_token{bfo.key(), "SENSEX", "77833616", "833616", 20, std::nullopt, 0};
  Order sensex{"o-2", bfo, Side::buy, 20, Decimal("212.5")};
  Request cancel = axis.cancel_request(acct, "2602", sensex, with_token, Json(), 20, 212.5);
  EXPECT_EQ(opened(cancel, key),
            R"({"omsOrderId": "2602", "exchange": "BSE_FO", "segment": "FO", "omsOrderSerialNumber": null, )"
            R"("orderType": "RL", "validityType": "DAY", "orderPrice": 212.5, "openQty": 20, )"
            R"("productType": "DELIVERY", "scriptId": "77833616", "transactionType": "BUY"})");
}

TEST_F(AxisTest, ReadsAndFundsCarryTheirOwnHeaderSets) {
  Request book = axis.order_book(acct);
  EXPECT_TRUE(matches_golden(
      unsealed(book), GoldenRequest{"POST", axis::ORDER_BOOK,
                                    {{"Authorization", "sk"}, {"X-API-Client-Id", "ck"}, {"X-SubAccountID", "sub1"},
                                     {"x-authtoken", "at-1"}, {"x-api-encryption-key", "wrapped=="},
                                     {"Content-Type", "application/json"}},
                                    R"({"payload":"S"})"}));
  EXPECT_EQ(opened(book, key), R"({"segment": "FO", "omsOrderId": "", "orderStatus": "-1"})");
  EXPECT_EQ(opened(axis.positions(acct), key), R"({"segment": "FO", "interop": true, "type": "all"})");

  Request funds = axis.margin(acct);
  EXPECT_TRUE(matches_golden(
      unsealed(funds), GoldenRequest{"POST", axis::FUNDS,
                                     {{"Content-Type", "application/json"}, {"Authorization", "sk"},
                                      {"x-api-client-id", "ck"}, {"x-api-encryption-key", "wrapped=="},
                                      {"x-subAccountID", "sub1"}, {"x-authtoken", "at-1"}},
                                     R"({"payload":"S"})"}));
  EXPECT_EQ(opened(funds, key), R"({"segment": "EQ"})");
}

TEST_F(AxisTest, RequestsAreRefusedBeforeAnythingIsBuilt) {
  auto without = [&](std::initializer_list<std::string_view> keys, std::string client_code = "") {
    Account a = acct;
    for (auto k : keys) a.creds.erase(k);
    a.client_code = std::move(client_code);
    return a;
  };
  EXPECT_EQ(refusal([&] { axis.order_book(without({"enc_key"})); }), LOGIN_FIRST);
  EXPECT_EQ(refusal([&] { axis.margin(without({"sub_account_id"})); }), LOGIN_FIRST);
  EXPECT_EQ(refusal([&] { axis.place_request(without({"nonce"}), order, row); }), LOGIN_FIRST);
  EXPECT_EQ(refusal([&] { axis.place_request(without({"api_secret", "nonce"}), order, row); }),
            "Axis Direct: add your API client id and secret key first");
  // The client id, then the account's own code, stand in for the sub-account.
  EXPECT_EQ(axis.order_book(without({"sub_account_id"}, "77001")).header("X-SubAccountID"), "77001");

  Order nse = order;
  nse.inst = Instrument{"NSE", "INFY", "EQ"};
  EXPECT_EQ(refusal([&] { axis.place_request(acct, nse, row); }), "Axis Direct: exchange NSE is not supported (F&O only)");
  MasterRow bare{ce.key(), "NIFTY 2026-01-27 23500 CE", "", "", 75, std::nullopt, 0};
  EXPECT_EQ(refusal([&] { axis.place_request(acct, order, bare); }),
            "Axis Direct: no exchange token for NIFTY 2026-01-27 23500 CE");
  EXPECT_EQ(refusal([&] { axis.place(acct, order, row); }),
            "Axis Direct: the reply to an order is encrypted with the login's key (use fetch_place)");
  EXPECT_EQ(refusal([&] { axis.modify(acct, "1", order, row, 75, Decimal(1)); }),
            "Axis Direct: changing an order needs its serial number from the order book (use fetch_modify)");
  EXPECT_EQ(refusal([&] { axis.cancel(acct, "1", order, row); }),
            "Axis Direct: cancelling an order needs its serial number from the order book (use fetch_cancel)");

  EXPECT_EQ(axis.symbol_for(ce, Master{}).broker_token, "3345678");
  EXPECT_EQ(refusal([&] { axis.symbol_for(Instrument{"NFO", "NIFTY", "FUT", "2026-01-27"}, Master{}); }),
            "NIFTY 2026-01-27 FUT: Axis Direct orders by exchange token and the alert has none");
}

// ---------------------------------------------------------------- replies

TEST_F(AxisTest, OrderRepliesBecomeAcknowledgements) {
  const Json accepted = ok({{"omsOrderId", 931}});
  const std::vector<std::tuple<std::string, Response, OrderAck>> cases = {
      {"201 with a text status code", sealed_reply({{"status", "OK"}, {"statusCode", "200"}, {"data", {{"omsOrderId", 931}}}}, key, 201),
       OrderAck{true, "931", "", false}},
      {"202 is no success", sealed_reply(accepted, key, 202), OrderAck{false, std::nullopt, "HTTP 202", false}},
      {"lower-case ok", sealed_reply({{"status", "ok"}, {"statusCode", 200}, {"message", "try later"}}, key),
       OrderAck{false, std::nullopt, "try later", false}},
      {"no payload", Response{200, Json{{"status", "OK"}, {"data", {{"payload", ""}}}}, "x", {}},
       OrderAck{false, std::nullopt, "x", false}},
      {"403 without a body", Response{403, std::nullopt, "", {}}, OrderAck{false, std::nullopt, "HTTP 403", false}},
      {"refusal with a shortfall", sealed_reply({{"status", "FAILED"}, {"statusCode", 400}, {"data", {{"shortFallValue", 1500}}}}, key),
       OrderAck{false, std::nullopt, "Not enough funds: \u20B91,500 more needed", false}},
  };
  for (const auto& [what, resp, want] : cases) EXPECT_EQ(Axis::read_ack(resp, key), want) << what;

  EXPECT_EQ(Axis::read_ack(sealed_reply(ok({{"omsOrderId", ""}}), key), key), (OrderAck{true, std::nullopt, "", false}));
  EXPECT_EQ(axis.parse_place(Response{200, ok({{"omsOrderId", "7"}}), "", {}}), (OrderAck{true, "7", "", false}));
  EXPECT_EQ(refusal([&] { axis.parse_place(sealed_reply(accepted, key)); }),
            "Axis Direct: the reply is encrypted, read it with fetch_place");
}

TEST_F(AxisTest, LoginAndFundsRepliesMustSayOkTwice) {
  const Json funds_inner = ok({{"currentMarginAvailable", "1500.25"}});
  EXPECT_EQ(axis::_sealed(sealed_reply(funds_inner, key), key, "funds"), funds_inner);
  const std::vector<std::tuple<std::string, Response, std::string>> cases = {
      {"201", sealed_reply(funds_inner, key, 201), "Axis Direct funds failed: HTTP 201"},
      {"outer ok in lower case", Response{200, Json{{"status", "ok"}, {"data", {{"payload", "x"}}}}, "", {}},
       "Axis Direct funds failed: HTTP 200"},
      {"data is a list", Response{503, Json{{"status", "OK"}, {"data", Json::array()}, {"message", 0}}, "busy", {}},
       "Axis Direct funds failed: busy"},
      {"inner data is a list", sealed_reply({{"status", "OK"}, {"data", Json::array()}}, key),
       "Axis Direct funds failed: the broker said no"},
      {"inner refusal", sealed_reply({{"status", "FAIL"}, {"message", "Invalid session"}, {"data", Json::object()}}, key),
       "Axis Direct funds failed: Invalid session"},
  };
  for (const auto& [what, resp, want] : cases)
    EXPECT_EQ(refusal([&] { axis::_sealed(resp, key, "funds"); }), want) << what;
  EXPECT_EQ(refusal([&] { axis::_sealed(sealed_reply(funds_inner, key), axis::derive_aes_key("x", NONCE), "funds"); }),
            UNREADABLE);

  Funds f = run(axis.fetch_margin(acct, send_by([&](const Request&) { return sealed_reply(funds_inner, key); })));
  EXPECT_EQ(f.available, Decimal("1500.25"));
  ASSERT_TRUE(f.detail);
  EXPECT_EQ((*f.detail)["std"][0]["value"], "1500.25");
  EXPECT_EQ(refusal([&] { Axis::_funds_from({{"currentMarginAvailable", ""}}); }),
            "Axis Direct funds failed: no available margin in the reply");
  EXPECT_EQ(Axis::_funds_from({{"currentMarginAvailable", "abc"}}).available, std::nullopt);
  EXPECT_EQ(refusal([&] { axis.parse_margin(sealed_reply(funds_inner, key)); }),
            "Axis Direct funds: the reply is encrypted, read it with fetch_margin");
}

// ---------------------------------------------------------------- login legs without the broker

TEST_F(AxisTest, ACallbackWithoutAUsableStateSendsNothing) {
  Account fresh{"AX1", "axis", "", {{"api_key", "ck"}, {"api_secret", "sk"}}};
  Send send = send_by([](const Request&) { return Response{200, Json::object(), "", {}}; });
  const std::string expired = "Axis Direct: this login link has expired, start the login again";
  for (Json params : {Json{{"ssoId", "s1"}}, Json{{"ssoId", "s1"}, {"state", "%%%"}},
                      Json{{"ssoId", "s1"}, {"state", axis::_pack_state({{"n", NONCE}})}},
                      Json{{"ssoId", "s1"}, {"_state", "not a map"}}})
    EXPECT_EQ(refusal([&] { run(axis.login(fresh, params, send)); }), expired) << params.dump();
  EXPECT_EQ(refusal([&] { run(axis.login(fresh, Json{{"redirect_uri", "   "}}, send)); }),
            "Axis Direct: no callback address for the login");
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(axis.login_url(fresh, "https://x/cb", "st"), std::nullopt);
  EXPECT_EQ(refusal([&] { run(axis.fetch_profile(fresh, send)); }), LOGIN_FIRST);
}

TEST_F(AxisTest, LoginLegsReadTheBrokersReplies) {
  Account fresh{"AX1", "axis", "", {{"api_key", "ck"}, {"api_secret", "sk"}}};
  test::TempDir dir;
  RsaKey ec(dir, "EC -pkeyopt ec_paramgen_curve:P-256");
  const std::vector<std::pair<Json, std::string>> handshakes = {
      {{{"status", "OK"}, {"data", {{"publicKey", ""}}}, {"message", "no key today"}},
       "Axis Direct handshake failed: no key today"},
      {{{"status", "OK"}, {"data", "MIIB"}}, "Axis Direct handshake failed: HTTP 200"},
      {{{"status", "OK"}, {"data", {{"publicKey", ec.pub}}}},
       "Axis Direct handshake failed: the broker's public key could not be used"},
  };
  for (const auto& [reply, want] : handshakes) {
    Send send = send_by([&](const Request&) { return Response{200, reply, "", {}}; });
    EXPECT_EQ(refusal([&] { run(axis.login(fresh, Json{{"redirect_uri", "https://x/cb?a=1"}}, send)); }), want);
  }

  // The second leg: the packed state kept by the caller stands in for a
  // callback without one; the reply's odd shapes are read as text.
  const std::string packed = axis::_pack_state({{"n", NONCE}, {"k", "wrapped=="}});
  Send send = send_by([&](const Request& r) {
    EXPECT_EQ(opened(r, key), R"({"ssoId": 991})");
    EXPECT_EQ(r.header("x-api-encryption-key"), "wrapped==");
    return sealed_reply(ok({{"authToken", {{"token", "tok"}, {"expireAt", ""}}},
                            {"refreshToken", "plain"},
                            {"metadata", {{"subAccountId", 12345}}}}),
                        key);
  });
  TextMap session = run(axis.login(fresh, Json{{"ssoId", 991}, {"state", ""}, {"_state", {{"axis_state", packed}}}}, send));
  EXPECT_EQ(session, (TextMap{{"access_token", "tok"}, {"enc_key", "wrapped=="}, {"nonce", NONCE},
                              {"client_id", "12345"}, {"name", ""}, {"sub_account_id", "12345"}}));
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].url, axis::SSO_AUTHENTICATE);
}

// ---------------------------------------------------------------- book and positions

TEST_F(AxisTest, OrderBookRowsBecomeStates) {
  Json rows = Json::array({
      {{"omsOrderId", 11}, {"orderStatus", " executed "}, {"totalQty", "75"}, {"tradedQty", "50"},
       {"orderPrice", "101.5"}, {"transactionType", "buy"}, {"orderRefId", "ent01"}, {"tradingSymbol", "NIFTY"},
       {"coCode", 45678}},
      {{"omsOrderId", "12"}, {"orderStatus", "REJECTED"}, {"reason_description", "RMS"}, {"tradedQty", 0},
       {"orderPrice", 99}, {"avgTradedPrice", 0}},
      {{"omsOrderId", "13"}, {"orderStatus", "OMSXMITTED"}, {"reason_description", "ignored"}, {"tradedQty", 5},
       {"tradedPrice", "98.25"}, {"symbol", "S"}},
  });
  std::vector<OrderState> got = axis.parse_order_book(Response{200, ok(rows), "", {}});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (OrderState{"11", BrokerStatus::complete, 75, 50, Decimal("101.5"), Decimal("101.5"), Side::buy,
                                "ent01", "NIFTY", "45678", "", "", ""}));
  EXPECT_EQ(got[1], (OrderState{"12", BrokerStatus::rejected, 0, 0, std::nullopt, Decimal(99), std::nullopt, "", "",
                                std::nullopt, "RMS", "", ""}))
      << "no side word: no side is guessed";
  EXPECT_EQ(got[2].status, BrokerStatus::pending);
  EXPECT_EQ(got[2].avg_price, Decimal("98.25"));
  EXPECT_EQ(got[2].message, "");
  EXPECT_TRUE(axis.parse_order_book(Response{200, ok(Json{{"a", 1}}), "", {}}).empty());
  EXPECT_EQ(refusal([&] { axis.parse_order_book(Response{200, ok(Json::array({"x"})), "", {}}); }),
            "Axis Direct: the order book holds a row that is not an order");
  EXPECT_EQ(refusal([&] { axis.parse_order_book(sealed_reply(ok(rows), key)); }),
            "Axis Direct: the reply is encrypted, read it with fetch_order_book");
}

TEST_F(AxisTest, PositionRowsOfTheTwoExchanges) {
  Json rows = Json::array({
      {{"exchange", "NSE"}, {"scriptId", "3345678"}, {"buyQty", 75}, {"avgBuyPrice", "100"}, {"totalSellQuantity", 25},
       {"avgSellPrice", "120"}, {"product", "DELIVERY"}},
      {{"exchange", "BSE"}, {"scriptId", "77833616"}, {"tradingSymbol", "SENSEX"}, {"carryForwardSellQty", 20},
       {"carryForwardSellValue", "4000"}},
      {{"exchange", "NSE_FO"}, {"scriptId", "3311"}},
      {{"scriptId", "3312"}},
      {{"exchange", "NSE"}, {"scriptId", "3313"}, {"buyQty", 10}, {"avgBuyPrice", 5}, {"totalSellQuantity", 10}},
  });
  std::vector<Position> got = axis.parse_positions(Response{200, ok(rows), "", {}});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (Position{"3345678", 50, Decimal(100), "DELIVERY", "45678", std::nullopt, "NFO"}));
  EXPECT_EQ(got[1], (Position{"SENSEX", -20, Decimal(200), "", "833616", std::nullopt, "BFO"}));
  EXPECT_EQ(got[2].net_qty, 0);
  EXPECT_EQ(got[2].avg_price, std::nullopt);
}

class AxisFills : public AxisTest {
 protected:
  // A book of filled orders and the positions at the time of the read.
  Json book = Json::array();
  Json position_rows = Json::array();
  bool positions_fail = false;
  int position_reads = 0;

  void fill(const std::string& id, const std::string& side, int qty, const std::string& script = "3345678") {
    book.push_back({{"omsOrderId", id}, {"orderStatus", "EXECUTED"}, {"totalQty", qty}, {"tradedQty", qty},
                    {"orderPrice", "90"}, {"transactionType", side}, {"scriptId", script}});
  }
  void day(const char* buy_avg, int buy_qty, const char* sell_avg = "0", int sell_qty = 0) {
    position_rows = Json::array({{{"exchange", "NSE"}, {"scriptId", "3345678"}, {"avgBuyPrice", buy_avg},
                                  {"buyQty", buy_qty}, {"avgSellPrice", sell_avg}, {"totalSellQuantity", sell_qty}}});
  }
  std::vector<OrderState> read() {
    Send send = send_by([this](const Request& r) {
      if (r.url != axis::POSITIONS) return sealed_reply(ok(book), key);
      ++position_reads;
      return positions_fail ? Response{502, std::nullopt, "bad gateway", {}} : sealed_reply(ok(position_rows), key);
    });
    return run(axis.fetch_order_book(acct, send));
  }
  std::optional<Decimal> px(const std::vector<OrderState>& states, const std::string& id) {
    for (const auto& s : states)
      if (s.broker_order_id == id) return s.avg_price;
    return std::nullopt;
  }
};

TEST_F(AxisFills, EachFillIsPricedFromTheGrowthOfTheDaysPosition) {
  fill("1", "BUY", 75);
  day("100.123", 75);
  auto states = read();
  EXPECT_EQ(px(states, "1"), Decimal("100.12"));
  EXPECT_EQ(Axis::seen("AX1", now_ist().date_str(), "3345678", Side::buy),
            (std::pair<std::int64_t, Decimal>{75, Decimal("7509.225")}));

  fill("2", "BUY", 75);
  day("101.00", 150);
  states = read();
  EXPECT_EQ(px(states, "2"), Decimal("101.88"));  // (15150 - 7509.225) / 75 = 101.877
  EXPECT_EQ(px(states, "1"), Decimal("100.12"));
  EXPECT_EQ(position_reads, 2);

  // Every fill priced: the book is one call again.
  states = read();
  EXPECT_EQ(position_reads, 2);

  // A later marginal price that is not positive takes the day's average, unrounded.
  fill("3", "BUY", 50);
  day("40.0", 200);
  EXPECT_EQ(px(read(), "3"), Decimal("40.0"));

  // Sells have their own figures; ties go to the even cent.
  fill("4", "SELL", 25);
  fill("5", "SELL", 25);
  day("40.0", 200, "99.875", 50);
  states = read();
  EXPECT_EQ(px(states, "4"), Decimal("99.88"));
  EXPECT_EQ(px(states, "5"), Decimal("99.88"));
}

TEST_F(AxisFills, UnpricedFillsKeepTheBooksPriceAndAreTriedAgain) {
  fill("1", "BUY", 75);
  fill("2", "BUY", 10, "");
  day("100", 0);
  auto states = read();
  EXPECT_EQ(px(states, "1"), Decimal(90));
  EXPECT_EQ(px(states, "2"), Decimal(90));
  read();
  EXPECT_EQ(position_reads, 2);  // order 2 has no script and never asks

  test::LogCapture cap;
  positions_fail = true;
  states = read();
  EXPECT_EQ(px(states, "1"), Decimal(90));
  EXPECT_NE(cap.text().find("INFO executor.brokers.axis: Axis Direct: fill price from positions not read: Axis "
                            "Direct: could not read positions: bad gateway"),
            std::string::npos)
      << cap.text();
}

// The broker book and the engine may read one account at once: a read whose
// positions arrive after another read priced the same fills leaves those
// prices and figures alone.
TEST_F(AxisFills, AnOverlappingReadNeverRepricesAFill) {
  fill("1", "BUY", 75);
  const Json early_positions = Json::array({{{"exchange", "NSE"}, {"scriptId", "3345678"}, {"avgBuyPrice", "100"},
                                             {"buyQty", 75}}});
  bool nested = false;
  Send outer = [&](Request r) -> awaitable<Response> {
    if (r.url != axis::POSITIONS) co_return sealed_reply(ok(book), key);
    if (!nested) {
      nested = true;  // the other read runs to its end while this one waits
      day("100.50", 75);
      Send inner = [&](Request q) {
        return answer_with(
            [&](const Request& x) { return sealed_reply(ok(x.url == axis::POSITIONS ? position_rows : book), key); }, q);
      };
      auto other = co_await axis.fetch_order_book(acct, inner);
      EXPECT_EQ(px(other, "1"), Decimal("100.50"));
    }
    co_return sealed_reply(ok(early_positions), key);
  };
  auto states = run(axis.fetch_order_book(acct, outer));
  EXPECT_EQ(px(states, "1"), Decimal("100.50"));
  EXPECT_EQ(Axis::seen("AX1", now_ist().date_str(), "3345678", Side::buy),
            (std::pair<std::int64_t, Decimal>{75, Decimal("7537.50")}));
}

TEST_F(AxisFills, TheFieldsOfAFilledOrderAreLoggedOnceWithoutIdentities) {
  book.push_back({{"omsOrderId", "1"}, {"tradedQty", 0}});
  test::LogCapture cap;
  read();
  EXPECT_EQ(cap.text().find("fields of a filled order"), std::string::npos);
  book.push_back({{"clientId", "C1"}, {"userId", "U"}, {"accountId", "A"}, {"authToken", "T"}, {"tradedQty", 5},
                  {"scriptId", "3345678"}});
  day("100", 5);
  read();
  read();
  const std::string line = "Axis order book fields of a filled order: {\"tradedQty\": 5, \"scriptId\": \"3345678\"}";
  auto first = cap.text().find(line);
  ASSERT_NE(first, std::string::npos) << cap.text();
  EXPECT_EQ(cap.text().find(line, first + 1), std::string::npos);
}

TEST_F(AxisTest, ModifyAndCancelFindTheSerialInTodaysBook) {
  Json rows = Json::array({{{"omsOrderId", 7}, {"omsOrderSerialNumber", 3}, {"totalQty", "75"}, {"tradedQty", "25.0"}},
                           {{"omsOrderId", "7"}, {"omsOrderSerialNumber", 9}}});
  Send send = send_by([&](const Request& r) {
    return sealed_reply(r.url == axis::ORDER_BOOK ? ok(rows) : ok({{"omsOrderId", "7"}}), key);
  });
  EXPECT_EQ(run(axis.fetch_modify(acct, "7", order, row, 75, Decimal("102.05"), send)), (OrderAck{true, "7", "", false}));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(opened(sent[1], key).find(R"("openQty": 75, )"), std::string::npos);
  EXPECT_NE(opened(sent[1], key).find(R"("omsOrderSerialNumber": 3, )"), std::string::npos);

  run(axis.fetch_cancel(acct, "7", order, row, send));
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_NE(opened(sent[3], key).find(R"("omsOrderSerialNumber": 3, "orderType": "RL", "validityType": "DAY", )"
                                      R"("orderPrice": 101.5, "openQty": 50, )"),
            std::string::npos)
      << opened(sent[3], key);

  EXPECT_EQ(refusal([&] { run(axis.fetch_cancel(acct, "8", order, row, send)); }),
            "Axis Direct: order 8 is not in today's order book");
  EXPECT_EQ(sent.size(), 5u);  // the book read only
}

}  // namespace test_axis
}  // namespace executor::brokers
