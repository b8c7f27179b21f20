// What the store's own files share behind its connection. Private to the
// store: it includes the raw header, which compiles only inside.
#pragma once
#include <initializer_list>
#include <memory>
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

// The key-value map over the store's statement functions (see store_kv.cpp).
std::unique_ptr<KeyValues> key_values(Sql& sql);

}  // namespace executor::store_parts
