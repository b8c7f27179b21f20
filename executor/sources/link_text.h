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
inline bool truthy(const Json& obj, std::string_view key) { return reader::counts(reader::member(obj, key)); }

}  // namespace executor::link
