// Plain records shared by the components: instruments, quotes, orders,
// broker requests and replies.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "executor/json.h"

namespace executor {

// Header lists keep the order and the letter case they were written with.
using Headers = std::vector<std::pair<std::string, std::string>>;

// One broker HTTP call as a driver builds it. At most one of json, form and
// content is set. params and form are JSON objects kept in insertion order.
struct Request {
  std::string method;
  std::string url;
  Headers headers;
  std::optional<Json> params;
  std::optional<Json> json;
  std::optional<Json> form;
  std::optional<std::string> content;
  double timeout = 10.0;
};

// One broker HTTP reply as drivers read it.
struct Response {
  int status = 0;
  std::optional<Json> json;
  std::string text;
  Headers headers;  // names in lower case
};

}  // namespace executor
