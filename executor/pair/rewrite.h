// Account references inside stored text: a reference counts only where it
// stands whole, with no letter, digit, "_" or "-" on either side, so that
// renaming "acc_ab12" leaves "acc_ab12cd" alone.
#pragma once
#include <string>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace executor::pair_refs {

constexpr bool ref_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Replaces every whole reference of `map` in a text in one left-to-right
// pass; replaced text is not looked at again, so references swapped between
// the two sides translate correctly.
class Rewrite {
 public:
  Rewrite() = default;
  // The first entry of a reference wins when it appears twice.
  explicit Rewrite(const std::vector<std::pair<std::string, std::string>>& map) {
    for (const auto& [from, to] : map) to_.emplace(from, to);
  }
  bool empty() const { return to_.empty(); }

  // Whether `text` changed; the new text in `out`.
  bool apply(std::string_view text, std::string& out) const {
    if (to_.empty()) return false;
    // A value that is exactly a reference (whatever its characters) is the
    // common case: an account_ref column.
    if (auto it = to_.find(text); it != to_.end()) {
      out = it->second;
      return out != text;
    }
    bool changed = false;
    std::size_t done = 0, i = 0;
    const std::size_t n = text.size();
    while (i < n) {
      if (!ref_char(text[i])) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < n && ref_char(text[j])) ++j;
      if (auto it = to_.find(text.substr(i, j - i)); it != to_.end()) {
        if (!changed) out.clear();
        out.append(text.substr(done, i - done));
        out += it->second;
        done = j;
        changed = true;
      }
      i = j;
    }
    if (changed) out.append(text.substr(done));
    return changed;
  }

 private:
  // Looked up by views of the scanned text, with no copy of each word.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> to_;
};

}  // namespace executor::pair_refs
