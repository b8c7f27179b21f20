// The value types of the JSON parser's events, which every event handler
// (a SAX class handed to the parser) declares the same way.
#pragma once
#include "executor/core/json.h"

namespace executor {

struct SaxTypes {
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;
};

}  // namespace executor
