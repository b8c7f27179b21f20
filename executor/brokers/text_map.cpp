/*
 * Keeps key and value pairs in a vector searched from the front, which preserves insertion order
 * and suits small maps. Insertions go through operator[], which reuses an existing entry, so a key
 * appears once.
 */
#include "executor/brokers/text_map.h"

#include <algorithm>

#include "executor/core/json_reader.h"

namespace executor::brokers {

TextMap::TextMap(std::initializer_list<Item> items) {
  for (const auto& [k, v] : items) set(k, v);
}

// The pointer refers into the vector, so adding or erasing a key can invalidate it.
const std::string* TextMap::find(std::string_view key) const {
  for (const auto& [k, v] : items_)
    if (k == key) return &v;
  return nullptr;
}

std::string TextMap::get(std::string_view key, std::string_view fallback) const {
  const std::string* v = find(key);
  return v ? *v : std::string(fallback);
}

void TextMap::set(std::string key, std::string value) { (*this)[key] = std::move(value); }

bool TextMap::erase(std::string_view key) {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& i) { return i.first == key; });
  if (it == items_.end()) return false;
  items_.erase(it);
  return true;
}

// Inserts empty text for a missing key; use find or get to look without changing the map.
std::string& TextMap::operator[](std::string_view key) {
  for (auto& [k, v] : items_)
    if (k == key) return v;
  items_.emplace_back(std::string(key), "");
  return items_.back().second;
}

Json TextMap::to_json() const {
  Json j = Json::object();
  for (const auto& [k, v] : items_) j[k] = v;
  return j;
}

TextMap TextMap::from_json(const Json& obj) {
  TextMap m;
  // Anything but an object gives an empty map, not an error.
  if (!obj.is_object()) return m;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    m.set(it.key(), it.value().is_null() ? "" : reader::text(it.value()));
  return m;
}

}  // namespace executor::brokers
