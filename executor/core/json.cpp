#include "executor/core/json.h"

#include "executor/core/decimal.h"
#include "executor/core/json_writer.h"
#include "executor/core/json_sax.h"
#include "executor/core/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace executor {
namespace {

// The text being written. std::string's own appends are compiled into the
// standard library and called out of line for every piece, which cost more
// than the writing itself; this writes into the string's room directly.
class Sink {
 public:
  explicit Sink(std::string& text) : text_(text) { grow(0); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void append(const char* p, std::size_t n) {
    if (static_cast<std::size_t>(end_ - at_) < n) grow(n);
    std::memcpy(at_, p, n);
    at_ += n;
  }
  Sink& operator+=(char c) {
    if (at_ == end_) grow(1);
    *at_++ = c;
    return *this;
  }
  template <std::size_t N>
  Sink& operator+=(const char (&literal)[N]) {
    append(literal, N - 1);
    return *this;
  }
  Sink& operator+=(std::string_view v) {
    append(v.data(), v.size());
    return *this;
  }
  // Cuts the string to what was written.
  void finish() { text_.resize(static_cast<std::size_t>(at_ - text_.data())); }

 private:
  void grow(std::size_t need) {
    const std::size_t used = at_ ? static_cast<std::size_t>(at_ - text_.data()) : 0;
    text_.resize(std::max<std::size_t>({2 * text_.size(), used + need, 256}));
    at_ = text_.data() + used;
    end_ = text_.data() + text_.size();
  }

  std::string& text_;
  char* at_ = nullptr;
  char* end_ = nullptr;
};

// One way of writing JSON text.
struct Form {
  bool strict;             // refuse what the lenient form writes as null or U+FFFD
  bool ascii;              // characters outside ASCII as \u escapes, else as UTF-8
  std::string_view items;  // between items
  std::string_view key;    // after a key
};
constexpr Form STORED{false, true, ", ", ": "};
constexpr Form SERVICE{true, true, ", ", ": "};
constexpr Form BROKER{true, false, ",", ":"};
constexpr Form COMPACT_ASCII{true, true, ",", ":"};
constexpr Form STORED_UTF8{false, false, ", ", ": "};

void put_u16(Sink& out, unsigned v) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hex_digit(v >> shift);
}

// The code point at s[i], advancing i. Lenient on top of the strict decoder:
// each byte of an invalid run becomes its own U+FFFD, so that a bad byte
// cannot break the document and the text keeps one escape per bad byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const Utf8Step step = decode_utf8(s.substr(i));
  i += step.valid ? step.size : 1;
  return step.code_point;
}

bool plain(char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// Whether any byte of `w` is below 0x20, 0x7F or above, '"' or '\\'; eight
// bytes at a time, since most of every text is plain.
bool any_special(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  auto has_zero = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
  return ((w - ones * 0x20) & ~w & highs) != 0 || (w & highs) != 0 || has_zero(w ^ (ones * 0x7F)) ||
         has_zero(w ^ (ones * '"')) || has_zero(w ^ (ones * '\\'));
}

// The end of the run of plain bytes from `i`.
std::size_t plain_run(std::string_view s, std::size_t i) {
  for (std::uint64_t w; i + 8 <= s.size(); i += 8) {
    std::memcpy(&w, s.data() + i, 8);
    if (any_special(w)) break;
  }
  while (i < s.size() && plain(s[i])) ++i;
  return i;
}

void put_string(Sink& out, std::string_view s, const Form& form) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // Runs of printable ASCII, most of any text, go over whole.
    std::size_t run = plain_run(s, i);
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    const std::size_t at = i;
    char32_t cp = next_code_point(s, i);
    if (form.strict && cp == 0xFFFD && i - at == 1)  // a real U+FFFD takes three bytes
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
    } else if (!form.ascii && cp >= 0x7F) {
      // A bad byte of a lenient form becomes U+FFFD, so the text stays UTF-8.
      if (cp == 0xFFFD && i - at == 1)
        out += "\xEF\xBF\xBD";
      else
        out.append(s.data() + at, i - at);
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

// Non-finite floats have no JSON form.
void put_float(Sink& out, double v, const Form& form) {
  if (form.strict && !std::isfinite(v))
    throw std::invalid_argument("A JSON body cannot carry a value that is not a finite number.");
  out += std::isfinite(v) ? shortest_float(v) : "null";
}

template <typename Int>
void put_int(Sink& out, Int v) {
  char buf[24];
  out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

void put(Sink& out, const Json& v, const Form& form) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer:
      put_int(out, v.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      put_int(out, v.get<std::uint64_t>());
      break;
    case Json::value_t::number_float: put_float(out, v.get<double>(), form); break;
    case Json::value_t::string: put_string(out, v.get_ref<const std::string&>(), form); break;
    case Json::value_t::array: {
      // The containers themselves: nlohmann's iterators and item views check
      // the value's kind at every step.
      out += '[';
      bool first = true;
      for (const Json& item : v.get_ref<const Json::array_t&>()) {
        if (!first) out += form.items;
        first = false;
        put(out, item, form);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.get_ref<const Json::object_t&>()) {
        if (!first) out += form.items;
        first = false;
        put_string(out, key, form);
        out += form.key;
        put(out, item, form);
      }
      out += '}';
      break;
    }
    case Json::value_t::binary: {
      out += '[';
      bool first = true;
      for (auto byte : v.get_binary()) {
        if (!first) out += form.items;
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

namespace {
std::string write(const Json& value, const Form& form) {
  std::string out;
  Sink sink(out);
  put(sink, value, form);
  sink.finish();
  return out;
}
}  // namespace

std::string dumps(const Json& value, Escapes escapes) {
  return write(value, escapes == Escapes::ascii ? STORED : STORED_UTF8);
}

struct JsonWriter::State {
  State(std::string& out, const Form& f) : sink(out), form(f) {}
  Sink sink;
  const Form& form;
  bool finished = false;
};

JsonWriter::JsonWriter(std::string& out, Escapes escapes)
    : state_(std::make_unique<State>(out, escapes == Escapes::ascii ? STORED : STORED_UTF8)) {}

JsonWriter::~JsonWriter() { finish(); }

void JsonWriter::value(const Json& v) { put(state_->sink, v, state_->form); }
void JsonWriter::text(std::string_view s) { put_string(state_->sink, s, state_->form); }
void JsonWriter::raw(std::string_view s) { state_->sink += s; }

void JsonWriter::finish() {
  if (state_->finished) return;
  state_->finished = true;
  state_->sink.finish();
}

std::string service_body(const Json& value) { return write(value, SERVICE); }

std::string broker_body(const Json& value) { return write(value, BROKER); }

std::string compact_ascii(const Json& value) { return write(value, COMPACT_ASCII); }

std::string answer_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void add_member_text(std::string& out, std::string_view key, const Json& value) {
  if (!out.empty() && out.back() != '{') out += ',';
  out += '"';
  out += key;
  out += "\":";
  out += answer_text(value);
}

namespace {

// Forwards every event of a parse to `Sax`, counting the maps and lists open
// at once: past `max` the parse stops there, before anything deeper is built.
// The values' own copying, comparing and writing recurse per level, so a
// text nested tens of thousands deep would otherwise end the program on the
// first of them.
template <typename Sax>
class Nesting : public SaxTypes {
 public:
  Nesting(Sax& inner, std::size_t max) : inner_(inner), max_(max) {}

  bool too_deep() const { return too_deep_; }

  bool null() { return inner_.null(); }
  bool boolean(bool v) { return inner_.boolean(v); }
  bool number_integer(number_integer_t v) { return inner_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return inner_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return inner_.number_float(v, s); }
  bool string(string_t& v) { return inner_.string(v); }
  bool binary(binary_t& v) { return inner_.binary(v); }
  bool key(string_t& v) { return inner_.key(v); }
  bool start_object(std::size_t n) { return enter() && inner_.start_object(n); }
  bool end_object() { return --open_, inner_.end_object(); }
  bool start_array(std::size_t n) { return enter() && inner_.start_array(n); }
  bool end_array() { return --open_, inner_.end_array(); }
  // Takes the error as its own type, which the DOM parser throws as it is.
  template <typename Error>
  bool parse_error(std::size_t at, const std::string& token, const Error& e) {
    return inner_.parse_error(at, token, e);
  }

 private:
  bool enter() {
    if (++open_ <= max_) return true;
    too_deep_ = true;
    return false;
  }

  Sax& inner_;
  std::size_t max_;
  std::size_t open_ = 0;
  bool too_deep_ = false;
};

}  // namespace

Json loads(std::string_view text) {
  Json out;
  try {
    nlohmann::detail::json_sax_dom_parser<Json> dom(out);
    Nesting<nlohmann::detail::json_sax_dom_parser<Json>> sax(dom, JSON_MAX_DEPTH);
    if (!Json::sax_parse(text.data(), text.data() + text.size(), &sax) && sax.too_deep())
      throw JsonError("The JSON text nests maps and lists more than " + std::to_string(JSON_MAX_DEPTH) +
                      " levels deep.");
  } catch (const Json::parse_error& e) {
    // The parser's own message quotes the input, which may hold secrets.
    throw JsonError("The text is not valid JSON (error at byte " + std::to_string(e.byte) + ").");
  } catch (const Json::out_of_range&) {
    throw JsonError("The JSON text holds a number too large to read.");
  }
  return out;
}

Json loads_or_discarded(std::string_view text) {
  try {
    return loads(text);
  } catch (const JsonError&) {
    return Json(Json::value_t::discarded);
  }
}

bool nests_deeper_than(std::string_view text, std::size_t max) {
  nlohmann::detail::json_sax_acceptor<Json> accept;
  Nesting<nlohmann::detail::json_sax_acceptor<Json>> sax(accept, max);
  Json::sax_parse(text.data(), text.data() + text.size(), &sax, nlohmann::detail::input_format_t::json, false);
  return sax.too_deep();
}

}  // namespace executor

// The instances json.h declares.
EXECUTOR_JSON_INSTANCES()
