// The store's key-value map (table kv): JSON values and their texts by key,
// and the keys that share a prefix, over the store's statement functions.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

class StoreKeyValues final : public KeyValues {
 public:
  explicit StoreKeyValues(Sql& sql) : sql_(sql) {}

  Json get(const std::string& k, const Json& fallback) override {
    auto row = sql_.one("SELECT v FROM kv WHERE k=?", {k});
    if (!row) return fallback;
    return loads((*row)["v"].get<std::string>());
  }

  std::optional<std::string> get_text(const std::string& k) override {
    auto row = sql_.one("SELECT v FROM kv WHERE k=?", {k});
    const Json* v = row ? reader::member(*row, "v") : nullptr;
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  }

  bool any_key(std::string_view prefix) override {
    const std::optional<std::string> past = past_prefix(prefix);
    if (!past) return sql_.one("SELECT 1 AS x FROM kv WHERE k>=? LIMIT 1", {std::string(prefix)}).has_value();
    return sql_.one("SELECT 1 AS x FROM kv WHERE k>=? AND k<? LIMIT 1", {std::string(prefix), *past}).has_value();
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

  bool erase(const std::string& k) override { return sql_.x("DELETE FROM kv WHERE k=?", {k}) > 0; }

  void put_text(const std::string& k, std::string text) override {
    // Built in place: a braced list would copy the text once more.
    Args args;
    args.reserve(2);
    args.emplace_back(k);
    args.emplace_back(std::move(text));
    sql_.x("INSERT INTO kv(k,v) VALUES(?,?) ON CONFLICT(k) DO UPDATE SET v=excluded.v", args);
  }

 private:
  Sql& sql_;
};

}  // namespace

namespace store_parts {

std::unique_ptr<KeyValues> key_values(Sql& sql) { return std::make_unique<StoreKeyValues>(sql); }

}  // namespace store_parts

}  // namespace executor
