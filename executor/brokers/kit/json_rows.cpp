#include "executor/brokers/kit/json_rows.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "executor/core/json.h"
#include "executor/core/text.h"

namespace executor::brokers::kit {

const std::string* FlatObject::find(std::string_view key) const {
  for (std::size_t i = 0; i < used_; ++i)
    if (members_[i].first == key) return &members_[i].second;
  return nullptr;
}

std::string_view FlatObject::operator[](std::string_view key) const {
  const std::string* v = find(key);
  return v ? std::string_view(*v) : std::string_view();
}

void FlatObject::add(std::string_view key, std::string_view value) {
  if (used_ == members_.size()) members_.emplace_back();
  auto& [k, v] = members_[used_++];
  k.assign(key);
  v.assign(value);
}

namespace {

// The parser's events for a list of flat objects. Depth 1 is inside the
// list, 2 inside one of its objects; anything deeper is a nested value,
// skipped whole.
class Rows {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit Rows(const std::function<void(const FlatObject&)>& row) : row_(row) {}
  std::string error;

  bool null() { return scalar(std::nullopt); }
  bool boolean(bool v) { return scalar(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) { return scalar(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) { return scalar(std::to_string(v)); }
  bool number_float(number_float_t, const string_t& written) { return scalar(written); }
  bool string(string_t& v) { return scalar(v); }
  bool binary(binary_t&) { return fail("the list holds binary data"); }
  bool key(string_t& k) {
    if (depth_ == 2) key_.assign(k);
    return true;
  }
  bool start_object(std::size_t) {
    if (depth_ == 0) return fail("the top level is no list");
    if (depth_ == 1) object_.clear();
    ++depth_;
    return true;
  }
  bool end_object() {
    if (--depth_ == 1) row_(object_);
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 1) return fail("an item of the list is no object");
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) { return fail(e.what()); }

 private:
  bool fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }
  // A member's value; absent for null, which reads as a missing member.
  bool scalar(std::optional<std::string_view> v) {
    if (depth_ == 0) return fail("the top level is no list");
    if (depth_ == 1) return fail("an item of the list is no object");
    if (depth_ == 2 && v) object_.add(key_, *v);
    return true;
  }

  const std::function<void(const FlatObject&)>& row_;
  FlatObject object_;
  std::string key_;
  int depth_ = 0;
};

// Whether `s` is valid UTF-8 throughout; ASCII runs are passed quickly, as
// masters are nearly all ASCII.
bool valid_utf8(std::string_view s) {
  constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
  for (std::size_t i = 0; i < s.size();) {
    if (std::uint64_t word; i + 8 <= s.size() && (std::memcpy(&word, s.data() + i, 8), (word & HIGH_BITS) == 0)) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = decode_utf8(s.substr(i));
    if (step.code_point == REPLACEMENT_CHARACTER && s.substr(i, 3) != "\xEF\xBF\xBD") return false;
    i += step.size;
  }
  return true;
}

}  // namespace

void each_object(std::string_view text, const std::function<void(const FlatObject&)>& row) {
  // Bytes that are not UTF-8 are read as U+FFFD; only then is the text copied.
  std::string mended;
  if (!valid_utf8(text)) {
    mended = text;
    replace_invalid_utf8(mended);
    text = mended;
  }
  Rows rows(row);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &rows);
  if (!ok) throw std::invalid_argument("not a JSON list of objects: " + (rows.error.empty() ? "unreadable" : rows.error));
}

}  // namespace executor::brokers::kit
