// The JSON value used throughout (maps keep their insertion order), and the
// one writer of stored JSON texts.
#pragma once
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace executor {
using Json = nlohmann::ordered_json;

// Text that is not valid JSON.
class JsonError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Stored JSON text: ", " and ": " between items, keys in the map's order,
// everything outside printable ASCII as \u escapes (surrogate pairs above
// U+FFFF), floats in their shortest round-trip form (1.0, 1e-05, 1e+16).
// Non-finite floats have no JSON form and are written as null.
std::string dumps(const Json& value);

// The same text for a peer that reads it as sent (request bodies), where a
// silent null or U+FFFD would change what was meant: a non-finite float or
// text (key or value) that is not valid UTF-8 raises std::invalid_argument.
std::string dumps_strict(const Json& value);

// Reads any valid JSON text; JsonError otherwise (also for a number beyond
// the range of a double, which the parser cannot hold).
Json loads(std::string_view text);
}  // namespace executor
