/*
 * Turns a Request into the method, address, headers and body bytes to send. wire first lets
 * body_of pick and encode the single body, then adds the encoded parameters to the address and
 * fills in a missing Content-Type. urlencode serves both query strings and forms: it takes each
 * value's text from param_text and escapes it with quote_plus. Input that cannot be encoded throws
 * before a Wire is returned.
 */
#include "executor/core/wire.h"

#include <cmath>
#include <stdexcept>

#include "executor/core/decimal.h"
#include "executor/core/text.h"

namespace executor {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-' || c == '~';
}

// Unreserved bytes and those in `safe` stay, a space becomes "+" when
// `space_as_plus`, every other byte "%XX".
std::string percent_encode(std::string_view s, std::string_view safe, bool space_as_plus) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c) || safe.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      // c is unsigned, so the shift leaves 0 to 15 even for bytes above 127: 0xE9 becomes "%E9".
      out += hex_digit(c >> 4, HexCase::upper);
      out += hex_digit(c & 15, HexCase::upper);
    }
  }
  return out;
}

std::string float_text(double v) {
  if (!std::isfinite(v)) throw std::invalid_argument("A query or form value cannot be a number that is not finite.");
  return shortest_float(v);
}


// The address with `query` after any query it already has. A fragment is
// dropped, since the query would otherwise land inside it.
std::string with_query(const std::string& url, const std::string& query) {
  if (query.empty()) return url;
  // "/a?b=1#top" with the query "c=2" becomes "/a?b=1&c=2"; with an empty query the address has
  // already been returned, fragment included.
  std::string base = url.substr(0, url.find('#'));
  if (base.find('?') == std::string::npos) base += '?';
  else if (base.back() != '?' && base.back() != '&') base += '&';
  return base + query;
}

// The body bytes and the Content-Type they need ("" for raw content or none).
std::pair<std::string, std::string_view> body_of(const Request& r) {
  // The three booleans add up as integers, so two bodies give 2 and are refused even when one of
  // them is empty.
  if (r.json.has_value() + r.form.has_value() + r.content.has_value() > 1)
    throw std::invalid_argument("A request carries at most one of a JSON body, a form and raw content.");
  if (r.json) return {broker_body(*r.json), "application/json"};
  if (r.form) return {urlencode(*r.form), "application/x-www-form-urlencoded"};
  return {r.content.value_or(""), ""};
}

}  // namespace

// A literal plus is not in the kept set and becomes "%2B", so it stays distinct from an encoded
// space.
std::string quote_plus(std::string_view s) { return percent_encode(s, "", true); }

std::string quote(std::string_view s, std::string_view safe) { return percent_encode(s, safe, false); }

std::string param_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::null: return "";
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_float: return float_text(v.get<double>());
    default: return broker_body(v);
  }
}

std::string urlencode(const Json& fields) {
  if (fields.is_null()) return "";
  if (!fields.is_object()) throw std::invalid_argument("Form fields and query parameters must be a map.");
  std::string out;
  auto add = [&out](const std::string& name, const Json& value) {
    if (!out.empty()) out += '&';
    out += quote_plus(name) + "=" + quote_plus(param_text(value));
  };
  for (const auto& [name, value] : fields.items()) {
    if (!value.is_array()) {
      add(name, value);
      continue;
    }
    // An empty list adds no pair at all, while a list inside the list is sent as JSON text by
    // param_text.
    for (const auto& item : value) add(name, item);
  }
  return out;
}

Wire wire(const Request& r) {
  auto [body, type] = body_of(r);
  Wire w{r.method, with_query(r.url, r.params ? urlencode(*r.params) : ""), r.headers, std::move(body)};
  // A Content-Type the request already carries wins over the one the body implies.
  if (!type.empty() && !find_header(w.headers, "Content-Type")) w.headers.emplace_back("Content-Type", type);
  return w;
}

}  // namespace executor
