#include "executor/core/json.h"

#include "executor/core/decimal.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace executor {
namespace {

void put_u16(std::string& out, unsigned v) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(v >> shift) & 0xF];
}

// Decodes one UTF-8 sequence at s[i]; U+FFFD (one byte consumed) when the
// bytes are not well-formed, so that a bad byte cannot break the document.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 1) return s[i++];
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < MIN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

// `strict` refuses what the lenient form writes as U+FFFD.
void put_string(std::string& out, std::string_view s, bool strict) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    char32_t cp = next_code_point(s, i);
    if (strict && cp == 0xFFFD && i - at == 1)  // a real U+FFFD takes three bytes
      throw std::invalid_argument("A JSON body holds text that is not valid UTF-8.");
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      put_u16(out, static_cast<unsigned>(cp));
    } else {
      char32_t v = cp - 0x10000;
      put_u16(out, static_cast<unsigned>(0xD800 + (v >> 10)));
      put_u16(out, static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
    }
  }
  out += '"';
}

// Python's float text; non-finite floats have no JSON form.
void put_float(std::string& out, double v, bool strict) {
  if (strict && !std::isfinite(v))
    throw std::invalid_argument("A JSON body cannot carry a value that is not a finite number.");
  out += std::isfinite(v) ? float_repr(v) : "null";
}

void put(std::string& out, const Json& v, bool strict) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Json::value_t::number_float: put_float(out, v.get<double>(), strict); break;
    case Json::value_t::string: put_string(out, v.get_ref<const std::string&>(), strict); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        put(out, item, strict);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        put_string(out, key, strict);
        out += ": ";
        put(out, item, strict);
      }
      out += '}';
      break;
    }
    case Json::value_t::binary: {
      out += '[';
      bool first = true;
      for (auto byte : v.get_binary()) {
        if (!first) out += ", ";
        first = false;
        out += std::to_string(static_cast<unsigned>(byte));
      }
      out += ']';
      break;
    }
    case Json::value_t::discarded: out += "null"; break;
  }
}

}  // namespace

std::string dumps(const Json& value) {
  std::string out;
  put(out, value, false);
  return out;
}

std::string dumps_strict(const Json& value) {
  std::string out;
  put(out, value, true);
  return out;
}

Json loads(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    // The parser's own message quotes the input, which may hold secrets.
    throw JsonError("The text is not valid JSON (error at byte " + std::to_string(e.byte) + ").");
  } catch (const Json::out_of_range&) {
    throw JsonError("The JSON text holds a number too large to read.");
  }
}

}  // namespace executor
