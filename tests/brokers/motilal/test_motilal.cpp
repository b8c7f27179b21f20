// The Motilal Oswal driver without I/O: every request against its golden
// wire form (the device headers with the platform's values injected), the
// login's hash against openssl and its checks in order, orders in lots, the
// book cache that modify needs, the readers against published and broken
// replies, the stream's frames and messages, and the CSV master.
#include "executor/brokers/motilal/motilal.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "executor/brokers/registry.h"
#include "executor/core/text.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/support.h"

namespace executor::brokers {
namespace test_motilal {

using test::GoldenRequest;
using test::matches_golden;
using test::refusal;
// A using-declaration would keep the name json_reply, so the shorter name needs a variable of its
// own.
const auto reply = test::json_reply;
using test::reply_text;

// The golden URLs of the REST calls are built on this base. The symbol lists and the stream sit
// outside /rest, so their tests spell out the full address.
const std::string REST = "https://openapi.motilaloswal.com/rest";
// One sentence for the seven calls that must refuse an account without today's token, so a change
// of wording is made in one place.
const std::string SESSION_MISSING = "Motilal Oswal: log in first (today's session is missing)";

// The path starts at the source directory, not the working directory, so the tests find their
// fixtures from wherever they are run.
std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/brokers/motilal/fixtures" / name);
}

// SHA-256 of `text` by openssl, as lower-case hex.
std::string openssl_sha256(const std::string& text) {
  // The text goes through a file rather than the command line, because the password under test has
  // leading and inner spaces that a shell would split or drop.
  test::TempDir dir;
  const auto file = dir.path() / "in";
  test::write_file(file, text);
  // With -r openssl prints the digest first, then a space and the file name, so the cut at the
  // first space leaves the bare hex. If the command fails there is no such digest, which the
  // caller catches by checking for 64 characters.
  const std::string out = test::sh("openssl dgst -sha256 -r " + file.string()).output;
  return out.substr(0, out.find(' '));
}

Json json_file(const std::string& name) { return Json::parse(fixture(name)); }

// What `f` gives, or the sentence of the BrokerError it raises.
template <typename F>
std::string outcome(F&& f) {
  // Only BrokerError becomes text. Any other exception passes through and fails the test, so a
  // stray parse or range error cannot pass for a refusal.
  try {
    return f();
  } catch (const BrokerError& e) {
    // A result and a refusal come back as the same type, so a table can hold either of them in a
    // single "want" column.
    return e.what();
  }
}

// A success body in the broker's usual shape. Keys in `extra` are written last and so replace the
// defaults: {"message", "Order sent"} overrides "SUCCESS", while "data" is simply added.
Json ok_with(Json extra) {
  Json b = {{"status", "SUCCESS"}, {"message", "SUCCESS"}, {"errorcode", ""}};
  for (auto& [k, v] : extra.items()) b[k] = v;
  return b;
}

// The headers sent before a session exists: accesstoken is present but empty and there is no
// Authorization. Its position as the last of 19 entries matters, because session_headers() fills
// it by index.
Headers base_headers(const std::string& code = "AB123") {
  return {{"Accept", "application/json"},  {"Content-Type", "application/json"}, {"User-Agent", "MOSL/V.1.1.0"},
          {"ApiKey", "key-1"},             {"ClientLocalIp", "203.0.113.7"},      {"ClientPublicIp", "203.0.113.7"},
          {"MacAddress", "AA:BB:CC:DD:EE:FF"}, {"SourceId", "WEB"},              {"vendorinfo", code},
          {"osname", "Linux"},             {"osversion", "6.1.0-test"},          {"devicemodel", "x86_64"},
          {"manufacturer", "PC"},          {"browsername", "glibc"},             {"browserversion", "2.36"},
          {"productname", "ZidevOdoredod"}, {"productversion", "1.0"},           {"apisecretkey", "sec-1"},
          {"accesstoken", ""}};
}
Headers session_headers() {
  Headers h = base_headers();
  // Index 18 is accesstoken, the last entry of base_headers(). A header added or removed there
  // shifts it, and this line would then overwrite the wrong value.
  h[18].second = "mo-2";
  // Authorization has to stay the last entry, since the login test swaps in the new token through
  // back().
  h.emplace_back("Authorization", "auth-1");
  return h;
}

// GoogleTest builds a fresh fixture for each test, so the driver's order book cache and `sent`
// start empty every time and no test leans on what another one read.
class MotilalTest : public ::testing::Test {
 protected:
  // Fixed device values keep the golden headers the same on whatever machine runs the tests;
  // without them osname, osversion and the rest would follow the host.
  MotilalTest() { mo.device = {"Linux", "6.1.0-test", "x86_64", "glibc", "2.36"}; }

  Motilal mo;
  boost::asio::io_context io;
  // The padding and the lower case are deliberate. The client code must go out as AB123 and the
  // key and date of birth trimmed, while the password keeps its spaces, because they are part of
  // what gets hashed. The last two values are the address and the MAC that the headers carry.
  Account acct{"M1", "motilal", " ab123 ",
               {{"api_key", " key-1 "}, {"api_secret", "sec-1"}, {"password", " pass word "}, {"dob", " 18/10/1998 "},
                {"access_token", "auth-1"}, {"mo_accesstoken", "mo-2"}},
               "203.0.113.7", "AA:BB:CC:DD:EE:FF"};
  Instrument ce{"NFO", "NIFTY", "CE", "2025-03-27", "22000", 75};
  // The master's row for `ce`, with the same key and the same lot of 75. Tests that need a missing
  // lot or another token alter a copy or build their own row.
  MasterRow ce_row{"NFO|NIFTY|CE|2025-03-27|22000", "NIFTY 27-Mar-2025 CE 22000", "35003", "35003", 75,
                   Decimal("0.05"), 1800};

  // The default of 150 is two lots of 75, so the conversion to lots shows in the requests. The
  // price is taken as text, which lets Decimal hold 101.50 exactly. The last field is the source
  // of the tag, which goes out as "ent01abcde".
  Order order(std::int64_t qty = 150, const char* price = "101.50", const std::string& product = "NRML") const {
    return Order{"ref-1", ce, Side::buy, qty, Decimal(price), product, "ent_01-abcdefgh"};
  }
  // Works on a copy, so `acct` stays complete and the removed credential is the one thing that can
  // cause a refusal.
  Account without(const std::string& key) const {
    Account a = acct;
    a.creds.erase(key);
    return a;
  }
  // Wraps rows as a successful order book reply. `rows` may also be something other than a list,
  // which the empty book cases use.
  Response book_of(Json rows) { return reply(200, ok_with({{"data", std::move(rows)}})); }
  // One row with traps for the reader: an average price of 0 means none, the tag is padded, and
  // the error text is there although the order is working. recordinserttime is the time that
  // stands in when `modified` is "" or "0".
  Json book_row(const std::string& id, const std::string& modified = "18-Dec-2026 10:15:02", int traded = 0) {
    return {{"uniqueorderid", id},        {"orderstatus", "Confirm"},        {"orderqty", 150},
            {"qtytradedtoday", traded},   {"averageprice", 0},               {"price", 101.5},
            {"buyorsell", "BUY"},         {"tag", " ent01abcde "},           {"symbol", "NIFTY 27-Mar-2025 CE 22000"},
            {"symboltoken", 35003},       {"error", "RMS check"},            {"lastmodifiedtime", modified},
            {"recordinserttime", "18-Dec-2026 10:15:00"}};
  }
  // Sends each request to the next reply, recording it.
  Send script(std::vector<Response> replies) {
    // The lambda is mutable because it owns the replies and uses them up, one per request. The
    // caller must therefore list a reply for each request it expects the driver to send.
    return [this, replies = std::move(replies)](Request r) mutable -> awaitable<Response> {
      // The request is recorded before its reply is given, so a call that ends in a refusal still
      // counts in `sent`.
      sent.push_back(std::move(r));
      // Copied out first, because erasing the front element would leave a reference to it
      // dangling.
      Response next = replies.front();
      replies.erase(replies.begin());
      co_return next;
    };
  }
  // Grows across calls within one test; a test that runs several logins clears it before each.
  std::vector<Request> sent;
};

TEST_F(MotilalTest, RegisteredAsATotpDriverWithAStreamAndTenCharacterTags) {
  // The lookup goes through the shared registry rather than the fixture's own driver, which proves
  // that the driver is registered. ASSERT is used because the lines below dereference `found`.
  const BrokerDriver* found = DRIVERS.find("motilal");
  ASSERT_NE(dynamic_cast<const Motilal*>(found), nullptr);
  EXPECT_EQ(found->label, "Motilal Oswal");
  EXPECT_TRUE(found->has_stream);
  EXPECT_EQ(found->login_kind, "totp");
  EXPECT_EQ(found->token_from_exchange, "{token}");
  EXPECT_EQ(found->rules.tag_max, 10);
  EXPECT_EQ(found->login_methods, totp_methods({"api_key", "api_secret", "password", "dob"}, "Motilal Oswal"));
  // This relies on field order: the last credential listed is the optional one.
  EXPECT_FALSE(found->cred_fields.back().required);
  // Underscore and hyphen are dropped before the cut to ten characters: "ent_01-abcdefgh" becomes
  // "ent01abcdefgh", then "ent01abcde". Cutting first would leave fewer usable characters.
  EXPECT_EQ(mo.make_tag("ent_01-abcdefgh"), "ent01abcde");
}

// ---------------------------------------------------------------- requests

// The reads go as the broker's Java client, MOFSLOPENAPI_V3.3.jar
// (JavaSDK-V3.3), sends GetOrderBook, GetPosition and GetReportMarginDetail:
// {"clientcode": the client code} on the same paths, the code empty for a
// login that is not a dealer's ("clientcode only needed in case of dealer,
// else always keep clientcode = \"\"", its README). Its GetLtp puts
// "clientcode", "exchange" and "scripcode" in that order into the LTP body.
TEST_F(MotilalTest, EveryRequestMatchesItsGoldenWireForm) {
  // The book has to be read before the table is built. The modify request takes its
  // lastmodifiedtime and qtytradedtoday from this row, and without it mo.modify would throw while
  // the array is being filled.
  mo.parse_order_book(book_of(Json::array({book_row("1500006T024312")})));
  // The hashed text is the password as stored, spaces included, followed directly by the trimmed
  // API key: " pass word " + "key-1".
  const std::string hash = openssl_sha256(" pass word key-1");
  // Stops here if openssl is missing or fails; otherwise the login case would report a puzzling
  // mismatch in the password field.
  ASSERT_EQ(hash.size(), 64u) << "openssl gave no digest";
  // Login goes out with the base headers although `acct` holds both tokens: no Authorization, and
  // an empty accesstoken.
  Headers login_headers = base_headers();
  struct Case {
    const char* what;
    Request req;
    GoldenRequest want;
  };
  // The numbers can be followed by hand. Place sends 150 / 75 = 2 lots. Modify is given 225 and
  // 100 of its own, so it sends 3 lots at 100.0 and ignores the 150 at 101.50 in the order. Quote
  // is handed two rows but asks for the first alone, as the request has room for one scripcode.
  const Case cases[] = {
      {"login",
       *mo.complete_login(acct, {{"totp", " 123456 "}}),
       {"POST", REST + "/login/v7/authdirectapi", login_headers,
        R"({"userid":"AB123","password":")" + hash + R"(","2FA":"18/10/1998","totp":"123456"})"}},
      {"profile",
       *mo.profile(acct),
       {"POST", REST + "/login/v5/getprofile", session_headers(), R"({"Clientcode":"AB123"})"}},
      {"funds",
       mo.margin(acct),
       {"POST", REST + "/report/v3/getreportmargindetail", session_headers(), R"({"clientcode":""})"}},
      {"place",
       mo.place(acct, order(), ce_row),
       {"POST", REST + "/trans/v2/placeorder", session_headers(),
        R"({"exchange":"NSEFO","symboltoken":35003,"buyorsell":"BUY","ordertype":"LIMIT","producttype":"NORMAL",)"
        R"("orderduration":"DAY","price":101.5,"triggerprice":0.0,"quantityinlot":2,"disclosedquantity":0,)"
        R"("amoorder":"N","tag":"ent01abcde","participantcode":""})"}},
      {"modify",
       mo.modify(acct, "1500006T024312", order(), ce_row, 225, Decimal("100")),
       {"POST", REST + "/trans/v6/modifyorder", session_headers(),
        R"({"uniqueorderid":"1500006T024312","newordertype":"LIMIT","neworderduration":"DAY","newprice":100.0,)"
        R"("newtriggerprice":0.0,"newquantityinlot":3,"newdisclosedquantity":0,"newgoodtilldate":"",)"
        R"("lastmodifiedtime":"18-Dec-2026 10:15:02","qtytradedtoday":0})"}},
      {"cancel",
       mo.cancel(acct, "1500006T024312", order(), ce_row),
       {"POST", REST + "/trans/v2/cancelorder", session_headers(), R"({"uniqueorderid":"1500006T024312"})"}},
      {"order book",
       mo.order_book(acct),
       {"POST", REST + "/book/v4/getorderbook", session_headers(), R"({"clientcode":""})"}},
      {"positions",
       mo.positions(acct),
       {"POST", REST + "/book/v4/getposition", session_headers(), R"({"clientcode":""})"}},
      {"quote",
       *mo.quote(acct, {ce_row, MasterRow{"BFO|SENSEX|FUT|2025-03-25|", "SENSEX FUT", "1"}}),
       {"POST", REST + "/report/v3/getltpdata", session_headers(),
        R"({"clientcode":"","exchange":"NSEFO","scripcode":35003})"}},
  };
  // EXPECT rather than ASSERT, so one wrong request does not hide the others; the label tells
  // which one differed.
  for (const Case& c : cases) EXPECT_TRUE(matches_golden(c.req, c.want)) << c.what;
  // With nothing to ask for there is no request at all, rather than one with an empty body.
  EXPECT_EQ(mo.quote(acct, {}), std::nullopt);
  EXPECT_EQ(mo.master_urls(),
            (std::vector<std::string>{"https://openapi.motilaloswal.com/getscripmastercsv?name=NSEFO",
                                      "https://openapi.motilaloswal.com/getscripmastercsv?name=BSEFO"}));
}

TEST_F(MotilalTest, TheDeviceHeadersFallBackWhenThePlatformSaysNothing) {
  // Only the three values taken from the operating system are blank, so the checks below see each
  // header's own fallback: "Unknown", "0" and "PC".
  mo.device = {"", "", "", "glibc", "2.36"};
  Headers h = mo._base_headers(acct);
  EXPECT_EQ(find_header(h, "osname"), "Unknown");
  EXPECT_EQ(find_header(h, "osversion"), "0");
  EXPECT_EQ(find_header(h, "devicemodel"), "PC");
  // This machine's own values are never empty.
  const motilal::Device here = motilal::this_device();
  EXPECT_FALSE(here.os_name.empty() || here.os_release.empty() || here.machine.empty());
  // A dot is as much as can be asked of the real runtime version, since its digits differ between
  // machines.
  EXPECT_NE(here.runtime_version.find('.'), std::string::npos);
}

TEST_F(MotilalTest, TheSessionAndTheKeyAreCheckedOnEveryCall) {
  // Everything but the access token is in place, so a refusal can have no other cause.
  Account bare = without("access_token");
  // Wrapping the calls as functions lets one loop run them although their results differ in type.
  // Cancel is given an id that no order book read has seen; the session check answers first.
  const std::function<void()> calls[] = {[&] { mo.place(bare, order(), ce_row); },
                                         [&] { mo.cancel(bare, "1", order(), ce_row); },
                                         [&] { mo.profile(bare); },
                                         [&] { mo.margin(bare); },
                                         [&] { mo.order_book(bare); },
                                         [&] { mo.positions(bare); },
                                         [&] { mo.quote(bare, {ce_row}); }};
  for (const auto& call : calls) EXPECT_EQ(refusal(call), SESSION_MISSING);
  // The session is present here, so the refusal comes from building the headers, which need the
  // key.
  EXPECT_EQ(refusal([&] { mo.order_book(without("api_key")); }), "Motilal Oswal: add your API key first");
  // Without the second token the header goes empty; the session still works.
  EXPECT_EQ(mo.order_book(without("mo_accesstoken")).header("accesstoken"), "");
}

// ---------------------------------------------------------------- login

TEST_F(MotilalTest, LoginChecksRunInOrderAndATypedCodeWins) {
  // The accounts below each break one thing, or two at once where the order of the checks is in
  // question: whichever sentence comes back shows the check that ran first.
  Account no_code = acct;
  no_code.client_code = "";
  // An empty client code on the account falls back to the one among the credentials. It is cleaned
  // in the same way, so " xy9 " is sent as XY9.
  Account code_from_creds = no_code;
  code_from_creds.creds.set("client_code", " xy9 ");
  Account bad_secret = acct;
  bad_secret.creds.set("totp_secret", "not base32 !!");
  // The secret is valid base32 but typed in lower case with spaces. That the refusal is about the
  // key, not the secret, shows that such a secret is accepted.
  Account no_key_with_secret = without("api_key");
  no_key_with_secret.creds.set("totp_secret", "jbsw y3dp ehpk 3pxp");
  // Both the API secret and the TOTP secret are wrong here, so the sentence shows which of them is
  // looked at first.
  Account no_api_secret = without("api_secret");
  no_api_secret.creds.set("totp_secret", "not base32 !!");
  struct Case {
    Account a;
    Json params;
    std::string want;
  };
  // The order is client code, password and date of birth, then the API secret, then the one-time
  // code, then the API key. A typed code of blanks counts as not typed, and this account has no
  // stored secret to fall back on. A real typed code wins, so "654321" gets through although the
  // stored secret is unusable; "no error" stands for a call that did not refuse.
  const Case cases[] = {
      {no_code, {{"totp", "1"}}, "Motilal Oswal: add your client code, password and date of birth first"},
      {without("password"), {{"totp", "1"}}, "Motilal Oswal: add your client code, password and date of birth first"},
      {without("dob"), {{"totp", "1"}}, "Motilal Oswal: add your client code, password and date of birth first"},
      // The API secret is checked before the TOTP secret is even read.
      {no_api_secret, Json::object(),
       "Motilal Oswal: add your API secret first (Motilal Oswal's new login needs it; it is shown with the API key "
       "in your API app)"},
      {acct, {{"totp", "  "}}, "Motilal Oswal: add your TOTP secret, or type today's TOTP"},
      {bad_secret, Json::object(), "Motilal Oswal: the TOTP secret is not valid, copy it again"},
      // The key is needed only for the headers, after the code is made.
      {no_key_with_secret, Json::object(), "Motilal Oswal: add your API key first"},
      {bad_secret, {{"totp", "654321"}}, "no error"},
      {code_from_creds, {{"totp", "1"}}, "no error"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal([&] { mo.complete_login(c.a, c.params); }), c.want) << c.params;
  EXPECT_EQ((*mo.complete_login(code_from_creds, {{"totp", "1"}})->json)["userid"], "XY9");
  Account letters = acct;
  // A month written in letters is sent in upper case, so the broker gets the same form however the
  // user typed it.
  letters.creds.set("dob", "18/oct/1998");
  EXPECT_EQ((*mo.complete_login(letters, {{"totp", "1"}})->json)["2FA"], "18/OCT/1998");
}

TEST_F(MotilalTest, TheLoginTakesBothTokensAndOnlyAWrongSecretFailsTheSecondCall) {
  // The first reply is the same in all the cases; what varies is the answer to the second call,
  // which asks for the second token.
  const Response first = reply(200, ok_with({{"AuthToken", "auth-new"}}));
  struct Case {
    const char* what;
    Response second;
    std::string want;  // the session's mo_accesstoken, or the refusal
  };
  // Just one error code, MO2006 in either case, turns the second answer into a failed login. A
  // 500, a missing token or another refusal still gives a session, only without mo_accesstoken.
  // The refusal quotes the code as it was received, here "mo2006".
  const Case cases[] = {
      {"both tokens", reply(200, ok_with({{"accesstoken", "mo-new"}})), "mo-new"},
      {"server failure", reply_text(500, "<html>busy</html>"), ""},
      {"success without the token", reply(200, ok_with({})), ""},
      {"another refusal", reply(200, {{"status", "FAILED"}, {"message", "No access"}, {"errorcode", "MO2001"}}), ""},
      {"wrong secret",
       reply(200, {{"status", "FAILED"}, {"message", "Invalid secret"}, {"errorcode", "mo2006"}}),
       "Motilal Oswal login failed: the API secret is not right, copy it again from your API app (Invalid secret "
       "(mo2006))"},
  };
  for (const Case& c : cases) {
    // `sent` belongs to the fixture, so without this the count of two below would hold for the
    // first case alone.
    sent.clear();
    std::string got;
    try {
      TextMap session = test::run(io, mo.login(acct, {{"totp", "123456"}}, script({first, c.second})));
      EXPECT_EQ(session.get("access_token"), "auth-new") << c.what;
      got = session.get("mo_accesstoken");
      // A missing second token must leave the key out altogether; storing an empty text under it
      // would pass the comparison of `got` but not this check.
      EXPECT_EQ(session.contains("mo_accesstoken"), !got.empty()) << c.what;
    } catch (const BrokerError& e) {
      // The refusal lands in the same variable as the token, so one comparison below serves both
      // outcomes.
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.what;
    // Both requests must have gone out even where the login fails, since the refusal comes from
    // the second answer. ASSERT guards the sent[1] that follows.
    ASSERT_EQ(sent.size(), 2u) << c.what;
    // The second call carries the new token and the stored second token.
    EXPECT_TRUE(matches_golden(sent[1], {"POST", REST + "/login/v1/getaccesstoken",
                                         [] {
                                           // Starts from the stored session: accesstoken keeps the
                                           // earlier "mo-2", and only the last header,
                                           // Authorization, is replaced by the token just
                                           // received.
                                           Headers h = session_headers();
                                           h.back().second = "auth-new";
                                           return h;
                                         }(),
                                         ""}))
        << c.what;
  }
  // A refused first call ends the login before the second.
  sent.clear();
  // A single reply is scripted, because the driver must stop after the refusal and never ask for
  // the second token.
  EXPECT_EQ(refusal([&] {
              test::run(io, mo.login(acct, {{"totp", "1"}}, script({reply(200, json_file("failure.json"))})));
            }),
            "Motilal Oswal login failed: Login Id/Password Is Invalid (MOSL100)");
  EXPECT_EQ(sent.size(), 1u);
  // A success without AuthToken is still a failed login, as there would be no session to store.
  EXPECT_EQ(refusal([&] { mo.parse_login(acct, reply(200, ok_with({})), {}); }),
            "Motilal Oswal login failed: no auth token");
}

TEST_F(MotilalTest, ProfileRepliesGiveTheAccountOrASentence) {
  struct Case {
    Response resp;
    std::string want;
  };
  // The client code is read under either spelling, clientCode or clientcode. An empty email is
  // left out while an empty name is kept. A success without data gives blank details, but data
  // that is a list is refused, and so is a 201 whose body says SUCCESS: the status must be 200.
  const Case cases[] = {
      {reply(200, ok_with({{"data", {{"clientCode", "AB123"}, {"name", "A Trader"}, {"email", "a@example.com"}}}})),
       R"({"client_code":"AB123","name":"A Trader","email":"a@example.com"})"},
      {reply(200, ok_with({{"data", {{"clientcode", "AB123"}, {"email", ""}}}})), R"({"client_code":"AB123","name":""})"},
      {reply(200, ok_with({})), R"({"client_code":"","name":""})"},
      {reply(200, ok_with({{"data", Json::array({1})}})),
       "Motilal Oswal profile check failed: no account details in the reply"},
      {reply(201, ok_with({})), "Motilal Oswal profile check failed: SUCCESS"},
  };
  // Comparing the dumped text checks the order of the keys as well as their values.
  for (const Case& c : cases) EXPECT_EQ(outcome([&] { return mo.parse_profile(c.resp).to_json().dump(); }), c.want);
}

// ---------------------------------------------------------------- reply helpers

TEST_F(MotilalTest, FailureTextsAndSuccessFollowTheBrokersFields) {
  // Longer than the limit of 200 characters, so the cut of a reply that is not JSON can be seen.
  const std::string long_text(500, 'x');
  struct Case {
    std::optional<Response> resp;
    std::string err;
    bool ok;
  };
  // The text is the message with the code in brackets. A code of 0 is left out, a code alone
  // stands by itself, and an empty body falls back to the HTTP status. Code 100021 is replaced by
  // an explanation the user can act on. Success needs both a 200 and a status of SUCCESS, in upper
  // or lower case.
  const Case cases[] = {
      {std::nullopt, "no reply", false},
      {reply(200, {{"status", "FAILED"}, {"message", "Bad price"}, {"errorcode", "MO100"}}), "Bad price (MO100)", false},
      {reply(200, {{"status", "success"}, {"message", "Done"}, {"errorcode", 0}}), "Done", true},
      {reply(201, {{"status", "SUCCESS"}, {"errorcode", "MO1"}}), "MO1", false},
      {reply_text(502, ""), "HTTP 502", false},
      {reply_text(200, long_text), long_text.substr(0, 200), false},
      {reply(200, {{"status", "FAILED"}, {"errorcode", 100021}}),
       "Price too far from the market: Motilal Oswal only accepts an option limit price close to the current "
       "premium. Move the price nearer the market and send again. (Motilal: refused, 100021)",
       false},
  };
  for (const Case& c : cases) {
    // The text is made for successes too ("Done"), so callers decide by _ok, not by whether there
    // is any text.
    EXPECT_EQ(motilal::_err(c.resp), c.err);
    EXPECT_EQ(motilal::_ok(c.resp), c.ok) << c.err;
  }
}

// ---------------------------------------------------------------- orders

TEST_F(MotilalTest, QuantitiesGoInWholeLotsWithTheRightProduct) {
  // A share order with the default product. The product word depends on the exchange: NRML becomes
  // DELIVERY here but NORMAL on NFO, while MIS is VALUEPLUS on both.
  Order eq = order(7);
  eq.inst = Instrument("NSE", "INFY", "EQ", std::nullopt, std::nullopt, 1);
  // The lot size of 0 means the master gives none, so the instrument's 1 is used and 7 shares go
  // out as 7.
  const MasterRow eq_row{"NSE|INFY|EQ||", "INFY", "1594", "1594", 0, std::nullopt, 0};
  Order eq_mis = eq;
  eq_mis.product = "MIS";
  MasterRow no_lot = ce_row;
  no_lot.lot_size = 0;
  // Neither the instrument nor, paired with `no_lot`, the master knows a lot size. That must end
  // in a refusal, not in a division by zero.
  Order unknown_lot = order();
  unknown_lot.inst = Instrument("NFO", "NIFTY", "CE", "2025-03-27", "22000", 0);
  struct Case {
    Order o;
    MasterRow row;
    std::string want;  // "lots product" or the refusal
  };
  // 150 / 75 gives 2 lots. 100 would be one lot and 25 over, which is refused rather than rounded,
  // since rounding would trade another quantity than the one asked for.
  const Case cases[] = {
      {eq, eq_row, "7 DELIVERY"},
      {eq_mis, eq_row, "7 VALUEPLUS"},
      {order(150), ce_row, "2 NORMAL"},
      {order(150, "1", "MIS"), ce_row, "2 VALUEPLUS"},
      {order(100), ce_row, "Motilal Oswal: 100 is not a whole number of lots of 75 for NIFTY 2025-03-27 22000 CE"},
      {order(150), no_lot, "2 NORMAL"},  // the instrument's lot size stands in
      {unknown_lot, no_lot, "Motilal Oswal: 150 is not a whole number of lots of 0 for NIFTY 2025-03-27 22000 CE"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] {
                const Json b = *mo.place(acct, c.o, c.row).json;
                return std::to_string(b["quantityinlot"].get<std::int64_t>()) + " " +
                       b["producttype"].get<std::string>();
              }),
              c.want);
  }
  // Modify converts its own quantity argument.
  mo.parse_order_book(book_of(Json::array({book_row("L1")})));
  // The order itself holds a valid 150, so the 80 in the sentence proves that the argument is what
  // gets converted.
  EXPECT_EQ(refusal([&] { mo.modify(acct, "L1", order(), ce_row, 80, Decimal(1)); }),
            "Motilal Oswal: 80 is not a whole number of lots of 75 for NIFTY 2025-03-27 22000 CE");
}

TEST_F(MotilalTest, TokensAreDigitsOnlyAndAMissingTokenIsNamedBeforeABadQuantity) {
  struct Case {
    MasterRow row;
    std::string want;
  };
  // The first token field wins and the second is used when the first is empty. Leading zeros go,
  // so "0012" is 12. The twenty nines do not fit a 64-bit integer and count as no token instead of
  // wrapping to some other contract's number. The sentence names the symbol, or the instrument key
  // if there is no symbol.
  const Case cases[] = {
      {MasterRow{"NFO|X|CE|2025-03-27|1", "X CE", "", "0012", 75}, "12"},
      {MasterRow{"NFO|X|CE|2025-03-27|1", "X CE", "35003", "99", 75}, "35003"},
      {MasterRow{"NFO|X|CE|2025-03-27|1", "X CE", "12A", "", 75}, "Motilal Oswal: no symbol token for X CE"},
      {MasterRow{"NFO|X|CE|2025-03-27|1", "", "", "", 75}, "Motilal Oswal: no symbol token for NFO|X|CE|2025-03-27|1"},
      {MasterRow{"NFO|X|CE|2025-03-27|1", "X", "99999999999999999999", "", 75}, "Motilal Oswal: no symbol token for X"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome([&] { return std::to_string(Motilal::_token(c.row)); }), c.want);
  // Both are wrong here: the token "12A" and a quantity of 100 against a lot of 75. The token is
  // reported first.
  EXPECT_EQ(refusal([&] { mo.place(acct, order(100), cases[2].row); }), "Motilal Oswal: no symbol token for X CE");
  // The exchange comes from the order's instrument, not from the row, so passing a valid NFO row
  // does not get the order through.
  Order mcx = order();
  mcx.inst = Instrument("MCX", "GOLD", "FUT", "2025-04-04");
  EXPECT_EQ(refusal([&] { mo.place(acct, mcx, ce_row); }), "Motilal Oswal: exchange MCX is not supported");
}

TEST_F(MotilalTest, OrderRepliesBecomeAcknowledgements) {
  // The refusal carries an id as a number too large for 32 bits, hence the LL; it must come back
  // as plain digits.
  const Response refused = reply(200, {{"status", "FAILED"}, {"message", "RMS reject"}, {"errorcode", "MO5"},
                                       {"uniqueorderid", 1500006024312LL}});
  struct Case {
    const char* what;
    OrderAck got, want;
  };
  // A refused placement keeps the broker's id, while a refused modify reports none even though the
  // reply holds one. A modify that succeeds needs no id, as it creates no new order. An HTML page
  // sent with a 200 is a refusal with the page as its text, and is not marked lost.
  const Case cases[] = {
      {"placed", mo.parse_place(reply(200, ok_with({{"uniqueorderid", "1500006T024312"}, {"message", "Order sent"}}))),
       {true, "1500006T024312", "Order sent", false}},
      // An accepted order without an id may be live: lost, for the engine to
      // find by its tag rather than send again.
      {"placed without an id", mo.parse_place(reply(200, ok_with({}))),
       {false, std::nullopt, "Motilal Oswal: the order was accepted without an order id", true}},
      {"refused, id kept", mo.parse_place(refused), {false, "1500006024312", "RMS reject (MO5)", false}},
      {"modify refused", mo.parse_modify(refused), {false, std::nullopt, "RMS reject (MO5)", false}},
      {"modify without an id", mo.parse_modify(reply(200, ok_with({}))), {true, std::nullopt, "SUCCESS", false}},
      {"cancel of an html page", mo.parse_cancel(reply_text(200, "<html>gateway</html>")),
       {false, std::nullopt, "<html>gateway</html>", false}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // A server failure leaves the order's fate open.
  OrderAck lost = test::run(io, mo.fetch_place(acct, order(), ce_row, script({reply_text(502, "")})));
  EXPECT_EQ(lost, (OrderAck{false, std::nullopt, "HTTP 502", true}));
}

// ---------------------------------------------------------------- order book and modify

TEST_F(MotilalTest, ModifyNeedsABookReadAndCarriesTheLastOne) {
  // Nothing has been read yet in this test, so the cache is empty and the modify is refused before
  // any request is built.
  EXPECT_EQ(refusal([&] { mo.modify(acct, "M-unseen", order(), ce_row, 150, Decimal(1)); }),
            "Motilal Oswal: read the order book before modifying this order");
  // Shows the two cached values as one text, time then traded quantity, so each check below is a
  // single comparison.
  auto modified = [&](const std::string& id) {
    const Json b = *mo.modify(acct, id, order(), ce_row, 150, Decimal(1)).json;
    return b["lastmodifiedtime"].get<std::string>() + "/" + std::to_string(b["qtytradedtoday"].get<std::int64_t>());
  };
  // "0" and "" both mean that the order was never modified, so the time it was recorded is used
  // instead. M2 also carries its 75 traded.
  mo.parse_order_book(book_of(Json::array({book_row("M1", "0"), book_row("M2", "", 75)})));
  EXPECT_EQ(modified("M1"), "18-Dec-2026 10:15:00/0");
  EXPECT_EQ(modified("M2"), "18-Dec-2026 10:15:00/75");
  // A later read replaces what was kept for M1, both the time and the traded quantity.
  mo.parse_order_book(book_of(Json::array({book_row("M1", "18-Dec-2026 11:00:00", 75)})));
  EXPECT_EQ(modified("M1"), "18-Dec-2026 11:00:00/75");

  // A read that fails, or breaks part-way, leaves the cache as it was.
  const std::vector<Response> broken = {
      reply_text(200, "<html><body>Service Unavailable</body></html>"),
      reply(200, {{"status", "FAILED"}, {"message", "Session not found"}, {"errorcode", "MO1001"}}),
      book_of(Json::array({book_row("M1", "later", 150), [&] {
                             // The broken row comes second on purpose. M1 before it is readable
                             // and says "later" and 150, so a cache filled row by row would
                             // already hold those values when M9 fails.
                             Json r = book_row("M9");
                             r["orderqty"] = "lots";
                             return r;
                           }()})),
  };
  // Matched to `broken` by index, so the two lists must be kept in the same order.
  const std::string errors[] = {
      "Motilal Oswal: order book could not be read (HTTP 200): <html><body>Service Unavailable</body></html>",
      "Motilal Oswal: order book could not be read (HTTP 200): Session not found (MO1001)",
      "Motilal Oswal: order book could not be read (its \"orderqty\" is not a whole number: lots)"};
  for (std::size_t i = 0; i < broken.size(); ++i)
    EXPECT_EQ(refusal([&] { mo.parse_order_book(broken[i]); }), errors[i]);
  // Still the values of the last good read, not "later" with 150.
  EXPECT_EQ(modified("M1"), "18-Dec-2026 11:00:00/75");
  // M9 had a readable id, yet it must not have entered the cache.
  EXPECT_EQ(refusal([&] { mo.modify(acct, "M9", order(), ce_row, 150, Decimal(1)); }),
            "Motilal Oswal: read the order book before modifying this order");
}

TEST_F(MotilalTest, OrderBookRowsReadTheBrokersWords) {
  Json rejected = book_row("1500006024312");
  // The id arrives here as a number instead of text; the row must still give the same digits as a
  // string.
  rejected["uniqueorderid"] = 1500006024312LL;
  rejected["orderstatus"] = "Rejected";
  rejected["averageprice"] = "101.25";
  rejected["price"] = 0;
  rejected["buyorsell"] = "sell";
  // A whole number written with decimals is accepted as 75, unlike "lots" in the test above, which
  // ends the read.
  rejected["qtytradedtoday"] = "75.0";
  // Has little beyond an id, to show the defaults: quantities of 0, no prices, no side and no
  // token. "NaN" as an average counts as no price.
  Json bare = {{"uniqueorderid", "A1"}, {"orderstatus", "Modified"}, {"averageprice", "NaN"}};
  // Six entries go in and three come out: an id of 0, an empty id and an entry that is not an
  // object are skipped without failing the read.
  const auto rows = mo.parse_order_book(book_of(Json::array(
      {book_row("1500006T024312"), rejected, bare, Json{{"uniqueorderid", 0}}, Json{{"uniqueorderid", ""}}, "row"})));
  ASSERT_EQ(rows.size(), 3u);
  // The row carries "RMS check", but the order is working, so the text is not passed on; the
  // rejected row below does report it. The average price of 0 becomes none.
  EXPECT_EQ(rows[0], (OrderState{"1500006T024312", BrokerStatus::open, 150, 0, std::nullopt, Decimal("101.5"),
                                 Side::buy, "ent01abcde", "NIFTY 27-Mar-2025 CE 22000", "35003", "", "", ""}));
  // The two prices treat zero differently: a limit price of 0 stays 0, while an average of 0 would
  // mean that nothing has traded.
  EXPECT_EQ(rows[1], (OrderState{"1500006024312", BrokerStatus::rejected, 150, 75, Decimal("101.25"), Decimal(0),
                                 Side::sell, "ent01abcde", "NIFTY 27-Mar-2025 CE 22000", "35003", "RMS check", "",
                                 ""}));
  // A word no table knows is said; a row without a side has none.
  EXPECT_EQ(rows[2], (OrderState{"A1", BrokerStatus::pending, 0, 0, std::nullopt, std::nullopt, std::nullopt, "", "",
                                 std::nullopt,
                                 "Motilal Oswal sent the order status \"Modified\", which this executor does not "
                                 "know; it is read as working."}));
  // Matching ignores case, as "traded" and "CANCEL" show. An empty status is read as pending, so
  // the order is still treated as alive.
  const std::pair<const char*, BrokerStatus> words[] = {
      {"traded", BrokerStatus::complete}, {"CANCEL", BrokerStatus::cancelled}, {"Error", BrokerStatus::rejected},
      {"Partial", BrokerStatus::open},    {"Sent", BrokerStatus::pending},     {"", BrokerStatus::pending}};
  for (const auto& [word, want] : words) {
    Json r = book_row("W");
    r["orderstatus"] = word;
    EXPECT_EQ(mo.parse_order_book(book_of(Json::array({r})))[0].status, want) << word;
  }
  // A success whose data is no list is an empty book.
  for (const Json& data : {Json(nullptr), Json("null"), Json::object({{"a", 1}})})
    EXPECT_TRUE(mo.parse_order_book(book_of(data)).empty()) << data;
}

// ---------------------------------------------------------------- positions and funds

TEST_F(MotilalTest, PositionsNetTheQuantitiesAndAverageToFourPlaces) {
  // Reads a single row. at(0) throws if the reader drops the row, so the test fails clearly
  // instead of reading past the end.
  auto pos = [&](Json row) {
    auto out = mo.parse_positions(reply(200, ok_with({{"data", Json::array({std::move(row)})}})));
    return out.at(0);
  };
  struct Case {
    Json row;
    std::int64_t net;
    std::optional<Decimal> avg;
  };
  // The average comes from the side that is left over, with the day's and the carried amounts
  // added: (1000 + 500) / 150 = 10.0000. Halves round to the even digit: 5000.0025 / 50 =
  // 100.00005 gives 100.0000, and 5000.0075 / 50 = 100.00015 gives 100.0002. Equal buys and sells
  // leave no position and so no average.
  const Case cases[] = {
      {{{"buyquantity", 150}, {"sellquantity", 75}, {"daybuyamount", "1000.00"}, {"cfbuyamount", 500}}, 75,
       Decimal("10.0000")},
      {{{"buyquantity", 0}, {"sellquantity", "50"}, {"daysellamount", "5000.0025"}, {"cfsellamount", 0}}, -50,
       Decimal("100.0000")},
      {{{"sellquantity", 50}, {"daysellamount", "5000.0075"}}, -50, Decimal("100.0002")},
      {{{"buyquantity", 75}, {"sellquantity", 75}, {"daybuyamount", 100}}, 0, std::nullopt},
      {{{"buyquantity", 3}, {"daybuyamount", 1000}}, 3, Decimal("333.3333")},
  };
  for (const Case& c : cases) {
    const Position p = pos(c.row);
    EXPECT_EQ(p.net_qty, c.net) << c.row;
    EXPECT_EQ(dec_str(p.avg_price), dec_str(c.avg)) << c.row;
    // The row that nets to zero expects no average, so there is nothing to dereference for it.
    if (c.avg) {
      EXPECT_EQ(p.avg_price->to_string(), c.avg->to_string()) << c.row;
    }
  }
  EXPECT_EQ(pos({{"marktomarket", 120.5}}).pnl, Decimal("120.5"));
  // The two parts add up: -20 + 5.25 = -14.75. One part alone is enough for a figure, as the line
  // above shows.
  EXPECT_EQ(pos({{"marktomarket", "-20"}, {"bookedprofitloss", "5.25"}}).pnl, Decimal("-14.75"));
  // With neither part in the row the result is unknown, which must stay distinct from a profit of
  // zero.
  EXPECT_EQ(pos(Json::object()).pnl, std::nullopt);
  EXPECT_EQ(pos({{"exchange", "NSEFO"}, {"symboltoken", 35003}, {"productname", "NORMAL"}}),
            (Position{"", 0, std::nullopt, "NORMAL", "35003", std::nullopt, "NFO"}));
  // An exchange outside the driver's table leaves the field empty; the position is still reported,
  // where an order on MCX would be refused.
  EXPECT_EQ(pos({{"exchange", "MCX"}}).exch, "");
  // A quantity that cannot be read fails the whole read, since taking it as 0 would hide an open
  // position.
  EXPECT_EQ(refusal([&] { pos({{"buyquantity", "NaN"}}); }),
            "Motilal Oswal: positions could not be read (its \"buyquantity\" is not a whole number: NaN)");
  // "HTTP 200" appears twice: once from the sentence's own prefix, and once as the failure text
  // that stands in for an empty body.
  EXPECT_EQ(refusal([&] { mo.parse_positions(reply_text(200, "")); }),
            "Motilal Oswal: positions could not be read (HTTP 200): HTTP 200");
}

TEST_F(MotilalTest, FundsComeFromTheReportsSerialsWithTheShortfallRule) {
  auto funds = [&](Json rows) { return mo.parse_margin(reply(200, ok_with({{"data", std::move(rows)}}))); };
  // The wording in "particulars" is the same for every row, which shows that rows are found by
  // serial number, given as a number or as text.
  auto row = [](Json srno, Json amount) { return Json{{"srno", srno}, {"particulars", "x"}, {"amount", amount}}; };
  struct Case {
    Json rows;
    Funds want;
  };
  // When 421 exceeds 504, the difference moves from available to used: 5000 - 2000 = 3000 makes
  // 50000 into 47000 and 10000 into 13000. In the second case 504 is the larger, so nothing moves.
  // In the third the 1500 counts as used although there is no 300 row. An unreadable 100 leaves
  // the 7.5 of row 101 as the available amount.
  const Case cases[] = {
      {Json::array({row(100, 50000), row("300", 10000), row(504, 2000), row("421", 5000), row(200, "60000.50")}),
       {Decimal(47000), Decimal(13000), Decimal("60000.50")}},
      {Json::array({row(100, 50000), row(300, 10000), row(504, 5000), row(421, 2000)}),
       {Decimal(50000), Decimal(10000), std::nullopt}},
      {Json::array({row(100, 50000), row(504, 0), row(421, 1500)}), {Decimal(48500), Decimal(1500), std::nullopt}},
      {Json::array({"x", row(101, "7.5"), row(100, "n/a")}), {Decimal("7.5"), std::nullopt, std::nullopt}},
      {Json::array(), {}},
      {Json(nullptr), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(funds(c.rows), c.want) << c.rows;
  EXPECT_EQ(refusal([&] { mo.parse_margin(reply(200, json_file("failure.json"))); }),
            "Motilal Oswal funds check failed: Login Id/Password Is Invalid (MOSL100)");
}

// ---------------------------------------------------------------- quotes

TEST_F(MotilalTest, QuotesArePaiseForTheOneContractAsked) {
  // The request asks for the first row alone, so a reply can only belong to that one; the second
  // is there to show that it never gets a price.
  const std::vector<MasterRow> rows = {ce_row, MasterRow{"NFO|NIFTY|PE|2025-03-27|22000", "P", "35004"}};
  auto quote = [&](Json data) { return mo.parse_quote(reply(200, ok_with({{"data", std::move(data)}})), rows); };
  // Prices arrive in paise, as numbers or as text, and are divided by 100: 12345 becomes 123.45.
  std::map<std::string, Quote> got = quote({{"scripcode", "35003"}, {"bid", 12345}, {"ask", "12350"}, {"ltp", 12300}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[ce_row.inst_key], (Quote{Decimal("123.45"), Decimal("123.5"), Decimal("123"), Decimal("0.05")}));
  // Without a scripcode the reply is taken to be for the contract asked. A bid of 0 means that
  // there is none, so it must not turn into a price of zero.
  got = quote({{"ltp", 12345}, {"bid", 0}});
  EXPECT_EQ(got[ce_row.inst_key], (Quote{std::nullopt, std::nullopt, Decimal("123.45"), Decimal("0.05")}));
  // The token is that of the second row. A price for another contract than the one asked is
  // dropped, not filed under the first.
  EXPECT_TRUE(quote({{"scripcode", 35004}, {"ltp", 1}}).empty());
  // If no price is usable the contract is missing from the map, rather than present with three
  // empty prices.
  EXPECT_TRUE(quote({{"bid", 0}, {"ask", "NaN"}}).empty());
  EXPECT_TRUE(quote("text").empty());
  EXPECT_TRUE(mo.parse_quote(reply_text(200, "<html/>"), rows).empty());
  // The broker's published sample: one row in a list, prices in paise.
  const MasterRow bse{"BSE|X|EQ||", "X", "500317", "500317", 1, std::nullopt, 0};
  got = mo.parse_quote(test::raw_reply(200, fixture("ltp.json")), {bse});
  EXPECT_EQ(got[bse.inst_key], (Quote{std::nullopt, std::nullopt, Decimal("38.4"), Decimal("0.05")}));
}

// ---------------------------------------------------------------- stream

TEST_F(MotilalTest, TheStreamOpensWithThreeFramesAndPings) {
  const std::optional<StreamSpec> spec = mo.stream_spec(acct);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->url, "wss://openapi.motilaloswal.com/ws");
  // Compared as exact text, including the spaces after colons and commas. The first frame carries
  // the credentials and must come before the two subscriptions.
  EXPECT_EQ(spec->on_open,
            (std::vector<std::string>{R"({"clientid": "AB123", "authtoken": "auth-1", "apikey": "key-1"})",
                                      R"({"clientid": "AB123", "action": "OrderSubscribe"})",
                                      R"({"clientid": "AB123", "action": "TradeSubscribe"})"}));
  EXPECT_EQ(spec->ping_text, R"({"clientid": "AB123", "action": "heartbeat"})");
  EXPECT_EQ(spec->ping_every, 10.0);
  EXPECT_EQ(spec->secrets, (std::vector<std::string>{"auth-1", "key-1"}));
  Account no_code = acct;
  no_code.client_code = "";
  // A missing token, key or client code means no stream, given as an empty result; the request
  // builders throw in such a case.
  for (const Account& a : {without("access_token"), without("api_key"), no_code})
    EXPECT_EQ(mo.stream_spec(a), std::nullopt);
}

TEST_F(MotilalTest, StreamMessagesAreAcknowledgementsOrOrderNews) {
  using Bytes = std::vector<std::uint8_t>;
  // A message is nothing, text or raw bytes, and the table has each kind.
  struct Case {
    StreamMessage msg;
    std::string want;
  };
  const std::string trade = fixture("trade_update.json");
  // Bytes are read as text first, and those that are not valid UTF-8 are "other". A failure counts
  // as auth_failed when its text speaks of the session or login: "Invalid session token" does,
  // "invalid request" does not. An order id makes it order news even beside a status, and JSON
  // that fits no other case, such as [1,2] or 42, is treated as order news too.
  const Case cases[] = {
      {std::nullopt, "heartbeat"},
      {std::string(""), "heartbeat"},
      {std::string("PONG"), "heartbeat"},
      {std::string("  ping "), "heartbeat"},
      {Bytes{'h', 'e', 'a', 'r', 't', 'b', 'e', 'a', 't'}, "heartbeat"},
      {std::string("Connected"), "other"},
      {Bytes{0xff, 0xfe, 0x00}, "other"},
      {std::string("NaN"), "other"},
      {std::string("{}"), "heartbeat"},
      {std::string(R"({"status":"FAILED","message":"Invalid session token"})"), "auth_failed"},
      {Bytes{'{', '"', 'E', 'r', 'r', 'o', 'r', '"', ':', '"', 'A', 'u', 't', 'h', ' ', 'e', 'x', 'p', 'i', 'r', 'e',
             'd', '"', '}'},
       "auth_failed"},
      {std::string(R"({"Status":"SUCCESS","Message":"subscribed"})"), "heartbeat"},
      {std::string(R"({"status":"FAILED","message":"invalid request"})"), "heartbeat"},
      {std::string(R"({"status":"ok","uniqueorderid":"1500006T024312"})"), "order"},
      {trade, "order"},
      {std::string("[1,2]"), "order"},
      {std::string("42"), "order"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(mo.stream_event(cases[i].msg), cases[i].want) << i;
}

// ---------------------------------------------------------------- master

TEST_F(MotilalTest, TheMasterKeepsFuturesAndOptionsOfTheDerivativeSegments) {
  const std::vector<MasterRow> rows = mo.parse_master("", fixture("nsefo.csv"));
  // The key ends with the strike: 22050.5 keeps its fraction, while a future leaves it empty. A
  // tick size that is not given is none, and a largest quantity that is not given is 0.
  const std::vector<MasterRow> want = {
      {"NFO|NIFTY|CE|2025-03-27|22000", "NIFTY 27-Mar-2025 CE 22000", "35003", "35003", 75, Decimal("0.05"), 1800},
      {"NFO|NIFTY|PE|2025-03-27|22050.5", "NIFTY 27-Mar-2025 PE 22050.5", "35004", "35004", 75, Decimal("0.05"),
       1800},
      {"NFO|NIFTY|FUT|2025-03-27|", "NIFTY 27MAR2025", "35010", "35010", 75, Decimal("0.10"), 1800},
      {"NFO|RELIANCE|CE|2025-03-27|1300", "RELIANCE 27MAR2025 CE 1300", "45001", "45001", 500, std::nullopt, 0},
      {"NFO|RELIANCE|FUT|2025-03-27|", "RELIANCE FUT", "45005", "45005", 500, Decimal("0.05"), 0},
  };
  EXPECT_EQ(rows, want);
  // The same file headed in plain lower case, without the byte-order mark.
  std::string plain = fixture("nsefo.csv").substr(3);
  // Replaces the heading line up to its line break, leaving the data rows as they were; equal
  // results then prove that columns are found whichever way the heading is written.
  plain.replace(0, plain.find('\n'), "exchangename,scripcode,scripshortname,instrumentname,optiontype,strikeprice,"
                                     "expirydate,scripname,marketlot,ticksize,maxqtyperorder");
  EXPECT_EQ(mo.parse_master("", plain), want);
}

TEST_F(MotilalTest, AMasterLotThatIsNoNumberEndsTheFileNamingTheRow) {
  const std::string head = "exchangename,scripcode,scripshortname,instrumentname,optiontype,strikeprice,expirydate,"
                           "scripname,marketlot,ticksize,maxqtyperorder\n";
  // Rows are counted from the first line after the heading. A lot size that is no number ends the
  // read, because a guessed one would turn quantities into the wrong number of lots.
  EXPECT_EQ(refusal([&] { mo.parse_master("", head + "BSEFO,1,SENSEX,FUTIDX,,0,25-Mar-2025,SENSEX FUT,twenty,0.05,1\n"); }),
            "Motilal Oswal symbol list, row 1: the lot size \"twenty\" of SENSEX FUT is not a number");
  EXPECT_EQ(refusal([&] { mo.parse_master("", head + "BSEFO,1,SENSEX,FUTIDX,,0,25-Mar-2025,SENSEX FUT,20,0.05,NaN\n"); }),
            "Motilal Oswal symbol list, row 1: the largest order quantity \"NaN\" of SENSEX FUT is not a number");
  // Lower case is accepted in the exchange, symbol and instrument columns, "20.0" counts as 20,
  // and the strike of 0 does not reach a future's key. Blank tick and quantity fields are allowed,
  // unlike the "NaN" above.
  const auto ok = mo.parse_master("", head + "bsefo,1,sensex,futidx,,0,25-Mar-2025,SENSEX FUT,20.0,,\n");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0], (MasterRow{"BFO|SENSEX|FUT|2025-03-25|", "SENSEX FUT", "1", "1", 20, std::nullopt, 0}));
  EXPECT_TRUE(mo.parse_master("", "").empty());
}

TEST_F(MotilalTest, ExpiriesReadSecondsAfter1980OrDateTexts) {
  struct Case {
    const char* v;
    const char* scripname;
    const char* want;
  };
  // Numbers count seconds from 1 January 1980: 1427500800 / 86400 = 16522 days, which is 27 March
  // 2025. Slashed dates are day first, so 7/3 is 7 March. A value of 0, blank or unreadable falls
  // back to a date inside the scrip name. 31 February gives nothing rather than rolling into
  // March, and so does a number too large to hold.
  const Case cases[] = {
      {"86400", "", "1980-01-02"},
      {"1427500800", "", "2025-03-27"},
      {"0", "NIFTY 27MAR2025 22000 CE", "2025-03-27"},
      {"27-Mar-2025 14:30:00", "", "2025-03-27"},
      {" 27-mar-2025 ", "", "2025-03-27"},
      {"27MAR2025", "", "2025-03-27"},
      {"2025-03-27", "", "2025-03-27"},
      {"7/3/2025", "", "2025-03-07"},
      {"27-Mar-2025 later", "", "2025-03-27"},
      {"", "NIFTY 27MAR2025 22000 CE", "2025-03-27"},
      {"soon", "NIFTY  5-Mar-2025", "2025-03-05"},
      {"", "NIFTY CE", ""},
      {"99999999999999999999999", "", ""},
      {"31-Feb-2025", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(motilal::_expiry(c.v, c.scripname), c.want) << c.v << " / " << c.scripname;
}

TEST_F(MotilalTest, SymbolLookupRefusesOtherExchangesAndFallsBackToTheExchangeToken) {
  // Only the call option is listed, so the other lookups have to take the fallback or be refused.
  const Master master{ce_row};
  EXPECT_EQ(mo.symbol_for(ce, master), ce_row);
  // The last field is the exchange's own token. It lets a contract missing from the list still be
  // traded: the row is built from the instrument, with its lot of 75 but no tick size and no
  // largest quantity.
  const Instrument pe{"NFO", "NIFTY", "PE", "2025-03-27", "22000", 75, "35004"};
  EXPECT_EQ(mo.symbol_for(pe, master), (MasterRow{pe.key(), pe.label(), "35004", "35004", 75, std::nullopt, 0}));
  EXPECT_EQ(refusal([&] { mo.symbol_for(Instrument("MCX", "GOLD", "FUT", "2025-04-04"), master); }),
            "Motilal Oswal: exchange MCX is not supported");
  // On a supported exchange, but neither in the list nor carrying an exchange token, so there is
  // nothing to build a row from.
  EXPECT_EQ(refusal([&] { mo.symbol_for(Instrument("NFO", "NIFTY", "FUT", "2025-03-27"), master); }),
            "NIFTY 2025-03-27 FUT is not in Motilal Oswal's symbol list today");
}

}  // namespace test_motilal
}  // namespace executor::brokers
