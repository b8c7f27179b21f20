// The key-value map's calls (table kv). Only the homes of its keys link the
// library that holds this header: each home is a named owner in its folder
// (the engine's marks, the pair's kept records, the callback secrets, ...)
// and makes every key of its families, so that a key written anywhere else
// fails to compile and the rest of the program asks a home through its typed
// functions. The homes alone compile with EXECUTOR_KV_HOME, so an include of
// this header in any other file fails, however it spells the path; the build
// refuses a statement that names the table outside the store. The homes are
// listed once, in the build (EXECUTOR_KV_HOMES in CMakeLists.txt).
#pragma once
#ifndef EXECUTOR_KV_HOME
#error "The key-value map is for the homes of its keys: ask the key's home through its typed functions."
#endif
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/store/store.h"

namespace executor {

// A key with its stored text.
struct KeyText {
  std::string key;
  std::string text;
};

// Made by the store alone, over its statement functions: like those, the
// calls behind it are the store's, reached through no friendship a class of
// the same name could claim. Each call runs its statement under the store's
// lock, on disk when it returns (or when the transaction around it commits).
class KeyValues {
 public:
  KeyValues(const KeyValues&) = delete;
  KeyValues& operator=(const KeyValues&) = delete;
  virtual ~KeyValues() = default;

  // The JSON value under `k`, or `fallback` when the key was never stored.
  virtual Json get(const std::string& k, const Json& fallback = nullptr) = 0;
  // Whether any key starts with `prefix`, read from the key index alone.
  virtual bool any_key(std::string_view prefix) = 0;
  // The text stored under `k` as written, for callers that compare it with
  // a copy or parse it themselves; nothing when the key was never stored.
  virtual std::optional<std::string> get_text(const std::string& k) = 0;
  // Every key that starts with `prefix`, in key order, with its text. The
  // prefix is matched byte for byte: no character in it is a wildcard.
  virtual std::vector<KeyText> with_prefix(std::string_view prefix) = 0;
  void put(const std::string& k, const Json& v) { put_text(k, dumps(v)); }
  // Like the store's version of the table, for one family of keys alone:
  // the text before a key's first ':', or the whole key without one. It
  // moves with a write to a key of that family, a write to the table the
  // calls here did not make, a rollback or another connection's commit, so
  // that a cache of one key is not read again for writes to the others. A
  // prefix names its family only when it holds the family's ':'.
  virtual std::uint64_t version(std::string_view key_or_prefix) = 0;
  // Removes the key; whether it was stored.
  virtual bool erase(const std::string& k) = 0;
  // Stores text already written by `dumps` (callers that cache parts of it);
  // a large text is best handed over, not copied.
  virtual void put_text(const std::string& k, std::string text) = 0;

 protected:
  KeyValues() = default;
};

}  // namespace executor
