// Building broker requests, and the one wire form of a request: query
// strings, JSON, form and raw bodies written exactly as the brokers have
// always received them from us. Header names keep their case and order.
#pragma once
#include <string>
#include <string_view>

#include "executor/core/json.h"
#include "executor/core/models.h"

namespace executor::brokers::kit {

// A request under construction:
//   Request r = Req("POST", URL).header("X-Api-Key", key).json({...});
class Req {
 public:
  Req(std::string method, std::string url);
  Req& header(std::string name, std::string value);
  Req& headers(const Headers& more);
  Req& bearer(std::string_view token);  // "Authorization: Bearer <token>"
  Req& param(std::string name, Json value);
  Req& json(Json body);
  Req& form(std::string name, Json value);
  Req& form(Json fields);
  Req& content(std::string body);
  Req& timeout(double seconds);
  Request build() const { return r_; }
  operator Request() const { return r_; }  // NOLINT: reads as a request where one is wanted

 private:
  Request r_;
};

// Percent-encoding as HTML forms do it: letters, digits and "_.-~" stay,
// a space becomes "+", every other byte "%XX".
std::string quote_plus(std::string_view s);
// Percent-encoding of a path piece or a value inside a URL ("%20" for space);
// `safe` lists further bytes kept as they are.
std::string quote(std::string_view s, std::string_view safe = "/");

// The text a query or form value is sent as: a text as it is, numbers as
// their JSON text, true/false as "true"/"false", null as "".
std::string param_text(const Json& v);
// name=value pairs in map order, joined with "&"; a list value repeats the
// name for each item.
std::string urlencode(const Json& fields);

// What goes on the wire for one request.
struct Wire {
  std::string method;
  std::string url;  // with the query string
  Headers headers;  // the request's own, then Content-Type when it gave none
  std::string body;
};
Wire wire(const Request& r);

// The value of a header, names compared without case; "" when missing.
std::string header_value(const Headers& h, std::string_view name);

// Broker hosts can be pointed elsewhere (tests point them at a local fake
// broker): an address that starts with a replaced origin ("https://host" or
// "wss://host:port") gets the new origin. The table is read from
// EXECUTOR_BROKER_HOSTS ("https://a.example=https://127.0.0.1:4431,...") at
// every call, after the overrides set in-process. Drivers keep building real
// addresses; the transport applies this just before sending.
void override_host(std::string from_origin, std::string to_origin);
void clear_host_overrides();
std::string apply_host_override(const std::string& url);

}  // namespace executor::brokers::kit
