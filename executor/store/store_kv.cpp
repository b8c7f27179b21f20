// The store's key-value map (table kv): JSON values and their texts by key,
// and the keys that share a prefix, over the store's statement functions.
// What a key or prefix read last is kept while its family's version stands:
// the engine reads the same few keys (settings, users, timings, roles) on
// every alert while it writes keys of other families.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "executor/core/json_reader.h"
#include "executor/store/kv/kv.h"
#include "executor/store/store_parts.h"

namespace executor {

namespace {

// Keys with `prefix` sort from it up to the prefix with its last byte below
// 0xFF raised by one; nothing when every byte is 0xFF (no upper end). A
// range of the key index, unlike LIKE or GLOB, treats no byte as a pattern.
std::optional<std::string> past_prefix(std::string_view prefix) {
  std::string past(prefix);
  while (!past.empty() && static_cast<unsigned char>(past.back()) == 0xFF) past.pop_back();
  if (past.empty()) return std::nullopt;
  past.back() = static_cast<char>(static_cast<unsigned char>(past.back()) + 1);
  return past;
}

std::string_view family(std::string_view key) { return key.substr(0, key.find(':')); }

// Bounds of what is kept: past them the kept reads are dropped together and
// made again as they are asked for.
constexpr std::size_t KEPT_READS = 256;
constexpr std::size_t KEPT_BYTES = std::size_t{1} << 20;
constexpr std::size_t KEPT_TEXT = std::size_t{64} << 10;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class StoreKeyValues final : public KeyValues {
 public:
  StoreKeyValues(RawSql& sql, store_parts::KeyWrites& writes, std::function<std::uint64_t()> moves_all)
      : sql_(sql), writes_(writes), moves_all_(std::move(moves_all)) {}

  Json get(const std::string& k, const Json& fallback) override {
    const Text text = read(k);
    if (!text.stored) return fallback;
    if (!text.text) return loads(sql_.one("SELECT v FROM kv WHERE k=?", {k}).value()["v"].get<std::string>());
    return loads(*text.text);
  }

  std::optional<std::string> get_text(const std::string& k) override { return read(k).text; }

  bool any_key(std::string_view prefix) override {
    std::lock_guard guard(sql_.lock());
    // Only a prefix that holds its family's ':' is watched by that family.
    const bool keepable = prefix.find(':') != std::string_view::npos;
    const std::uint64_t at = keepable ? version(prefix) : 0;
    if (keepable)
      if (const auto it = any_.find(prefix); it != any_.end() && it->second.version == at) return it->second.any;
    const std::optional<std::string> past = past_prefix(prefix);
    const bool any =
        past ? sql_.one("SELECT 1 AS x FROM kv WHERE k>=? AND k<? LIMIT 1", {std::string(prefix), *past}).has_value()
             : sql_.one("SELECT 1 AS x FROM kv WHERE k>=? LIMIT 1", {std::string(prefix)}).has_value();
    if (keepable) {
      if (const auto it = any_.find(prefix); it != any_.end())
        it->second = KeptAny{at, any};
      else if (make_room(prefix.size()))
        any_.emplace(std::string(prefix), KeptAny{at, any});
    }
    return any;
  }

  std::uint64_t version(std::string_view key_or_prefix) override {
    std::lock_guard guard(sql_.lock());
    return writes_.by_family[store_parts::KeyWrites::slot(key_or_prefix)] + writes_.unnamed + moves_all_();
  }

  std::vector<KeyText> with_prefix(std::string_view prefix) override {
    std::vector<KeyText> out;
    const auto keep = [&](const Cells& c) { out.push_back({std::string(c.text(0)), std::string(c.text(1))}); };
    const std::optional<std::string> past = past_prefix(prefix);
    if (!past)
      sql_.each("SELECT k, v FROM kv WHERE k>=? ORDER BY k", {std::string(prefix)}, keep);
    else
      sql_.each("SELECT k, v FROM kv WHERE k>=? AND k<? ORDER BY k", {std::string(prefix), *past}, keep);
    return out;
  }

  bool erase(const std::string& k) override {
    std::lock_guard guard(sql_.lock());
    bool was;
    {
      const Naming naming(writes_, k);
      was = sql_.x("DELETE FROM kv WHERE k=?", {k}) > 0;
    }
    keep(k, version(k), Text{});
    return was;
  }

  void put_text(const std::string& k, std::string text) override {
    // Built in place: a braced list would copy the text once more.
    Args args;
    args.reserve(2);
    args.emplace_back(k);
    // What was written is what a read right after it would find: kept as
    // read at the version the write moved to, when small enough to copy.
    Text written{true, std::nullopt};
    if (k.size() + text.size() <= KEPT_TEXT) written.text = text;
    args.emplace_back(std::move(text));
    std::lock_guard guard(sql_.lock());
    {
      const Naming naming(writes_, k);
      sql_.x("INSERT INTO kv(k,v) VALUES(?,?) ON CONFLICT(k) DO UPDATE SET v=excluded.v", args);
    }
    if (written.text)
      keep(k, version(k), std::move(written));
    else
      forget(k);
  }

 private:
  // A key's stored text as last read: `stored` without `text` for a value
  // that is not a text.
  struct Text {
    bool stored = false;
    std::optional<std::string> text;
  };
  struct KeptText {
    std::uint64_t version;
    Text text;
  };
  struct KeptAny {
    std::uint64_t version;
    bool any;
  };
  // Names the family of the key-value call's own write while its statement runs.
  struct Naming {
    store_parts::KeyWrites& writes;
    Naming(store_parts::KeyWrites& w, std::string_view key) : writes(w) {
      writes.naming = store_parts::KeyWrites::slot(key);
    }
    ~Naming() { writes.naming.reset(); }
    Naming(const Naming&) = delete;
    Naming& operator=(const Naming&) = delete;
  };

  Text read(const std::string& k) {
    std::lock_guard guard(sql_.lock());
    // The version is taken before the row, under the lock: no write of this
    // connection comes between them, and a later one moves it.
    const std::uint64_t at = version(k);
    if (const auto it = texts_.find(k); it != texts_.end() && it->second.version == at) return it->second.text;
    auto row = sql_.one("SELECT v FROM kv WHERE k=?", {k});
    Text text;
    text.stored = row.has_value();
    if (const Json* v = row ? reader::member(*row, "v") : nullptr; v && v->is_string())
      text.text = v->get<std::string>();
    keep(k, at, text);
    return text;
  }

  void forget(const std::string& k) {
    if (const auto it = texts_.find(k); it != texts_.end()) {
      kept_bytes_ -= size_of(it->first, it->second.text);
      texts_.erase(it);
    }
  }

  void keep(const std::string& k, std::uint64_t at, Text text) {
    forget(k);
    if (const std::size_t size = size_of(k, text); make_room(size)) texts_.emplace(k, KeptText{at, std::move(text)});
  }

  static std::size_t size_of(const std::string& k, const Text& text) {
    return k.size() + (text.text ? text.text->size() : 0);
  }

  // Whether a read of `size` bytes may be kept (counted as kept when so),
  // after dropping every kept read if the bounds are met.
  bool make_room(std::size_t size) {
    if (size > KEPT_TEXT) return false;
    if (texts_.size() + any_.size() >= KEPT_READS || kept_bytes_ + size > KEPT_BYTES) {
      texts_.clear();
      any_.clear();
      kept_bytes_ = 0;
    }
    kept_bytes_ += size;
    return true;
  }

  RawSql& sql_;
  store_parts::KeyWrites& writes_;
  std::function<std::uint64_t()> moves_all_;
  std::unordered_map<std::string, KeptText> texts_;
  std::unordered_map<std::string, KeptAny, TextHash, std::equal_to<>> any_;
  std::size_t kept_bytes_ = 0;
};

}  // namespace

namespace store_parts {

std::size_t KeyWrites::slot(std::string_view key_or_prefix) {
  return std::hash<std::string_view>{}(family(key_or_prefix)) % SLOTS;
}

std::unique_ptr<KeyValues> key_values(RawSql& sql, KeyWrites& writes, std::function<std::uint64_t()> moves_all) {
  return std::make_unique<StoreKeyValues>(sql, writes, std::move(moves_all));
}

}  // namespace store_parts

}  // namespace executor
