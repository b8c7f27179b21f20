// The texts drivers keep by name: credentials, sessions, profiles.
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executor/core/json.h"

namespace executor::brokers {

// Text to text in insertion order: credentials, sessions, profiles.
class TextMap {
 public:
  using Item = std::pair<std::string, std::string>;
  TextMap() = default;
  TextMap(std::initializer_list<Item> items);

  const std::string* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The value, or `fallback` when the key is missing.
  std::string get(std::string_view key, std::string_view fallback = "") const;
  // Replaces the value in place, or appends the key.
  void set(std::string key, std::string value);
  bool erase(std::string_view key);
  std::string& operator[](std::string_view key);

  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  bool operator==(const TextMap&) const = default;

  Json to_json() const;
  // Non-text values are taken by their text form; null becomes "".
  static TextMap from_json(const Json& obj);

 private:
  std::vector<Item> items_;
};

}  // namespace executor::brokers
