// Small readers of reply fields that every adapter repeats: decimals and
// prices read from a member of a reply map, and values worked out once per
// distinct text of a symbol master.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "executor/core/decimal.h"
#include "executor/core/json.h"

namespace executor::brokers::kit {

// The decimal of `obj`'s member `key`; absent when it is missing or no number.
std::optional<Decimal> dec_at(const Json& obj, std::string_view key);
// As `dec_at`, with zero read as absent: a price of 0 means "no price" in
// these fields.
std::optional<Decimal> price_at(const Json& obj, std::string_view key);

// Values read once per distinct text: a master repeats a few thousand
// strike, expiry, lot and tick texts over a hundred thousand rows.
template <typename V>
class Memo {
 public:
  template <typename Read>
  const V& operator()(std::string_view text, Read&& read) {
    auto it = seen_.find(text);
    if (it == seen_.end()) it = seen_.emplace(std::string(text), read(text)).first;
    return it->second;
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, V, Hash, std::equal_to<>> seen_;
};

}  // namespace executor::brokers::kit
