// The store's key-value map (table kv): JSON values and their texts by key,
// and the keys that share a prefix.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executor/core/json_reader.h"
#include "executor/store/store.h"

namespace executor {

Json Store::get(const std::string& k, const Json& fallback) {
  auto row = one("SELECT v FROM kv WHERE k=?", {k});
  if (!row) return fallback;
  return loads((*row)["v"].get<std::string>());
}

std::optional<std::string> Store::get_text(const std::string& k) {
  auto row = one("SELECT v FROM kv WHERE k=?", {k});
  const Json* v = row ? reader::member(*row, "v") : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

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

}  // namespace

bool Store::any_key(std::string_view prefix) {
  const std::optional<std::string> past = past_prefix(prefix);
  if (!past) return one("SELECT 1 AS x FROM kv WHERE k>=? LIMIT 1", {std::string(prefix)}).has_value();
  return one("SELECT 1 AS x FROM kv WHERE k>=? AND k<? LIMIT 1", {std::string(prefix), *past}).has_value();
}

std::vector<Store::KeyText> Store::with_prefix(std::string_view prefix) {
  std::vector<KeyText> out;
  const auto keep = [&](const Cells& c) { out.push_back({std::string(c.text(0)), std::string(c.text(1))}); };
  const std::optional<std::string> past = past_prefix(prefix);
  if (!past)
    each("SELECT k, v FROM kv WHERE k>=? ORDER BY k", {std::string(prefix)}, keep);
  else
    each("SELECT k, v FROM kv WHERE k>=? AND k<? ORDER BY k", {std::string(prefix), *past}, keep);
  return out;
}

void Store::put(const std::string& k, const Json& v) { put_text(k, dumps(v)); }

bool Store::erase(const std::string& k) { return x("DELETE FROM kv WHERE k=?", {k}) > 0; }

void Store::put_text(const std::string& k, std::string text) {
  // Built in place: a braced list would copy the text once more.
  Args args;
  args.reserve(2);
  args.emplace_back(k);
  args.emplace_back(std::move(text));
  x("INSERT INTO kv(k,v) VALUES(?,?) ON CONFLICT(k) DO UPDATE SET v=excluded.v", args);
}

}  // namespace executor
