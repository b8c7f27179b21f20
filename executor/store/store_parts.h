// What the store's own files share behind its connection. Private to the
// store: it includes the raw header, which compiles only inside.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "executor/store/kv/kv.h"
#include "executor/store/raw/raw.h"

namespace executor::store_parts {

// Whether the statement, past blanks and comments, starts with one of
// `words` (in any letter case).
bool starts_with_word(std::string_view sql, std::initializer_list<std::string_view> words);

// Creates a missing file readable by this user alone (see store.cpp).
void create_owner_only(const std::string& path);

// The checks of the file itself (see file_checks.cpp): before the first
// write of an open, and when a damaged page may be the disk's doing.
void check_openable(sqlite3* db, const std::string& path);
bool checks_damaged(const std::string& path);

// Rows of the key-value map changed through this connection, counted by the
// family of their key: the text before the key's first ':', or the whole key
// without one. Families share a slot when their names hash alike, which
// only makes a cache read again. A change made while no family is named (a
// statement of a home's own, a format step) is counted for every family.
struct KeyWrites {
  static constexpr std::size_t SLOTS = 1024;
  std::array<std::uint64_t, SLOTS> by_family{};
  std::uint64_t unnamed = 0;
  // The slot of the key-value call's own statement under way, if any; set
  // and cleared under the store's lock, so no other statement runs between.
  std::optional<std::size_t> naming;
  static std::size_t slot(std::string_view key_or_prefix);
  void count() { naming ? ++by_family[*naming] : ++unnamed; }
};

// The key-value map over the store's statement functions (see store_kv.cpp):
// it names the family of each of its writes in `writes`, and `moves_all`
// gives what moves every table's version at once.
std::unique_ptr<KeyValues> key_values(RawSql& sql, KeyWrites& writes, std::function<std::uint64_t()> moves_all);

}  // namespace executor::store_parts
