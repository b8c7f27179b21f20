// The one wire form of a broker request: the exact method, address, headers
// and body bytes that the HTTP client sends and that golden-request tests
// compare. Query strings and form bodies are percent-encoded as HTML forms do
// it; JSON bodies, and lists or maps inside query and form values, are the
// compact broker form (`broker_body`). Bad input (a
// field list that is no map, a non-finite number, text that is not UTF-8,
// two bodies) raises std::invalid_argument instead of going out altered.
#pragma once
#include <string>
#include <string_view>

#include "executor/core/json.h"
#include "executor/core/models.h"

namespace executor {

// Percent-encoding as HTML forms do it: letters, digits and "_.-~" stay,
// a space becomes "+", every other byte "%XX".
std::string quote_plus(std::string_view s);
// Percent-encoding of a path piece or a value inside a URL ("%20" for space);
// `safe` lists further bytes kept as they are.
std::string quote(std::string_view s, std::string_view safe = "/");

// The text a query or form value is sent as: a text as it is, integers in
// decimal, floats in their shortest round-trip form (as in JSON bodies; a
// non-finite one is refused), true/false as "true"/"false", null as "",
// lists and maps as compact JSON text.
std::string param_text(const Json& v);
// name=value pairs in map order, joined with "&"; a list value repeats the
// name for each item. Null gives ""; anything else that is no map is refused.
std::string urlencode(const Json& fields);

// What goes on the wire for one request.
struct Wire {
  std::string method;
  std::string url;  // with the query string (a fragment is dropped when one is added)
  Headers headers;  // the request's own, then Content-Type when it gave none
  std::string body;
};
Wire wire(const Request& r);

}  // namespace executor
