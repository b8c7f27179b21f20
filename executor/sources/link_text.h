// Readers of the service's frames as the link takes them: a field counts
// only when it is given (not null, empty, zero or false), and a field of the
// wrong shape counts as absent.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "executor/core/json.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"

namespace executor::link {

// The field's text form, or "" when it is missing or does not count.
inline std::string str(const Json& obj, std::string_view key) {
  return reader::text_of(obj, {key}, reader::Present::counting);
}
// The field when it is a map, else an empty map.
inline const Json& map_at(const Json& obj, std::string_view key) { return reader::object_at(obj, key); }
// The field when it is a list, else an empty list.
inline Json list_of(const Json& obj, std::string_view key) {
  const Json* v = reader::member(obj, key);
  return v && v->is_array() ? *v : Json::array();
}
// The field as given (null when missing).
inline Json field(const Json& obj, std::string_view key) {
  const Json* v = reader::member(obj, key);
  return v ? *v : Json(nullptr);
}
// A sequence number for the journal: whole numbers only.
inline std::optional<std::int64_t> seq_of(const Json& seq) {
  if (seq.is_number_integer()) return seq.get<std::int64_t>();
  return std::nullopt;
}
// Unicode white space (the White_Space property).
inline bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
// `s` with every run of white space turned into `gap` (nothing when empty),
// none left at either end.
inline std::string squeeze_spaces(std::string_view s, std::string_view gap = " ") {
  std::string out;
  bool pending = false;
  while (!s.empty()) {
    Utf8Step step = decode_utf8(s);
    if (step.valid && unicode_space(step.code_point)) {
      pending = !out.empty();
    } else {
      if (pending) out += gap;
      pending = false;
      out += s.substr(0, step.size);
    }
    s.remove_prefix(step.size);
  }
  return out;
}
inline bool truthy(const Json& obj, std::string_view key) { return reader::counts(reader::member(obj, key)); }

}  // namespace executor::link
