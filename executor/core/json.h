// The JSON value used throughout (maps keep their insertion order), and the
// one writer of stored JSON texts.
#pragma once
#include <nlohmann/json.hpp>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace executor {
using Json = nlohmann::ordered_json;
}  // namespace executor

// The JSON type's own members, its containers, writer and readers are
// compiled once, in json.cpp, rather than in every unit that uses them: they
// were about a third of the code a unit emitted. Members the compiler wants
// to inline are still instantiated where optimising builds use them.
#define EXECUTOR_JSON_INSTANCES(kind)                                                                              \
  kind template class nlohmann::basic_json<nlohmann::ordered_map>;                                                 \
  kind template struct nlohmann::ordered_map<std::string, executor::Json, std::less<>,                             \
                                             std::allocator<std::pair<const std::string, executor::Json>>>;        \
  kind template class std::vector<executor::Json>;                                                                 \
  kind template class nlohmann::detail::serializer<executor::Json>;                                                \
  kind template class nlohmann::detail::lexer<                                                                     \
      executor::Json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;                      \
  kind template class nlohmann::detail::parser<                                                                    \
      executor::Json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;                      \
  kind template class nlohmann::detail::lexer<executor::Json, nlohmann::detail::iterator_input_adapter<const char*>>; \
  kind template class nlohmann::detail::parser<executor::Json, nlohmann::detail::iterator_input_adapter<const char*>>; \
  kind template class nlohmann::detail::json_sax_dom_parser<executor::Json>;                                       \
  kind template class nlohmann::detail::json_sax_dom_callback_parser<executor::Json>;                              \
  kind template class nlohmann::detail::json_ref<executor::Json>;
EXECUTOR_JSON_INSTANCES(extern)

namespace executor {

// Text that is not valid JSON.
class JsonError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Stored JSON text: ", " and ": " between items, keys in the map's order,
// everything outside printable ASCII as \u escapes (surrogate pairs above
// U+FFFF), floats in their shortest round-trip form (1.0, 1e-05, 1e+16).
// Non-finite floats have no JSON form and are written as null. With
// Escapes::utf8 characters outside ASCII are written as themselves (bytes
// that are not UTF-8 as U+FFFD); control characters stay escaped.
enum class Escapes { ascii, utf8 };
std::string dumps(const Json& value, Escapes escapes = Escapes::ascii);

// The request bodies of the signal service, which signs and reads them as
// sent: the stored-text layout, where a silent null or U+FFFD would change
// what was meant, so a non-finite float or text (key or value) that is not
// valid UTF-8 raises std::invalid_argument.
std::string service_body(const Json& value);

// The body of a broker request, and the text a broker's checksum covers:
// compact (no blank after "," or ":"), keys in the map's order, characters
// outside ASCII as UTF-8, control characters escaped; refuses what
// `service_body` refuses.
std::string broker_body(const Json& value);

// Compact stored text: the stored-text writer without blanks after "," and
// ":", characters outside ASCII still as \u escapes, refusing what
// `service_body` refuses. For bodies that stand unencoded inside a form,
// where a raw non-ASCII byte would be read in the form's own encoding.
std::string compact_ascii(const Json& value);

// An answer written in parts: `,"key":value` appended to `out` (no comma
// right after "{"), the value as the web answers write it (compact, text
// outside ASCII as UTF-8, bytes that are not UTF-8 as U+FFFD). `key` is
// plain ASCII needing no escapes.
void add_member_text(std::string& out, std::string_view key, const Json& value);
std::string answer_text(const Json& value);

// The deepest nesting of maps and lists a JSON text may have, far above any
// real document: copying, comparing and writing a value recurse per level.
inline constexpr std::size_t JSON_MAX_DEPTH = 256;

// Reads any valid JSON text; JsonError otherwise (also for a number beyond
// the range of a double, which the parser cannot hold, and for maps and
// lists nested deeper than JSON_MAX_DEPTH, refused before they are built).
Json loads(std::string_view text);
// As `loads`, with a discarded value for a text it refuses.
Json loads_or_discarded(std::string_view text);

// Whether a text opens more than `max` arrays and objects one inside another
// before it ends or stops being JSON. Nothing is built: a hostile text deep
// enough to take gigabytes as a value costs nothing here.
bool nests_deeper_than(std::string_view text, std::size_t max);

namespace detail {
inline void add_members(Json::object_t&) {}
template <typename V, typename... Rest>
void add_members(Json::object_t& members, std::string_view key, V&& value, Rest&&... rest) {
  members.Container::emplace_back(std::string(key), Json(std::forward<V>(value)));
  add_members(members, std::forward<Rest>(rest)...);
}
}  // namespace detail

// A map from alternating keys and values, in that order; the keys must differ.
// A braced list builds every member as a two-item list first and copies it
// again, which hot paths that make many small maps feel.
template <typename... KeysAndValues>
Json object_of(KeysAndValues&&... kv) {
  static_assert(sizeof...(KeysAndValues) % 2 == 0, "object_of takes keys and values in pairs");
  Json out(Json::value_t::object);
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(sizeof...(KeysAndValues) / 2);
  detail::add_members(members, std::forward<KeysAndValues>(kv)...);
  return out;
}
}  // namespace executor
