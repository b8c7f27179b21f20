// Building broker requests (their wire form is executor/core/wire.h), and
// the broker host override the transport applies before sending. Header
// names keep their case and order.
#pragma once
#include <string>
#include <string_view>

#include "executor/core/json.h"
#include "executor/core/models.h"
#include "executor/core/wire.h"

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

// The wire encoder lives in core, beside Request, so that the HTTP client
// sends exactly what golden tests compare; adapters keep writing kit::quote.
using executor::param_text;
using executor::quote;
using executor::quote_plus;
using executor::urlencode;
using executor::Wire;
using executor::wire;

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
