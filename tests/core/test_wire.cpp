// The wire form of a broker request: what the HTTP client sends and golden
// tests compare.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "executor/core/wire.h"

using namespace executor;

namespace test_wire {

// The body is moved into the request, so each call needs its own.
Request post_json(Json body) { return Request{.method = "POST", .url = "https://b.in/o", .json = std::move(body)}; }

TEST(Wire, JsonBodyIsCompactUtf8AndRefusesWhatItWouldAlter) {
  // Characters beyond ASCII stay as UTF-8 and keys keep their order, but numbers are written anew:
  // 1e15 goes out as 1000000000000000.0.
  Json body = Json::parse(R"({"sym":"₹ NIFTY 😀","qty":5,"px":1.5,"legs":[{"a":null,"big":1e15,"ctl":"a\nb\u0001\"q\"\\"}]})");
  // Every method carries its body in the same form.
  for (const char* method : {"POST", "GET", "DELETE"}) {
    Request r = post_json(body);
    r.method = method;
    EXPECT_EQ(wire(r).body,
              R"({"sym":"₹ NIFTY 😀","qty":5,"px":1.5,"legs":[{"a":null,"big":1000000000000000.0,"ctl":"a\nb\u0001\"q\"\\"}]})")
        << method;
  }

  // NaN and infinity have no JSON form, and invalid UTF-8 could only be sent after replacing
  // bytes. Either way the broker would get something other than what the caller gave, so wire
  // throws, for keys as well as values.
  const Json refused[] = {
      Json{{"px", std::nan("")}},
      Json::array({std::numeric_limits<double>::infinity()}),
      Json{{"leg", {{"name", "bad \xff byte"}}}},
      Json{{"cut \xe2\x82", 1}},  // a key cut inside a character
  };
  for (std::size_t i = 0; i < std::size(refused); ++i)
    EXPECT_THROW(wire(post_json(refused[i])), std::invalid_argument) << "case " << i;
  // A real U+FFFD is text like any other.
  EXPECT_EQ(wire(post_json(Json{"\xef\xbf\xbd"})).body, "[\"\xef\xbf\xbd\"]");
}

// The signal service signs its bodies in the stored layout; only broker
// bodies are compact.
TEST(Wire, EachJsonFormIsNamedForItsUse) {
  const Json body = Json{{"a", "\u20b9"}, {"b", Json::array({1, 2})}};
  EXPECT_EQ(dumps(body), R"({"a": "\u20b9", "b": [1, 2]})");
  EXPECT_EQ(service_body(body), dumps(body));
  EXPECT_EQ(broker_body(body), "{\"a\":\"\xe2\x82\xb9\",\"b\":[1,2]}");
  // The forms part ways here: dumps writes null for NaN, while the forms meant for sending throw,
  // so that a missing price is never sent in place of a broken one.
  const Json nan = Json{{"px", std::nan("")}};
  EXPECT_EQ(dumps(nan), R"({"px": null})");
  EXPECT_THROW(service_body(nan), std::invalid_argument);
  EXPECT_THROW(broker_body(nan), std::invalid_argument);
  // Compact, and still ASCII: for bodies that stand unencoded in a form.
  EXPECT_EQ(compact_ascii(body), R"({"a":"\u20b9","b":[1,2]})");
  EXPECT_EQ(compact_ascii(Json{{"k", "\U0001F600 \"q\""}}), R"({"k":"\ud83d\ude00 \"q\""})");
  EXPECT_THROW(compact_ascii(nan), std::invalid_argument);
  EXPECT_THROW(compact_ascii(Json{{"k", "\xFF"}}), std::invalid_argument);
}

// A list repeats its key once per element, null leaves the value empty, and a map is written as
// compact JSON and then percent-encoded. Blanks become '+', and "-._~" stay as they are.
TEST(Wire, FormAndQueryText) {
  Json fields = Json::object();
  fields["q"] = "a b&c=d/é";
  fields["flag"] = true;
  fields["none"] = nullptr;
  fields["n"] = 1.5;
  fields["ids"] = Json::array({1, "x y"});
  fields["safe"] = "-._~";
  fields["big"] = 1e15;
  fields["map"] = Json{{"k", 1}};
  EXPECT_EQ(urlencode(fields),
            "q=a+b%26c%3Dd%2F%C3%A9&flag=true&none=&n=1.5&ids=1&ids=x+y&safe=-._~&big=1000000000000000.0"
            "&map=%7B%22k%22%3A1%7D");
  EXPECT_EQ(urlencode(nullptr), "");
  // The top level must be a map or null, and a number that is not finite is refused inside a list
  // too.
  for (const Json& bad : {Json::array({1}), Json("k=v"), Json{{"px", std::nan("")}},
                          Json{{"ids", Json::array({1, std::numeric_limits<double>::infinity()})}}})
    EXPECT_THROW(urlencode(bad), std::invalid_argument) << bad.dump();

  // quote_plus writes a blank as '+', quote as %20. The second argument of quote names the
  // characters to leave alone and replaces the default, which spares '/': with "? " the slash is
  // encoded while the question mark and the blank stay.
  EXPECT_EQ(quote_plus("a b/c?"), "a+b%2Fc%3F");
  EXPECT_EQ(quote("a b/c?"), "a%20b/c%3F");
  EXPECT_EQ(quote("a b/c?", "? "), "a b%2Fc?");
}

// The joining character depends on how the address ends: '?' if it has no query yet, '&' after an
// existing one, nothing if it already ends in either. A fragment is dropped when parameters are
// added and kept when there are none. An empty map or an empty list yields no pairs and so adds no
// '?'.
TEST(Wire, QueryJoinsTheAddress) {
  struct Case {
    std::string url;
    std::optional<Json> params;
    std::string expected;
  } cases[] = {
      {"http://h/p", Json{{"k", "v"}}, "http://h/p?k=v"},
      {"http://h/p?a=1", Json{{"k", "v"}}, "http://h/p?a=1&k=v"},
      {"http://h/p?", Json{{"k", "v"}}, "http://h/p?k=v"},
      {"http://h/p?a=1&", Json{{"k", "v"}}, "http://h/p?a=1&k=v"},
      {"http://h/p#frag", Json{{"k", "v"}}, "http://h/p?k=v"},
      {"http://h/p#f", std::nullopt, "http://h/p#f"},
      {"http://h/p?a=1", Json::object(), "http://h/p?a=1"},
      {"http://h/p", Json{{"ids", Json::array()}}, "http://h/p"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wire(Request{.method = "GET", .url = c.url, .params = c.params}).url, c.expected) << c.url;
  EXPECT_THROW(wire(Request{.method = "GET", .url = "http://h/p", .params = Json::array({"k"})}), std::invalid_argument);
}

// A JSON or form body brings its own Content-Type, placed after the caller's headers, unless the
// caller has set one in any letter case. Raw content gets none. An empty list is still a body and
// is sent as "[]".
TEST(Wire, BodyKindsAndTheirContentType) {
  struct Case {
    const char* name;
    Request req;
    Headers headers;
    std::string body;
  } cases[] = {
      {"json", {.headers = {{"X-A", "1"}}, .json = Json::array()}, {{"X-A", "1"}, {"Content-Type", "application/json"}}, "[]"},
      {"form", {.form = Json{{"a", "b c"}}}, {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=b+c"},
      {"caller's own type", {.headers = {{"content-TYPE", "text/plain"}}, .json = Json{{"a", 1}}},
       {{"content-TYPE", "text/plain"}}, R"({"a":1})"},
      {"raw content", {.content = "{\"a\":1}"}, {}, "{\"a\":1}"},
      {"no body", {}, {}, ""},
  };
  for (const auto& c : cases) {
    Wire w = wire(c.req);
    EXPECT_EQ(w.headers, c.headers) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
  }
  // A request may carry only one kind of body. Two are refused even when one is an empty map.
  EXPECT_THROW(wire(Request{.json = Json::object(), .content = "x"}), std::invalid_argument);
  EXPECT_THROW(wire(Request{.json = Json::object(), .form = Json::object()}), std::invalid_argument);
}

}  // namespace test_wire
