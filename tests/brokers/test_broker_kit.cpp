// The shared adapter kit: verdicts, request wire forms, master readers and
// the small crypto helpers.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <functional>
#include <sstream>

#include "executor/brokers/base.h"
#include "executor/brokers/kit/crypto.h"
#include "executor/brokers/kit/errors.h"
#include "executor/brokers/kit/master.h"
#include "executor/brokers/kit/origin.h"
#include "executor/brokers/kit/request.h"
#include "executor/brokers/kit/session.h"
#include "executor/brokers/paper/paper.h"
#include "executor/brokers/zerodha/zerodha.h"
#include "executor/core/log.h"
#include "tests/support/broker_replies.h"
#include "tests/support/support.h"
#include "tests/support/fake_broker.h"

namespace executor::brokers::kit {
namespace test_broker_kit {

using Rows = std::vector<std::vector<std::string>>;

Rows read_all(CsvReader reader) {
  Rows rows;
  CsvTable table(std::move(reader));
  rows.push_back(table.header());
  while (table.next()) rows.push_back(table.cells());
  return rows;
}

// Hands out `text` a few bytes at a time, to cross every chunk boundary.
Chunks dribble(const std::string& text, std::size_t step) {
  auto pos = std::make_shared<std::size_t>(0);
  return [&text, step, pos]() -> std::string_view {
    std::string_view rest = std::string_view(text).substr(std::min(*pos, text.size()));
    std::string_view piece = rest.substr(0, step);
    *pos += piece.size();
    return piece;
  };
}

TEST(MasterReaders, OneFixtureRawGzippedAndZippedGivesTheSameRows) {
  std::string raw = test::read_file(test::fixture("masters/sample.csv"));
  Rows rows = read_all(CsvReader(raw));
  const Rows want = {
      {"Token", "Symbol", "Expiry", "Strike", "LotSize", "TickSize", "Name"},
      {"35012", "NIFTY25JAN23500CE", "30-Jan-2025", "23500.00", "75", "0.05", "NIFTY, the index"},
      {"35013", "NIFTY25JAN23500PE", "30-jan-2025", "23500", "75", "0.05", "line one\nline two"},
      {"35014", "NIFTY25JANFUT", "30-JAN-2025", "", "75", "0.10", "say \"hi\""},
      {"35015", "BANKNIFTY25JANFUT", "30-Jan-2025", "", "", "", ""},
      {"35016", "SENSEX25JAN80000CE", "30-Jan-2025", "80000", "20", "0.05", "caf\u00e9 \u20b9"},
  };
  EXPECT_EQ(rows, want);

  std::string gz = test::read_file(test::fixture("masters/sample.csv.gz"));
  EXPECT_EQ(read_all(CsvReader(gunzip(gz))), want);
  EXPECT_EQ(read_all(CsvReader(gunzip_chunks(dribble(gz, 7)))), want);
  std::string zip = test::read_file(test::fixture("masters/sample.zip"));
  EXPECT_EQ(read_all(CsvReader(unzip_first(zip))), want);
  auto readme = unzip_matching(zip, [](const std::string& n) { return n.starts_with("README"); });
  ASSERT_EQ(readme.size(), 1u);
  EXPECT_EQ(readme[0].second, "not a master\n");

  // Every chunk boundary (inside the byte-order mark aside) reads the same.
  std::string no_bom = raw.substr(3);
  for (std::size_t step : {1, 2, 3, 5}) EXPECT_EQ(read_all(CsvReader(dribble(no_bom, step))), want) << step;
  for (const auto& r : std::vector(want.begin() + 1, want.end()))
    EXPECT_EQ(read_date(r[2], {"%d-%b-%Y"}), "2025-01-30");
}

TEST(MasterReaders, TableLooksUpCleanedNames) {
  CsvTable t(CsvReader(std::string_view(" Symbol ,LOT\tsize,Symbol\nA,2,B\n")), HeaderRule::trim_lower);
  ASSERT_TRUE(t.next());
  EXPECT_EQ(t["SYMBOL"], "B");  // the later of two equal names wins
  EXPECT_EQ(t["lot\tsize"], "2");
  EXPECT_EQ(t["missing"], "");
  EXPECT_FALSE(t.next());
}

TEST(MasterReaders, CsvEdgeCases) {
  struct Case {
    std::string text;
    Rows want;
  };
  const Case cases[] = {
      {"a,b\r\n1,2", {{"a", "b"}, {"1", "2"}}},
      {"a,b\r1,2\r", {{"a", "b"}, {"1", "2"}}},
      {"a,\"\"\n,\n", {{"a", ""}, {"", ""}}},
      {"x\"y,\"p\"q\n", {{"x\"y", "pq"}}},
      {"\xff\x41,\xe2\x82,\xc3\xa9\n", {{"\uFFFD" "A", "\uFFFD", "\u00e9"}}},
      {"\xed\xa0\x80z\n", {{"\uFFFD\uFFFD\uFFFDz"}}},
  };
  for (const auto& c : cases) {
    CsvReader r{std::string_view(c.text)};
    Rows got;
    std::vector<std::string> cells;
    while (r.next(cells)) got.push_back(cells);
    EXPECT_EQ(got, c.want) << c.text;
  }
  CsvReader open_quote{std::string_view("a,\"never closed\n")};
  std::vector<std::string> cells;
  EXPECT_THROW(open_quote.next(cells), std::runtime_error);
}

TEST(MasterReaders, CompressedAndJsonInputs) {
  std::string gz = test::read_file(test::fixture("masters/sample.csv.gz"));
  std::string twice = gz + gz;
  std::string raw = test::read_file(test::fixture("masters/sample.csv"));
  EXPECT_EQ(gunzip(twice), raw + raw);
  EXPECT_THROW(gunzip(gz.substr(0, gz.size() / 2)), std::runtime_error);
  EXPECT_THROW(gunzip("definitely not gzip"), std::runtime_error);
  // Damaged archives fail in words, though libarchive may have none of its
  // own; a bare local header reads as a nameless empty member, and the
  // archive breaks after it.
  const std::string zip = test::read_file(test::fixture("masters/sample.zip"));
  const std::pair<std::string, bool> damaged_zips[] = {
      {"PK\x03\x04 broken", false},
      {"PK\x03\x04" + std::string(26, '\0'), true},
      {zip.substr(0, 40), false},
      {zip.substr(0, zip.size() / 2), false},
  };
  auto fails_in_words = [](const std::function<void()>& read) {
    try {
      read();
      ADD_FAILURE() << "read whole";
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(std::string(e.what()).ends_with(": ")) << e.what();
    }
  };
  for (const auto& [damaged, first_reads] : damaged_zips) {
    SCOPED_TRACE(std::to_string(damaged.size()) + " bytes");
    fails_in_words([&] { (void)unzip_matching(damaged, [](const std::string&) { return true; }); });
    if (first_reads) continue;
    fails_in_words([&] { (void)unzip_first(damaged); });
    EXPECT_EQ(unzip_first_or_plain(damaged), damaged);
  }

  EXPECT_EQ(json_items(R"([{"a":1},{"a":2}])").size(), 2u);
  EXPECT_EQ(json_items(R"({"data":[{"a":1}]})", "data").size(), 1u);
  EXPECT_EQ(json_items(R"({"data":{"a":1}})", "data").size(), 1u);
  EXPECT_TRUE(json_items(R"({"a":1})").empty());
  EXPECT_THROW(json_items("<html>"), std::invalid_argument);
}

TEST(MasterReaders, DateLayouts) {
  struct Case {
    std::string text, layout;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"30JAN25", "%d%b%y", "2025-01-30"},
      {"30JAN2025", "%d%b%y", std::nullopt},  // the year stops at two digits; "25" is left over
      {"30JAN2025", "%d%b%Y", "2025-01-30"},
      {"5Dec2024", "%d%b%Y", "2024-12-05"},
      {"26dec2024", "%d%b%Y", "2024-12-26"},
      {"2024-12-26", "%d%b%Y", std::nullopt},
      {"30-02-2025", "%d-%m-%Y", std::nullopt},
      {"29-02-2024", "%d-%m-%Y", "2024-02-29"},
      {"01-Jan-69", "%d-%b-%y", "1969-01-01"},
      {"01-Jan-68", "%d-%b-%y", "2068-01-01"},
      {"27-Mar-2025 14:30", "%d-%b-%Y %H:%M", "2025-03-27"},
      {"27-Mar-2025 24:30", "%d-%b-%Y %H:%M", std::nullopt},
      {"28  Mar 2024", "%d %b %Y", "2024-03-28"},
      {"2025-1-5", "%Y-%m-%d", "2025-01-05"},
      {"20250130", "%Y%m%d", "2025-01-30"},
      {"", "%Y-%m-%d", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_date(c.text, {c.layout}), c.want) << c.text << " / " << c.layout;
  EXPECT_EQ(read_date("27-Mar-2025", {"%Y-%m-%d", "%d-%b-%Y"}), "2025-03-27");
  auto t = strptime("27-Mar-2025 14:30:59", "%d-%b-%Y %H:%M:%S");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (ParsedTime{2025, 3, 27, 14, 30, 59}));
}

// ---------------------------------------------------------------- verdicts

Response reply(int status, Json json = nullptr, std::string text = "") {
  Response r;
  r.status = status;
  if (!json.is_null()) r.json = json;
  r.text = std::move(text);
  return r;
}

TEST(Verdicts, ErrorText) {
  std::string long_text(300, 'y');
  struct Row {
    Response resp;
    std::string want;
  };
  const Row cases[] = {
      {reply(400, {{"message", "Bad price"}, {"errorcode", "E12"}}), "Bad price (E12)"},
      {reply(400, {{"message", "Bad price"}}), "Bad price"},
      {reply(400, {{"message", ""}, {"errorCode", 7}}), "7"},
      {reply(502, nullptr, long_text), long_text.substr(0, 200)},
      {reply(502), "HTTP 502"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.resp, {"emsg", "message"}, {"errorcode", "errorCode"}), c.want);
  EXPECT_EQ(error_text(reply(400, {{"emsg", "first"}, {"message", "second"}}), {"emsg", "message"}), "first");

  Response ok = reply(200, {{"status", " Success "}});
  EXPECT_TRUE(reply_is(ok, 200, "status", "success"));
  EXPECT_FALSE(reply_is(ok, 200, "status", "success", Case::exact));
  EXPECT_FALSE(reply_is(ok, 201, "status", "success"));
  EXPECT_TRUE(field_is(Json::object(), "status", "ok", Case::fold, "Ok"));
}

TEST(Verdicts, StatusWordsAndAcks) {
  StatusWords words({{"OPEN", BrokerStatus::open},
                     {"trigger pending", BrokerStatus::open},
                     {"COMPLETE", BrokerStatus::complete},
                     {"REJECTED", BrokerStatus::rejected}});
  EXPECT_EQ(words(" Open ", "Kite"), BrokerStatus::open);
  EXPECT_EQ(words("TRIGGER PENDING", "Kite"), BrokerStatus::open);
  EXPECT_EQ(words("something new", "Kite"), BrokerStatus::pending);
  EXPECT_EQ(words(static_cast<const Json*>(nullptr), "Kite"), BrokerStatus::pending);
  StatusWords exact({{"OPEN", BrokerStatus::open}}, Case::exact);
  EXPECT_EQ(exact("open", "Kite"), BrokerStatus::pending);
  StatusWords strict({{"open", BrokerStatus::open}}, Case::exact, Unknown::refuse);
  EXPECT_THROW(strict("opened", "Kite"), BrokerError);
  EXPECT_EQ(StatusWords::message_for(BrokerStatus::rejected, "no margin"), "no margin");
  EXPECT_EQ(StatusWords::message_for(BrokerStatus::open, "fine"), "");

  EXPECT_EQ(ack_accepted("B1", "Kite"), ack_ok("B1"));
  OrderAck lost = ack_accepted(std::nullopt, "Kite");
  EXPECT_TRUE(lost.lost);
  EXPECT_FALSE(lost.ok);
  EXPECT_EQ(lost.message, "Kite: the order was accepted without an order id");
  EXPECT_TRUE(ack_accepted(" ", "Kite", NoId::ok).ok);
  OrderAck refused = ack_accepted(std::nullopt, "Kite", NoId::rejected);
  EXPECT_FALSE(refused.ok || refused.lost);
}

// Every side and status word the Kite and paper drivers meet, read at the
// driver's edge: a book of one row per case, then the row as the engine sees
// it. An unknown status is "pending" for Kite (its passing states are many);
// the paper exchange writes only the five words, so another is a broken row,
// left out. An unknown side is never guessed: the row keeps no side.
TEST(Verdicts, SideAndStatusWordsAtEachDriversEdge) {
  const Zerodha kite;
  const Paper paper;
  struct Case {
    const BrokerDriver* driver;
    std::string status, side;
    std::optional<BrokerStatus> want_status;  // absent: the row is left out
    std::optional<Side> want_side;
  };
  const auto K = &kite;
  const auto P = &paper;
  const Case cases[] = {
      {K, "OPEN", "BUY", BrokerStatus::open, Side::buy},
      {K, "open", "buy", BrokerStatus::open, Side::buy},
      {K, "TRIGGER PENDING", "SELL", BrokerStatus::open, Side::sell},
      {K, "trigger pending", "sell", BrokerStatus::open, Side::sell},
      {K, "AMO REQ RECEIVED", "Sell", BrokerStatus::open, Side::sell},
      {K, "COMPLETE", "BUY", BrokerStatus::complete, Side::buy},
      {K, "Complete", "BUY", BrokerStatus::complete, Side::buy},
      {K, "CANCELLED", "BUY", BrokerStatus::cancelled, Side::buy},
      {K, "REJECTED", "SELL", BrokerStatus::rejected, Side::sell},
      {K, "PUT ORDER REQ RECEIVED", "BUY", BrokerStatus::pending, Side::buy},
      {K, "VALIDATION PENDING", "BUY", BrokerStatus::pending, Side::buy},
      {K, "OPEN PENDING", "BUY", BrokerStatus::pending, Side::buy},
      {K, "MODIFY VALIDATION PENDING", "BUY", BrokerStatus::pending, Side::buy},
      {K, "CANCEL PENDING", "BUY", BrokerStatus::pending, Side::buy},
      {K, "SOMETHING NEW", "BUY", BrokerStatus::pending, Side::buy},
      {K, "OPEN", "SHORT", BrokerStatus::open, std::nullopt},
      {K, "OPEN", "", BrokerStatus::open, std::nullopt},
      {P, "open", "buy", BrokerStatus::open, Side::buy},
      {P, "pending", "sell", BrokerStatus::pending, Side::sell},
      {P, "complete", "sell", BrokerStatus::complete, Side::sell},
      {P, "cancelled", "buy", BrokerStatus::cancelled, Side::buy},
      {P, "rejected", "buy", BrokerStatus::rejected, Side::buy},
      {P, "filled", "buy", std::nullopt, std::nullopt},
      {P, "OPEN", "buy", std::nullopt, std::nullopt},
      {P, "open", "hold", BrokerStatus::open, std::nullopt},
  };
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_formatter(log::make_formatter());
  log::add_sink(sink);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driver->name + " " + c.status + " / " + c.side);
    out.str("");
    Json rows = Json::array();
    for (const std::string id : {"1", "2"}) {
      const bool kite_row = c.driver == K;
      Json row = kite_row ? Json{{"order_id", id}, {"status", c.status}, {"transaction_type", c.side}}
                          : Json{{"id", id}, {"status", c.status}, {"side", c.side}};
      if (id == "2") row = kite_row ? Json{{"order_id", id}, {"status", "OPEN"}, {"transaction_type", "BUY"}}
                                    : Json{{"id", id}, {"status", "open"}, {"side", "buy"}};
      rows.push_back(std::move(row));
    }
    Json body = c.driver == K ? Json{{"status", "success"}, {"data", rows}} : Json{{"orders", rows}};
    const std::vector<OrderState> book = c.driver->parse_order_book(Response{200, body, "", {}});
    // The other row is read whatever became of the first.
    ASSERT_FALSE(book.empty());
    EXPECT_EQ(book.back().broker_order_id, "2");
    if (!c.want_status) {
      EXPECT_EQ(book.size(), 1u);
      EXPECT_NE(out.str().find(c.driver->label + ": unknown order status \"" + c.status + "\""), std::string::npos)
          << out.str();
      continue;
    }
    ASSERT_EQ(book.size(), 2u);
    EXPECT_EQ(book[0].status, *c.want_status);
    EXPECT_EQ(book[0].side, c.want_side);
    const std::string said = c.driver->label + ": unknown order side \"" + c.side + "\" (order 1)";
    EXPECT_EQ(out.str().find(said) != std::string::npos, !c.want_side) << out.str();
  }
  log::remove_sink(sink);
}

// ---------------------------------------------------------------- requests

// Only a list, or nothing at all, may read as a book's rows: a map or a text
// where the rows belong is a broken reply, never an empty book.
TEST(Verdicts, RowsAreAListOrNothing) {
  const Json list = Json::array({{{"id", 1}}});
  EXPECT_EQ(*rows_or_none(Json{{"data", list}}, "data"), list);
  for (const Json& none : {Json::object(), Json{{"data", nullptr}}, Json{{"data", ""}}, Json{{"data", Json::array()}},
                           Json{{"data", Json::object()}}, Json{{"data", 0}}})
    EXPECT_EQ(*rows_or_none(none, "data"), Json::array()) << none;
  for (const Json& broken : {Json{{"data", {{"id", 1}}}}, Json{{"data", "rows"}}, Json{{"data", 7}}})
    EXPECT_EQ(rows_or_none(broken, "data"), nullptr) << broken;
}

// A request that needs the day's session refuses, naming the broker, when
// the account holds none (blanks alone are none where the broker trims);
// so does an exchange the broker does not take.
TEST(Verdicts, MissingSessionsAndExchangesRefuse) {
  const std::string missing = "Sahi: log in first (today's session is missing)";
  auto token = [](TextMap creds, Blanks blanks) {
    return session_token(Account{"A1", "sahi", "C1", std::move(creds)}, "Sahi", "access_token", blanks);
  };
  EXPECT_EQ(test::refusal([&] { token({}, Blanks::kept); }), missing);
  EXPECT_EQ(test::refusal([&] { token({{"access_token", "  "}}, Blanks::cut); }), missing);
  EXPECT_EQ(token({{"access_token", " t1 "}}, Blanks::cut), "t1");
  EXPECT_EQ(token({{"access_token", " t1 "}}, Blanks::kept), " t1 ");
  EXPECT_EQ(bearer_stream(Account{}, "Sahi", {"ws_url", "wss://ws.example"}, ""), std::nullopt);
  const std::optional<StreamSpec> stream = bearer_stream(Account{}, "Sahi", {"ws_url", "wss://ws.example"}, "t1");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->headers, (Headers{{"Authorization", "Bearer t1"}}));
  EXPECT_EQ(stream->secrets, std::vector<std::string>{"t1"});

  const std::map<std::string, std::string, std::less<>> exchanges = {{"NFO", "nse_fo"}};
  EXPECT_EQ(exchange_entry(exchanges, "NFO", "Sahi"), "nse_fo");
  EXPECT_EQ(test::refusal([&] { exchange_entry(exchanges, "MCX", "Sahi"); }), "Sahi: exchange MCX is not supported");
}

TEST(Requests, WireFormsKeepOrderCaseAndShortestFloats) {
  Request json_req = Req("POST", "https://api.broker.in/orders")
                         .header("X-Kite-Version", "3")
                         .bearer("tok")
                         .param("q", "a b&c/d")
                         .param("n", 5)
                         .param("flag", true)
                         .json({{"qty", 75}, {"price", 100.0}, {"name", "\u20b9 x"}, {"f", 0.05}});
  EXPECT_TRUE(test::matches_golden(
      json_req, {"POST",
                 "https://api.broker.in/orders?q=a+b%26c%2Fd&n=5&flag=true",
                 {{"X-Kite-Version", "3"}, {"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}},
                 R"({"qty":75,"price":100.0,"name":"₹ x","f":0.05})"}));

  Request form_req = Req("POST", "https://b.in/login?x=1")
                         .header("content-type", "application/x-www-form-urlencoded; charset=UTF-8")
                         .form("user id", "a b")
                         .form("ids", Json::array({1, 2}))
                         .param("k", "v");
  EXPECT_TRUE(test::matches_golden(form_req, {"POST",
                                              "https://b.in/login?x=1&k=v",
                                              {{"content-type", "application/x-www-form-urlencoded; charset=UTF-8"}},
                                              "user+id=a+b&ids=1&ids=2"}));

  Request raw = Req("PUT", "https://b.in/raw").content("jData={\"a\":1}&jKey=k").timeout(3);
  EXPECT_EQ(raw.timeout, 3);
  EXPECT_TRUE(test::matches_golden(raw, {"PUT", "https://b.in/raw", {}, "jData={\"a\":1}&jKey=k"}));
  EXPECT_FALSE(test::matches_golden(raw, {"PUT", "https://b.in/raw", {}, "jData={\"a\": 1}&jKey=k"}));
  EXPECT_EQ(quote("a b/c?"), "a%20b/c%3F");
}

TEST(Requests, HostOverridesStopAtTheOrigin) {
  clear_host_overrides();
  override_host("https://api.broker.in", "https://127.0.0.1:4431");
  EXPECT_EQ(apply_host_override("https://api.broker.in/orders?x=1"), "https://127.0.0.1:4431/orders?x=1");
  EXPECT_EQ(apply_host_override("https://api.broker.in.evil/x"), "https://api.broker.in.evil/x");
  EXPECT_EQ(apply_host_override("https://other.in/x"), "https://other.in/x");
  clear_host_overrides();
  EXPECT_EQ(apply_host_override("https://api.broker.in/orders"), "https://api.broker.in/orders");
}

// ---------------------------------------------------------------- crypto

TEST(Crypto, DigestsBase64AndTokenClaims) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string bytes = "\xfb\xff\xfe hello";
  EXPECT_EQ(b64decode(b64encode(bytes)), bytes);
  EXPECT_EQ(b64decode(b64url_encode(bytes)), bytes);
  EXPECT_EQ(b64url_encode(bytes).find_first_of("+/="), std::string::npos);
  EXPECT_EQ(b64decode("aGVsbG8\n"), "hello");
  EXPECT_THROW(b64decode("aGV*sbG8"), std::invalid_argument);
  EXPECT_THROW(b64decode("a"), std::invalid_argument);

  std::string token = b64url_encode(R"({"alg":"HS256"})") + "." + b64url_encode(R"({"exp":1767225600,"sub":"AB12"})") + ".sig";
  EXPECT_EQ(jwt_claims(token), (Json{{"exp", 1767225600}, {"sub", "AB12"}}));
  EXPECT_EQ(jwt_claims("not a token"), Json::object());
  EXPECT_EQ(jwt_claims("a." + b64url_encode("[1]") + ".c"), Json::object());
}

TEST(Crypto, StrictBase64ReadsOnlyPaddedStandardText) {
  std::string bytes;
  for (int n = 0; n < 40; ++n) {
    EXPECT_EQ(b64decode_strict(b64encode(bytes)), bytes) << n;
    bytes.push_back(static_cast<char>(n * 37 + 200));
  }
  for (std::string bad : {"QUJD=", "QUI", "QU-_", "QU=B", "Q===", "====", "QUJD\n"})
    EXPECT_THROW(b64decode_strict(bad), std::invalid_argument) << bad;
}

// A login reply names the server that every later call carries the session
// to: only https on the broker's own domain passes.
TEST(KitOrigin, OnlyHttpsOnTheDomainPasses) {
  const std::pair<std::string_view, bool> cases[] = {
      {"https://cis.broker.example", true},          {"HTTPS://CIS.Broker.Example:8443/api/", true},
      {"https://broker.example", true},              {"http://cis.broker.example", false},
      {"cis.broker.example", false},                 {"https://evilbroker.example", false},
      {"https://cis.broker.example.evil.test", false}, {"https://cis.broker.example@evil.test", false},
      {"https://evil.test@cis.broker.example", false}, {"https://cis.broker.example:", false},
      {"https://cis.broker.example:44x3", false},    {"https://cis.broker.example/?next=x", false},
      {"https://cis.broker.example#x", false},       {"https://[::1]:443", false},
      {"https://cis.broker .example", false},        {"https://", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(https_under(url, "broker.example"), ok) << url;
  EXPECT_EQ(https_origin("https://cis.broker.example:8443/api?x"), "https://cis.broker.example:8443");
  EXPECT_EQ(https_origin("http://cis.broker.example"), "");
}

}  // namespace
}  // namespace executor::brokers::kit
