// Values read once per distinct text. Symbol masters repeat a few thousand
// strike, expiry, lot and tick texts over a hundred thousand rows, and
// reading each (decimals, dates) costs more than looking it up.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace executor::brokers::kit {

template <typename V>
class Memo {
 public:
  // The value of `text`, read with `read(text)` the first time it is seen.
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
