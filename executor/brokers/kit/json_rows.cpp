#include "executor/brokers/kit/json_rows.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <iterator>
#include <stdexcept>

#include "executor/core/json.h"
#include "executor/core/json_sax.h"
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

bool FlatObject::quoted(std::string_view key) const {
  for (std::size_t i = 0; i < used_; ++i)
    if (members_[i].first == key) return quoted_[i] != 0;
  return false;
}

void FlatObject::add(std::string_view key, std::string_view value, bool quoted) {
  if (used_ == members_.size()) {
    members_.emplace_back();
    quoted_.push_back(0);
  }
  quoted_[used_] = quoted ? 1 : 0;
  auto& [k, v] = members_[used_++];
  k.assign(key);
  v.assign(value);
}

namespace {

// The parser's events for a list of flat objects. The rows' list is open at
// depth `list_` (1 for a list at the top level, 2 for one under the
// envelope's key), a row at `list_` + 1; any other map or list is a value
// skipped whole, from depth `skip_` down.
class Rows : public SaxTypes {
 public:
  // `envelope`: null for the strict form (a list of objects and nothing
  // else); else the key of the list inside a top-level map, where items that
  // are no object are passed over and other shapes have no rows.
  Rows(const std::function<void(const FlatObject&)>& row, const std::string_view* envelope)
      : row_(row), envelope_(envelope) {}
  std::string error;

  bool null() { return scalar(std::nullopt); }
  bool boolean(bool v) { return scalar(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) { return scalar(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) { return scalar(std::to_string(v)); }
  bool number_float(number_float_t, const string_t& written) { return scalar(written); }
  bool string(string_t& v) { return scalar(v, true); }
  bool binary(binary_t&) { return fail("the list holds binary data"); }
  bool key(string_t& k) {
    if (skip_ == 0 && list_ != 0 && depth_ == list_ + 1) key_.assign(k);
    if (skip_ == 0 && list_ == 0 && depth_ == 1) key_.assign(k);
    return true;
  }
  bool start_object(std::size_t) {
    if (skip_ == 0 && depth_ == 0) {
      if (!envelope_) return fail("the top level is no list");
      ++depth_;  // the envelope
      return true;
    }
    ++depth_;
    if (skip_ == 0 && list_ != 0 && depth_ == list_ + 1) {
      object_.clear();
    } else if (skip_ == 0) {
      skip_ = depth_;
    }
    return true;
  }
  bool end_object() {
    if (skip_ == 0 && list_ != 0 && depth_ == list_ + 1) row_(object_);
    return close();
  }
  bool start_array(std::size_t) {
    if (skip_ == 0 && depth_ == 0) {
      list_ = 1;
    } else if (skip_ == 0 && depth_ == 1 && list_ == 0 && !done_ && envelope_ && key_ == *envelope_) {
      list_ = 2;
    } else if (skip_ == 0 && list_ != 0 && depth_ == list_ && !envelope_) {
      return fail("an item of the list is no object");
    } else if (skip_ == 0) {
      skip_ = depth_ + 1;
    }
    ++depth_;
    return true;
  }
  bool end_array() {
    if (skip_ == 0 && depth_ == list_) {
      list_ = 0;
      done_ = true;
    }
    return close();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) { return fail(e.what()); }

 private:
  bool fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }
  bool close() {
    if (skip_ == depth_) skip_ = 0;
    --depth_;
    return true;
  }
  // A member's value; absent for null, which reads as a missing member.
  bool scalar(std::optional<std::string_view> v, bool quoted = false) {
    if (skip_ != 0) return true;
    if (!envelope_) {
      if (depth_ == 0) return fail("the top level is no list");
      if (depth_ == 1) return fail("an item of the list is no object");
    }
    if (list_ != 0 && depth_ == list_ + 1 && v) object_.add(key_, *v, quoted);
    return true;
  }

  const std::function<void(const FlatObject&)>& row_;
  const std::string_view* envelope_;
  FlatObject object_;
  std::string key_;
  int depth_ = 0;
  int list_ = 0;
  int skip_ = 0;
  bool done_ = false;  // the envelope's list was read
};

void read_objects(std::string_view text, const std::function<void(const FlatObject&)>& row,
                  const std::string_view* envelope) {
  // Bytes that are not UTF-8 are read as U+FFFD; only then is the text copied.
  std::string mended;
  if (!valid_utf8(text)) {
    mended = text;
    replace_invalid_utf8(mended);
    text = mended;
  }
  Rows rows(row, envelope);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &rows);
  if (!ok) throw std::invalid_argument("not a JSON list of objects: " + (rows.error.empty() ? "unreadable" : rows.error));
}

}  // namespace

void each_object(std::string_view text, const std::function<void(const FlatObject&)>& row) {
  read_objects(text, row, nullptr);
}

void each_object_in(std::string_view text, std::string_view key, const std::function<void(const FlatObject&)>& row) {
  read_objects(text, row, &key);
}

}  // namespace executor::brokers::kit

namespace executor::brokers::kit {

namespace {

// The views of a chunk source with each invalid UTF-8 run as U+FFFD. A
// sequence cut by a chunk's end is held back and read with the next chunk;
// valid chunks are passed on in place, without a copy.
class MendedChunks {
 public:
  explicit MendedChunks(Chunks source) : source_(std::move(source)) {}

  // The next non-empty view; empty at the end. Valid until the next call.
  std::string_view next() {
    while (!done_) {
      std::string_view v = step();
      if (!v.empty()) return v;
    }
    return {};
  }

 private:
  // How many bytes at the end of `s` start a sequence that goes on past it.
  static std::size_t cut_tail(std::string_view s) {
    for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
      const auto c = static_cast<unsigned char>(s[s.size() - back]);
      if (c < 0x80) return 0;
      if (c < 0xC0) continue;
      const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      return need > back ? back : 0;
    }
    return 0;
  }
  std::string_view step() {
    std::string_view chunk = source_();
    if (chunk.empty()) {
      done_ = true;
      held_ = std::move(carry_);
      carry_.clear();
      replace_invalid_utf8(held_);
      return held_;
    }
    std::string_view whole = chunk;
    if (!carry_.empty()) {
      held_ = carry_;
      held_.append(chunk);
      carry_.clear();
      whole = held_;
    }
    const std::size_t tail = cut_tail(whole);
    std::string_view head = whole.substr(0, whole.size() - tail);
    std::string rest(whole.substr(head.size()));
    if (!valid_utf8(head)) {
      std::string mended(head);
      replace_invalid_utf8(mended);
      held_ = std::move(mended);
      head = held_;
    }
    carry_ = std::move(rest);
    return head;
  }

  Chunks source_;
  std::string held_;   // a chunk that had to be joined or mended
  std::string carry_;  // the start of a sequence the last chunk cut
  bool done_ = false;
};

// The mended bytes one at a time, as the parser reads its input: a plain
// pointer within the current view, so that reading costs what reading a
// whole text does. The end is the iterator with no view left.
class ChunkIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  ChunkIterator() = default;
  explicit ChunkIterator(MendedChunks* source) : source_(source) { refill(); }
  const char& operator*() const { return *at_; }
  ChunkIterator& operator++() {
    if (++at_ == end_) refill();
    return *this;
  }
  ChunkIterator operator++(int) {
    ChunkIterator was = *this;
    ++*this;
    return was;
  }
  bool operator==(const ChunkIterator& o) const { return at_ == o.at_; }

 private:
  void refill() {
    const std::string_view v = source_->next();
    at_ = v.empty() ? nullptr : v.data();
    end_ = v.empty() ? nullptr : v.data() + v.size();
  }
  MendedChunks* source_ = nullptr;
  const char* at_ = nullptr;
  const char* end_ = nullptr;
};

}  // namespace

void each_object(Chunks source, const std::function<void(const FlatObject&)>& row) {
  MendedChunks bytes(std::move(source));
  Rows rows(row, nullptr);
  const bool ok = Json::sax_parse(ChunkIterator(&bytes), ChunkIterator(), &rows);
  if (!ok) throw std::invalid_argument("not a JSON list of objects: " + (rows.error.empty() ? "unreadable" : rows.error));
}

}  // namespace executor::brokers::kit
