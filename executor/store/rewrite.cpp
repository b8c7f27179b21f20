// An SQL function of one value that runs a rewrite given by the caller, so
// that one statement rewrites a whole column.
#include <string>

#include "executor/store/raw/raw.h"

namespace executor {

namespace {

// Texts through the rewrite, other values as they are.
void rewrite_value(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
    sqlite3_result_value(ctx, argv[0]);
    return;
  }
  const auto* rw = static_cast<const Sql::TextRewrite*>(sqlite3_user_data(ctx));
  const std::string_view text(reinterpret_cast<const char*>(sqlite3_value_text(argv[0])),
                              static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
  std::string out;
  if ((*rw)(text, out))
    sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  else
    sqlite3_result_value(ctx, argv[0]);
}

// The function is known to the connection only while one rewrite runs,
// since it points at that rewrite.
struct RewriteFn {
  sqlite3* db;
  const char* name;
  RewriteFn(sqlite3* d, const char* n, const Sql::TextRewrite& rw) : db(d), name(n) {
    const int rc =
        sqlite3_create_function_v2(db, name, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, const_cast<Sql::TextRewrite*>(&rw),
                                   rewrite_value, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw DbError(rc, sqlite3_errmsg(db));
  }
  ~RewriteFn() { sqlite3_create_function_v2(db, name, 1, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr, nullptr); }
};

}  // namespace

void with_rewrite(sqlite3* db, const char* name, const Sql::TextRewrite& rewrite, const std::function<void()>& body) {
  RewriteFn fn(db, name, rewrite);
  body();
}

}  // namespace executor
