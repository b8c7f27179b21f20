#include "executor/store/store.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/core/platform.h"
#include "executor/core/text.h"
#include "executor/core/util.h"
#include "executor/store/raw/raw.h"

namespace executor {

namespace fs = std::filesystem;

// ---- statements on a bare connection ----

namespace {

using StmtPtr = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

[[noreturn]] void fail(sqlite3* db) { throw DbError(sqlite3_extended_errcode(db), sqlite3_errmsg(db)); }

// Skips blanks and comments, which may follow the one statement of a call.
std::string_view skip_blank(std::string_view s) {
  for (;;) {
    s = trim_start_view(s);
    if (s.starts_with("--")) {
      auto nl = s.find('\n');
      s = nl == std::string_view::npos ? std::string_view{} : s.substr(nl + 1);
    } else if (s.starts_with("/*")) {
      auto end = s.find("*/", 2);
      s = end == std::string_view::npos ? std::string_view{} : s.substr(end + 2);
    } else {
      return s;
    }
  }
}

bool starts_with_word(std::string_view sql, std::initializer_list<std::string_view> words) {
  sql = skip_blank(sql);
  for (std::string_view word : words)
    if (iequals(sql.substr(0, word.size()), word)) return true;
  return false;
}

// Only these statements report a row count; everything else gives -1.
bool changes_rows(std::string_view sql) { return starts_with_word(sql, {"insert", "update", "delete", "replace"}); }

// "INSERT OR REPLACE" and "REPLACE": the rows they remove go unreported.
// Asked only of statements that wrote, so a stray match costs a reader's
// recount, never a missed change.
bool replaces_rows(std::string_view sql) {
  static constexpr std::string_view WORD = "replace";
  const std::string_view head = skip_blank(sql).substr(0, 32);
  for (std::size_t i = 0; i + WORD.size() <= head.size(); ++i)
    if (iequals(head.substr(i, WORD.size()), WORD)) return true;
  return false;
}

// A kept "SELECT *" does not see a column this connection added: after a
// change of the layout every kept statement is compiled again.
bool changes_layout(std::string_view sql) { return starts_with_word(sql, {"create", "alter", "drop"}); }

void bind(sqlite3* db, sqlite3_stmt* stmt, int i, const Json& v) {
  int rc = SQLITE_OK;
  switch (v.type()) {
    case Json::value_t::null: rc = sqlite3_bind_null(stmt, i); break;
    case Json::value_t::boolean: rc = sqlite3_bind_int(stmt, i, v.get<bool>() ? 1 : 0); break;
    case Json::value_t::number_integer: rc = sqlite3_bind_int64(stmt, i, v.get<int64_t>()); break;
    case Json::value_t::number_unsigned: {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        throw DbError(SQLITE_RANGE, "Value " + std::to_string(u) + " is too large for an SQLite integer.");
      rc = sqlite3_bind_int64(stmt, i, static_cast<int64_t>(u));
      break;
    }
    case Json::value_t::number_float: rc = sqlite3_bind_double(stmt, i, v.get<double>()); break;
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      rc = sqlite3_bind_text64(stmt, i, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
      break;
    }
    case Json::value_t::binary: {
      const auto& b = v.get_binary();
      rc = sqlite3_bind_blob64(stmt, i, b.data(), b.size(), SQLITE_STATIC);
      break;
    }
    default:
      throw DbError(SQLITE_MISMATCH, "Parameter " + std::to_string(i) +
                                         " is a map or list; store it as JSON text instead.");
  }
  if (rc != SQLITE_OK) fail(db);
}

Json column(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(stmt, i);
    case SQLITE_FLOAT: return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT: {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return std::string(p, sqlite3_column_bytes(stmt, i));
    }
    case SQLITE_BLOB: {
      auto p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, i));
      return Json::binary(std::vector<uint8_t>(p, p + sqlite3_column_bytes(stmt, i)));
    }
    default: return nullptr;
  }
}

// Compiles exactly one statement; null for text that holds nothing but
// blanks and comments.
sqlite3_stmt* compile(sqlite3* db, std::string_view text, unsigned flags) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v3(db, text.data(), static_cast<int>(text.size()), flags, &raw, &tail) != SQLITE_OK) fail(db);
  if (!skip_blank(std::string_view(tail, text.data() + text.size() - tail)).empty()) {
    sqlite3_finalize(raw);
    throw DbError(SQLITE_MISUSE, "Only one statement can be run at a time.");
  }
  return raw;
}

// A statement's result column names, kept with it. SQLite compiles a kept
// statement afresh after a change of layout, so they are checked before use.
// SQLite gives no name (NULL) when it runs out of memory.
std::string_view column_name(sqlite3_stmt* stmt, int i) {
  const char* name = sqlite3_column_name(stmt, i);
  return name ? name : "";
}

struct ColumnNames {
  std::vector<std::string> names;
  bool unique = true;

  void take(sqlite3_stmt* stmt) {
    const int n = sqlite3_column_count(stmt);
    if (static_cast<int>(names.size()) == n) {
      int i = 0;
      while (i < n && names[static_cast<std::size_t>(i)] == column_name(stmt, i)) ++i;
      if (i == n) return;
    }
    names.clear();
    unique = true;
    for (int i = 0; i < n; ++i) {
      std::string name(column_name(stmt, i));
      unique = unique && std::find(names.begin(), names.end(), name) == names.end();
      names.push_back(std::move(name));
    }
  }
  // Distinct names go straight in; a repeated one keeps its last value.
  Row row(sqlite3_stmt* stmt) const {
    Row row = Json::object();
    auto& members = row.get_ref<Json::object_t&>();
    members.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (unique)
        members.Container::emplace_back(names[i], column(stmt, static_cast<int>(i)));
      else
        row[names[i]] = column(stmt, static_cast<int>(i));
    }
    return row;
  }
};

// Where a statement's result rows go: built as maps, read in place, or
// nowhere.
struct Sink {
  std::vector<Row>* rows = nullptr;
  const Store::Each* each = nullptr;
};

// Binds `args`, steps to the end and hands each row to `sink`. The caller
// resets or finalizes the statement; the values are bound without a copy, so
// they must outlive that.
int64_t execute(sqlite3* db, sqlite3_stmt* stmt, std::string_view text, const Args& args, Sink sink,
                ColumnNames& columns) {
  int wanted = sqlite3_bind_parameter_count(stmt);
  if (wanted != static_cast<int>(args.size()))
    throw DbError(SQLITE_RANGE, "The statement uses " + std::to_string(wanted) + " values, and " +
                                    std::to_string(args.size()) + " were given.");
  for (size_t i = 0; i < args.size(); ++i) bind(db, stmt, static_cast<int>(i) + 1, args[i]);
  int rc;
  bool named = false;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (sink.each) (*sink.each)(Cells(stmt));
    if (!sink.rows) continue;
    if (!named) columns.take(stmt), named = true;
    sink.rows->push_back(columns.row(stmt));
  }
  if (rc != SQLITE_DONE) fail(db);
  return changes_rows(text) ? sqlite3_changes64(db) : -1;
}

// Runs exactly one statement once, compiled for this call only.
int64_t run(sqlite3* db, std::string_view text, const Args& args, std::vector<Row>* rows) {
  StmtPtr stmt(compile(db, text, 0), &sqlite3_finalize);
  if (!stmt) return -1;
  ColumnNames columns;
  return execute(db, stmt.get(), text, args, Sink{rows}, columns);
}

bool is_identifier(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

void check_identifier(std::string_view s) {
  if (!is_identifier(s)) throw std::invalid_argument("\"" + std::string(s) + "\" is not a valid table or column name.");
}

std::string local_stamp() {
  std::tm tm = platform::local_tm(std::time(nullptr));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

thread_local std::string current_user;

}  // namespace

namespace sql {

std::vector<Row> query(sqlite3* db, std::string_view text, const Args& args) {
  std::vector<Row> rows;
  run(db, text, args, &rows);
  return rows;
}

int64_t exec(sqlite3* db, std::string_view text, const Args& args) { return run(db, text, args, nullptr); }

}  // namespace sql

// ---- the user behind the current request ----

UserContext CURRENT_USER;

const std::string& UserContext::get() const { return current_user; }

UserContext::Scope UserContext::set(std::string user) {
  std::string previous = std::exchange(current_user, std::move(user));
  return Scope(std::move(previous));
}

UserContext::Scope::~Scope() { current_user = std::move(previous_); }

// ---- checkpoints ----

// Copies the write-ahead log into the database file on a thread and a
// connection of its own, once the log passes WAL_PAGES. Left to SQLite, the
// copy (and under synchronous FULL, the file's sync) would fall on whichever
// commit crossed the mark: a decision's, with its orders waiting on it.
//
// The log starts afresh only when a write begins with all of it copied. Under
// writes that never pause, each copy is still running when the next write
// begins, and the log would grow without end; past LOG_BOUND the store waits
// between transactions (settle) for the copy under way and any one due, after
// which the next write restarts the log.
class store_parts::Checkpointer {
 public:
  static constexpr int WAL_PAGES = 1000;
  static constexpr int LOG_BOUND = 4 * WAL_PAGES;

  // None when the second connection cannot be opened: SQLite then
  // checkpoints in the committing call, as it does by default.
  static std::unique_ptr<Checkpointer> start(sqlite3* main, const std::string& path) {
    sqlite3* own = nullptr;
    if (sqlite3_open_v2(path.c_str(), &own, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(own);
      return nullptr;
    }
    sqlite3_busy_timeout(own, 5000);
    // A connection finds the log only once it has read the file.
    if (sqlite3_exec(own, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(own);
      return nullptr;
    }
    std::unique_ptr<Checkpointer> c;
    try {
      c.reset(new Checkpointer(main, own));
    } catch (const std::system_error&) {  // no thread to be had
      sqlite3_close_v2(own);
      return nullptr;
    }
    sqlite3_wal_hook(main, &Checkpointer::on_commit, c.get());
    return c;
  }

  ~Checkpointer() {
    sqlite3_wal_hook(main_, nullptr, nullptr);
    {
      std::lock_guard guard(lock_);
      stop_ = true;
    }
    wake_.notify_one();
    idle_.notify_all();
    thread_.join();
    sqlite3_close_v2(own_);
  }

  // Between transactions: past LOG_BOUND, waits until no copy is running or
  // due, so that the next write finds the log wholly copied and restarts it.
  void settle() {
    if (log_pages_ < LOG_BOUND) return;
    std::unique_lock guard(lock_);
    idle_.wait(guard, [this] { return (!due_ && !copying_) || stop_; });
  }

 private:
  Checkpointer(sqlite3* main, sqlite3* own) : main_(main), own_(own), thread_([this] { run(); }) {}

  static int on_commit(void* self, sqlite3*, const char*, int pages) {
    auto* c = static_cast<Checkpointer*>(self);
    c->log_pages_ = pages;
    if (pages >= WAL_PAGES) c->nudge();
    return SQLITE_OK;
  }

  void nudge() {
    {
      std::lock_guard guard(lock_);
      due_ = true;
    }
    wake_.notify_one();
  }

  void run() {
    std::unique_lock guard(lock_);
    for (;;) {
      wake_.wait(guard, [this] { return due_ || stop_; });
      if (stop_) return;
      due_ = false;
      copying_ = true;
      guard.unlock();
      // Passive: it never waits for the writer, which restarts the log once
      // everything in it has been copied. What is left waits for the next nudge.
      sqlite3_wal_checkpoint_v2(own_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      guard.lock();
      copying_ = false;
      if (!due_) idle_.notify_all();
    }
  }

  sqlite3* main_;
  sqlite3* own_;
  std::mutex lock_;
  std::condition_variable wake_, idle_;
  bool due_ = false, stop_ = false, copying_ = false;
  // The log's length at the last commit, in pages.
  std::atomic<int> log_pages_{0};
  std::thread thread_;
};

// ---- opening ----

namespace {

// Up to this size the whole file is checked page by page at every open
// (about 50 ms here); a larger file gets the bounded check below.
constexpr std::int64_t WHOLE_CHECK_MAX_BYTES = 32LL << 20;

// The tables that grow with the history: on a large file only their ends
// are read at the open, where the last session wrote. A damaged page in the
// middle of them is reported by SQLite when a read reaches it.
constexpr std::array<std::string_view, 6> HISTORY_TABLES = {"alerts", "orders", "fills",
                                                            "audit",  "traffic", "opened_trades"};

// What a file looked like when this process last checked it: a second open
// of the same unchanged file (the settings read before the instance guard,
// then the server's own) checks it once.
struct FileLook {
  std::int64_t size = -1, log_size = 0;
  fs::file_time_type written{};
  bool operator==(const FileLook&) const = default;
};

FileLook look_of(const std::string& path) {
  FileLook look;
  std::error_code ec;
  const fs::path file = platform::utf8_path(path);
  const auto size = fs::file_size(file, ec);
  if (ec) return look;
  look.written = fs::last_write_time(file, ec);
  if (ec) return FileLook{};
  look.size = static_cast<std::int64_t>(size);
  const auto log = fs::file_size(platform::utf8_path(path + "-wal"), ec);
  look.log_size = ec ? 0 : static_cast<std::int64_t>(log);
  return look;
}

std::mutex checked_lock;
std::unordered_map<std::string, FileLook>& checked_files() {
  static std::unordered_map<std::string, FileLook> files;
  return files;
}

bool all_ok(sqlite3* db, const std::string& pragma) {
  auto check = sql::query(db, pragma);
  return check.empty() || check[0].begin()->get<std::string>() == "ok";
}

// The bounded check of a large file: every table but the history ones
// page by page with its indexes, and the first and last rows of each
// history table, which walk its tree from the root to both edges.
bool bounded_check_ok(sqlite3* db) {
  for (const Row& t : sql::query(db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'")) {
    const std::string name = t.begin()->get<std::string>();
    const bool history = std::find(HISTORY_TABLES.begin(), HISTORY_TABLES.end(), name) != HISTORY_TABLES.end();
    if (!history) {
      if (!all_ok(db, "PRAGMA quick_check(\"" + name + "\")")) return false;
      continue;
    }
    // Names from the file's own catalogue, matched against the fixed list above.
    for (const char* order : {"ASC", "DESC"})
      sql::query(db, "SELECT * FROM \"" + name + "\" ORDER BY rowid " + order + " LIMIT 1");
  }
  return true;
}

// Reads the file before anything writes to it, so that a file this build
// must not touch (newer format, damaged, not a database, read-only) is left
// exactly as it was, without journal files or a backup.
void check_openable(sqlite3* db, const std::string& path) {
  if (sqlite3_db_readonly(db, "main") == 1)
    throw DbError(SQLITE_READONLY, "attempt to write a readonly database");
  bool has_kv = !sql::query(db, "SELECT name FROM sqlite_master WHERE type='table' AND name='kv'").empty();
  if (has_kv) stored_format(db, false);  // refuses a newer format
  const FileLook look = look_of(path);
  {
    std::lock_guard guard(checked_lock);
    auto it = checked_files().find(path);
    if (look.size >= 0 && it != checked_files().end() && it->second == look) return;
  }
  const bool ok = look.size >= 0 && look.size > WHOLE_CHECK_MAX_BYTES ? bounded_check_ok(db)
                                                                      : all_ok(db, "PRAGMA quick_check");
  if (!ok) throw DbError(SQLITE_CORRUPT, "database disk image is malformed");
  std::lock_guard guard(checked_lock);
  checked_files()[path] = look;
}

void prepare(sqlite3* db, const std::string& path) {
  check_openable(db, path);
  sql::exec(db, "PRAGMA journal_mode=WAL");
  sql::exec(db, "PRAGMA synchronous=FULL");
  // Savepoints keep the pages they change in a journal of their own, which is
  // only ever read to roll one back: in memory it costs no file writes per
  // account plan. Durability rests on the write-ahead log alone.
  sql::exec(db, "PRAGMA temp_store=MEMORY");
  // 16 MiB of pages rather than SQLite's 2: the paper exchange rewrites its
  // whole state on every order change, and with the small cache those pages
  // pushed the journal's index pages out between two decisions, so that each
  // decision read them back from the file.
  sql::exec(db, "PRAGMA cache_size=-16384");
  // The rows a replacing insert removes fire their delete triggers too, so
  // the kept tallies stay exact.
  sql::exec(db, "PRAGMA recursive_triggers=ON");
}

// The database holds secrets (the inbound addresses' secret parts, among
// others): its files are for this user alone. SQLite gives the log and the
// shared-memory file the mode of the database file when it creates them, so
// a missing file is made owner-only before SQLite opens it.
void create_owner_only(const std::string& path) {
  const int fd = platform::create_exclusive(platform::utf8_path(path), 0600);
  if (fd >= 0) platform::close_file(fd);  // any failure is SQLite's to report, or the file is there
}

// Files an earlier build made readable by others are narrowed once opened.
void narrow_to_owner(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) platform::owner_only(platform::utf8_path(path + suffix));
}

// Unless told otherwise before its first use, SQLite keeps statistics of its
// memory behind a process-wide mutex, taken on every allocation; nothing here
// reads them. Told too late (SQLite already in use), it keeps them.
void configure_sqlite() {
  static const int once = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)once;
}

}  // namespace

Store::Store(std::string p) : path(std::move(p)) {
  // Defined here, the statement functions reach the store's private ones
  // with this constructor's access, and no class outside can claim it.
  class Functions final : public RawSql {
   public:
    explicit Functions(Store& s) : s_(s) {}
    std::vector<Row> q(std::string_view sql, const Args& args) override { return s_.q(sql, args); }
    int64_t x(std::string_view sql, const Args& args) override { return s_.x(sql, args); }
    int64_t insert(std::string_view sql, const Args& args) override {
      std::lock_guard guard(s_.lock);
      s_.x(sql, args);
      return sqlite3_last_insert_rowid(s_.db);
    }
    void each(std::string_view sql, const Args& args, const Each& row) override { s_.each(sql, args, row); }
    void upsert(std::string_view table, const Json& row, std::string_view key) override { s_.upsert(table, row, key); }
    void with_rewrite(const char* name, const TextRewrite& rewrite, const std::function<void()>& body) override {
      std::lock_guard guard(s_.lock);
      executor::with_rewrite(s_.db, name, rewrite, body);
    }
    sqlite3* connection() override { return s_.db; }
    std::recursive_mutex& lock() override { return s_.lock; }

   private:
    Store& s_;
  };
  sql_ = std::make_unique<Functions>(*this);
  configure_sqlite();
  create_owner_only(path);
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  try {
    if (rc != SQLITE_OK) {
      std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      throw DbError(rc, "The database " + path + " cannot be opened: " + msg + ".");
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    try {
      prepare(db, path);
    } catch (const DbError& e) {
      throw DbError(e.code(), "The database " + path + " cannot be opened: " + e.what() + ".");
    }
    bool fresh = sql::query(db, "SELECT name FROM sqlite_master WHERE name='accounts'").empty();
    // A new file is set up as one transaction, one sync for its tables,
    // indexes and format number rather than one for each; if the set-up
    // fails, closing the connection rolls it back and the next start begins
    // again on an empty file.
    if (fresh) sql::exec(db, "BEGIN IMMEDIATE");
    if (sqlite3_exec(db, SCHEMA, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db);
    migrate(fresh);
    // Resume points and the link status read the highest decided sequence
    // number per user; the client column exists only once the format steps ran.
    sql::exec(db,
              "CREATE INDEX IF NOT EXISTS alerts_decided_seq ON alerts(source, client, seq) "
              "WHERE result IS NOT NULL");
    // Account plans and the order journal read orders per strategy, account
    // and instrument; made after the format steps, so an old file's upgrade
    // is the first thing that writes to it.
    sql::exec(db, "CREATE INDEX IF NOT EXISTS orders_strategy ON orders(strategy, account_ref, inst_key)");
    // Plans, exits and removal rules read a strategy's working orders on an
    // account; only these few rows are indexed, however long the history.
    // The statuses are the engine's working ones, in the very text it queries,
    // as comparisons: SQLite tests a list of more than two values through a
    // temporary table it builds for every row written. A file indexed with
    // the list is indexed afresh.
    static constexpr std::string_view WORKING_ORDERS =
        "(status='new' OR status='sent' OR status='open' OR status='pending' OR status='unknown')";
    auto made = sql::query(db, "SELECT sql FROM sqlite_master WHERE type='index' AND name='orders_working'");
    if (!made.empty() && made.front().value("sql", "").find(WORKING_ORDERS) == std::string::npos)
      sql::exec(db, "DROP INDEX orders_working");
    sql::exec(db, "CREATE INDEX IF NOT EXISTS orders_working ON orders(strategy, account_ref, inst_key) WHERE " +
                      std::string(WORKING_ORDERS));
    // Every account plan reads the strategy's holdings on the account; the
    // index holds all the plan reads, so no row is looked up a second time.
    sql::exec(db, "CREATE INDEX IF NOT EXISTS book_holdings ON book(strategy, account_ref, inst_key, qty, inst)");
    // Group completion reads a group's rows after every outcome.
    sql::exec(db, "CREATE INDEX IF NOT EXISTS orders_group ON orders(group_id)");
    // The state reports and the executor pair's state read the day's orders
    // by their creation time.
    sql::exec(db, "CREATE INDEX IF NOT EXISTS orders_created ON orders(created_at)");
    // The dashboard counts each strategy's alerts of the day; the traffic
    // journal is filtered by any of its facets.
    sql::exec(db, "CREATE INDEX IF NOT EXISTS alerts_strategy ON alerts(strategy, received_at)");
    // The day's alert tally by result is read from the index alone.
    sql::exec(db, "CREATE INDEX IF NOT EXISTS alerts_recv_result ON alerts(received_at, result)");
    // The dashboard's tally of the day's alerts by result seeks each result
    // and counts its rows of the day in this index, without a sort.
    sql::exec(db, "CREATE INDEX IF NOT EXISTS alerts_result_recv ON alerts(result, received_at)");
    for (const char* facet : {"channel", "platform", "strategy", "status"})
      sql::exec(db, std::string("CREATE INDEX IF NOT EXISTS traffic_") + facet + " ON traffic(" + facet + ")");
    if (fresh) sql::exec(db, "COMMIT");
    narrow_to_owner(path);
    statements_ = std::make_unique<Statements>(db);
    sqlite3_update_hook(db, &Store::on_update, this);
    checkpointer_ = Checkpointer::start(db, path);
  } catch (...) {
    sqlite3_close_v2(db);
    db = nullptr;
    throw;
  }
}

Store::~Store() {
  // The last connection to close checkpoints the log into the file.
  checkpointer_.reset();
  statements_.reset();
  if (db) sqlite3_close_v2(db);
}

// ---- compiled statements ----

// The engine runs the same few dozen texts on every decision; compiling one
// costs more than running it. Statements are kept by their text and reset
// after each use, so none holds a read transaction between calls.
class store_parts::Statements {
 public:
  // Installed once: setting an authorizer makes every kept statement
  // compile again at its next use.
  explicit Statements(sqlite3* db) : db_(db) { sqlite3_set_authorizer(db_, &Statements::note_write, this); }
  Statements(const Statements&) = delete;
  Statements& operator=(const Statements&) = delete;
  ~Statements() {
    clear();
    sqlite3_set_authorizer(db_, nullptr, nullptr);
  }

  // Runs one statement through its kept compilation; `writes` is set to the
  // tables it may write, as found when it was compiled.
  int64_t run(std::string_view text, const Args& args, Sink sink, const std::vector<std::string>** writes = nullptr) {
    Kept* kept = find(text);
    if (!kept) return -1;
    if (writes) *writes = &kept->writes;
    sqlite3_stmt* stmt = kept->stmt;
    struct Reset {
      sqlite3_stmt* s;
      ~Reset() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
      }
    };
    int64_t n;
    {
      Reset reset{stmt};
      n = execute(db_, stmt, text, args, sink, kept->columns);
    }
    if (changes_layout(text)) {
      if (writes) *writes = nullptr;
      clear();
    }
    return n;
  }

 private:
  // Texts built with changing content would otherwise pile up.
  static constexpr std::size_t LIMIT = 512;

  struct Kept {
    sqlite3_stmt* stmt;
    ColumnNames columns;
    // The tables the statement inserts into, updates or deletes from,
    // triggers included.
    std::vector<std::string> writes;
  };

  // SQLite asks about every table a statement writes while compiling it;
  // only the compilations of find() are noted.
  static int note_write(void* self, int action, const char* table, const char*, const char*, const char*) {
    std::vector<std::string>* writes = static_cast<Statements*>(self)->noting_;
    if (writes && (action == SQLITE_INSERT || action == SQLITE_UPDATE || action == SQLITE_DELETE) && table &&
        std::find(writes->begin(), writes->end(), table) == writes->end())
      writes->emplace_back(table);
    return SQLITE_OK;
  }

  Kept* find(std::string_view text) {
    key_.assign(text);
    if (auto it = kept_.find(key_); it != kept_.end()) return &it->second;
    std::vector<std::string> writes;
    noting_ = &writes;
    struct Noted {
      std::vector<std::string>*& noting;
      ~Noted() { noting = nullptr; }
    } noted{noting_};
    sqlite3_stmt* stmt = compile(db_, text, SQLITE_PREPARE_PERSISTENT);
    if (!stmt) return nullptr;
    if (kept_.size() >= LIMIT) clear();
    return &kept_.emplace(key_, Kept{stmt, {}, std::move(writes)}).first->second;
  }
  void clear() {
    for (auto& [text, kept] : kept_) sqlite3_finalize(kept.stmt);
    kept_.clear();
  }

  sqlite3* db_;
  // Where note_write puts the tables of the statement being compiled.
  std::vector<std::string>* noting_ = nullptr;
  std::unordered_map<std::string, Kept> kept_;
  std::string key_;
};

// ---- a disk that refuses writes ----

std::optional<DiskFault> disk_fault(int code) {
  switch (code & 0xff) {
    case SQLITE_FULL: return DiskFault::Full;
    case SQLITE_READONLY: return DiskFault::ReadOnly;
    // Every failed read, write, sync, lock or map of the files; running out
    // of memory inside the file layer is no disk's fault.
    case SQLITE_IOERR: return code == SQLITE_IOERR_NOMEM ? std::nullopt : std::optional(DiskFault::Failing);
    default: return std::nullopt;
  }
}

namespace {

// Whether a connection of its own finds the file damaged: SQLite says
// "malformed" of any page it cannot make sense of, and a disk that answers
// reads with nothing or zeros gives such pages though the file is sound.
// A check that cannot read the file at all shows the disk, not the file.
bool checks_damaged(const std::string& path) {
  sqlite3* fresh = nullptr;
  bool damaged = false;
  if (sqlite3_open_v2(path.c_str(), &fresh, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_extended_result_codes(fresh, 1);
    try {
      const bool large = look_of(path).size > WHOLE_CHECK_MAX_BYTES;
      damaged = large ? !bounded_check_ok(fresh) : !all_ok(fresh, "PRAGMA quick_check");
    } catch (const DbError&) {
      damaged = false;
    }
  }
  sqlite3_close(fresh);
  return damaged;
}

}  // namespace

// A damaged page met while the disk fails, or one a fresh check does not
// find, is the disk's fault: the error says so in a code `disk_fault` sorts.
// Once the file checks damaged it stays so, and no check runs again.
std::optional<DbError> Store::read_fault(const DbError& e) {
  const int kind = e.code() & 0xff;
  if ((kind != SQLITE_CORRUPT && kind != SQLITE_NOTADB) || checked_damaged_) return std::nullopt;
  if (!troubled_.load() && checks_damaged(path)) {
    checked_damaged_ = true;
    return std::nullopt;
  }
  // The pages read back are kept by the connection: dropped, so that reads
  // go to the disk again once it works.
  sqlite3_db_release_memory(db);
  return DbError(SQLITE_IOERR_CORRUPTFS, std::string("disk I/O error (pages read back damaged: ") + e.what() + ")");
}

std::optional<DiskTrouble> Store::disk_trouble() {
  if (!troubled_.load()) return std::nullopt;
  std::lock_guard guard(lock);
  return trouble_;
}

std::string Store::folder() const {
  return platform::path_utf8(fs::absolute(platform::utf8_path(path)).parent_path());
}

void Store::note_failure(const DbError& e) {
  const std::optional<DiskFault> fault = disk_fault(e.code());
  if (!fault) return;
  if (!trouble_ || trouble_->fault != *fault) {
    // Once per change of state: every refused request would repeat it.
    LOG_WARN(log::get("executor.store"), "the disk fails {}: {}", path, e.what());
    trouble_ = DiskTrouble{*fault, iso(), e.what()};
  }
  troubled_ = true;
}

// Clears the trouble once a write is on disk: a statement that changed rows
// outside a transaction, or the commit of a transaction that did.
// Also keeps count of what the log holds unsynced: a synced commit makes
// every frame before it durable too.
void Store::note_success(std::string_view text, bool was_autocommit, std::int64_t changes_before) {
  const bool autocommit = sqlite3_get_autocommit(db) != 0;
  if (was_autocommit && !autocommit) {
    changes_at_begin_ = changes_before;
    return;
  }
  if (!autocommit) return;
  const std::int64_t changes = sqlite3_total_changes64(db);
  const bool committed = was_autocommit ? changes != changes_before
                                        : starts_with_word(text, {"commit", "end", "release"}) &&
                                              changes != changes_at_begin_;
  if (!committed) return;
  log_unsynced_ = unsynced_now_;
  if (!troubled_.load()) return;
  log::get("executor.store")->info("writes to {} succeed again", path);
  trouble_.reset();
  troubled_ = false;
}

// ---- operations ----

int64_t Store::run(std::string_view text, const Args& args, std::vector<Row>* rows, const Each* each) {
  std::lock_guard guard(lock);
  if (checkpointer_ && sqlite3_get_autocommit(db)) checkpointer_->settle();
  const std::uint64_t reported = reported_;
  const int64_t changes = sqlite3_total_changes64(db);
  const bool was_autocommit = sqlite3_get_autocommit(db) != 0;
  const std::vector<std::string>* writes = nullptr;
  int64_t n;
  try {
    n = statements_->run(text, args, Sink{rows, each}, &writes);
  } catch (const DbError& e) {
    if (std::optional<DbError> fault = read_fault(e)) {
      note_failure(*fault);
      throw *fault;
    }
    note_failure(e);
    throw;
  }
  note_success(text, was_autocommit, changes);
  // SQLite reports no row of a table without rowids, nor of a table emptied
  // at once, nor the rows a replacing insert removes: the tables the
  // statement writes move (and no rows of theirs are held intact), or, when
  // it names none and nothing was reported, every table.
  const bool changed = sqlite3_total_changes64(db) != changes;
  const bool unseen = changed && reported_ == reported;
  const bool replaced = reported_ != reported && replaces_rows(text);
  if (changed || replaced) {
    if (writes && !writes->empty()) {
      for (const std::string& table : *writes) {
        ++table_writes_[table];
        if (!unseen && !replaced) continue;
        for (const auto& weak : held_)
          if (const auto held = weak.lock(); held && held->table == table) held->touched = true;
      }
    } else if (unseen || replaced) {
      ++unreported_;
    }
  }
  return n;
}

void Store::on_update(void* self, int, const char*, const char* table, long long rowid) {
  auto& store = *static_cast<Store*>(self);
  ++store.reported_;
  auto it = store.table_writes_.find(std::string_view(table));
  if (it == store.table_writes_.end()) it = store.table_writes_.emplace(table, 0).first;
  ++it->second;
  for (const auto& weak : store.held_)
    if (const auto held = weak.lock(); held && rowid <= held->upto && held->table == table) held->touched = true;
}

std::shared_ptr<Store::HeldRows> Store::hold_rows(std::string table) {
  std::lock_guard guard(lock);
  std::erase_if(held_, [](const std::weak_ptr<HeldRows>& w) { return w.expired(); });
  auto held = std::make_shared<HeldRows>();
  held->table = std::move(table);
  held_.push_back(held);
  return held;
}

void Store::hold_upto(HeldRows& held, std::int64_t upto) {
  std::lock_guard guard(lock);
  held.upto = upto;
  held.touched = false;
  held.shared = shared_changes();
}

bool Store::intact(const HeldRows& held) {
  std::lock_guard guard(lock);
  return !held.touched && held.shared == shared_changes();
}

std::uint64_t Store::version(std::string_view table) {
  std::lock_guard guard(lock);
  const auto it = table_writes_.find(table);
  return (it == table_writes_.end() ? 0 : it->second) + shared_changes();
}

std::uint64_t Store::shared_changes() {
  // Moves with every commit of another connection; the statement itself
  // looks at the file afresh. While this connection holds the write lock no
  // other can commit, so one look serves the whole transaction.
  std::uint64_t others;
  const bool held = writing_ || reading_;
  if (held && others_in_transaction_) {
    others = *others_in_transaction_;
  } else {
    others = on_loop_ && on_loop_() ? others_this_turn() : others_now();
    if (held) others_in_transaction_ = others;
  }
  return unreported_ + rollbacks_.load() + others;
}

std::uint64_t Store::others_now() {
  std::vector<Row> rows;
  try {
    statements_->run("PRAGMA data_version", {}, Sink{&rows});
  } catch (const DbError& e) {
    // While the disk fails no other program's commit can be seen either:
    // the last look stands, so that what is kept in memory still answers.
    const std::optional<DbError> fault = read_fault(e);
    const DbError& error = fault ? *fault : e;
    if (!disk_fault(error.code())) throw;
    note_failure(error);
    return others_seen_;
  }
  others_seen_ = rows.empty() ? 0 : rows.front().value("data_version", std::uint64_t{0});
  return others_seen_;
}

// One look kept for the rest of the loop's turn is sound: whatever a request
// handled in this turn answers, its bytes had arrived before the look (read
// by the reactor, or by a handler, queued ahead of this one), so a commit
// another program made before sending it is counted. A request that arrives
// later is handled behind the queued forgetting and looks again. This
// connection's own writes and rollbacks are counted apart, at once.
std::uint64_t Store::others_this_turn() {
  if (glance_->kept.load()) return glance_->others;
  glance_->others = others_now();
  glance_->kept = true;
  after_turn_([glance = std::weak_ptr<Glance>(glance_)] {
    if (const auto g = glance.lock()) g->kept = false;
  });
  return glance_->others;
}

void Store::glance_per_turn(std::function<bool()> on_loop, AfterTurn after_turn) {
  std::lock_guard guard(lock);
  on_loop_ = std::move(on_loop);
  after_turn_ = std::move(after_turn);
  glance_ = std::make_shared<Glance>();
}

std::vector<Row> Store::q(std::string_view text, const Args& args) {
  std::vector<Row> rows;
  run(text, args, &rows);
  return rows;
}

std::optional<Row> Store::one(std::string_view text, const Args& args) {
  auto rows = q(text, args);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

int64_t Store::x(std::string_view text, const Args& args) { return run(text, args, nullptr); }

void Store::each(std::string_view text, const Args& args, const Each& row) { run(text, args, nullptr, &row); }

static_assert(static_cast<int>(Cells::Type::integer) == SQLITE_INTEGER &&
              static_cast<int>(Cells::Type::real) == SQLITE_FLOAT &&
              static_cast<int>(Cells::Type::text) == SQLITE_TEXT &&
              static_cast<int>(Cells::Type::blob) == SQLITE_BLOB && static_cast<int>(Cells::Type::null) == SQLITE_NULL);

Cells::Type Cells::type(int i) const { return static_cast<Type>(sqlite3_column_type(stmt_, i)); }

std::int64_t Cells::integer(int i) const { return sqlite3_column_int64(stmt_, i); }

std::string_view Cells::text(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))) : std::string_view();
}

Json Cells::value(int i) const { return column(stmt_, i); }

void Store::transaction(const std::function<void()>& body) {
  std::lock_guard guard(lock);
  const bool outer = sqlite3_get_autocommit(db) != 0;
  x(outer ? "BEGIN IMMEDIATE" : "SAVEPOINT nested");
  struct Writing {
    Store& store;
    bool outer;
    Writing(Store& s, bool o) : store(s), outer(o) {
      if (outer) store.writing_ = true;
    }
    ~Writing() {
      if (!outer) return;
      store.writing_ = false;
      store.others_in_transaction_.reset();
    }
  } writing(*this, outer);
  try {
    body();
    x(outer ? "COMMIT" : "RELEASE nested");
  } catch (...) {
    ++rollbacks_;
    // Plain calls: a failing rollback must not hide the error that caused it.
    // SQLite may have ended the transaction itself on some errors.
    if (!outer)
      sqlite3_exec(db, "ROLLBACK TO nested; RELEASE nested", nullptr, nullptr, nullptr);
    else if (!sqlite3_get_autocommit(db))
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void Store::unsynced(const std::function<void()>& body) {
  std::lock_guard guard(lock);
  if (!sqlite3_get_autocommit(db) || unsynced_now_) {
    body();
    return;
  }
  // The setting cannot change inside a transaction; a failure to set it
  // leaves the commits synced, which is safe.
  sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  unsynced_now_ = true;
  struct Synced {
    Store& store;
    ~Synced() {
      store.unsynced_now_ = false;
      sqlite3_exec(store.db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    }
  } synced{*this};
  body();
}

void Store::sync_log() {
  std::lock_guard guard(lock);
  if (!log_unsynced_) return;
  // The log's own file, through the file layer the connection uses: its
  // frames reach the disk in their order, so syncing it makes every commit
  // in it durable, as a synced commit would have.
  sqlite3_file* log = nullptr;
  int rc = sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log);
  if (rc == SQLITE_OK && (!log || !log->pMethods)) rc = SQLITE_IOERR_FSYNC;
  if (rc == SQLITE_OK) rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
  if (rc != SQLITE_OK) {
    DbError e(rc, "the sync of the database's log failed");
    note_failure(e);
    throw e;
  }
  log_unsynced_ = false;
}

void Store::read(const std::function<void()>& body) {
  std::lock_guard guard(lock);
  if (!sqlite3_get_autocommit(db)) {
    body();
    return;
  }
  x("BEGIN");
  struct Reading {
    Store& store;
    explicit Reading(Store& s) : store(s) { store.reading_ = true; }
    ~Reading() {
      store.reading_ = false;
      store.others_in_transaction_.reset();
    }
  } reading(*this);
  try {
    body();
  } catch (...) {
    // Whatever was written before the error stays, as it would have on its
    // own; a commit that fails gives way to the error that ended the body.
    if (!sqlite3_get_autocommit(db) && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK &&
        !sqlite3_get_autocommit(db))
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  if (sqlite3_get_autocommit(db)) return;
  try {
    x("COMMIT");
  } catch (...) {
    if (!sqlite3_get_autocommit(db)) {
      ++rollbacks_;
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    throw;
  }
}

bool Store::busy() {
  std::unique_lock held(lock, std::try_to_lock);
  return !held.owns_lock();
}

void Store::upsert(std::string_view table, const Json& row, std::string_view key) {
  check_identifier(table);
  for (size_t start = 0; start <= key.size();) {
    size_t comma = std::min(key.find(',', start), key.size());
    check_identifier(trim_view(key.substr(start, comma - start), " "));
    start = comma + 1;
  }
  if (!row.is_object() || row.empty()) throw std::invalid_argument("An upsert needs a row with at least one column.");
  std::string cols, marks, updates;
  Args args;
  for (const auto& [col, value] : row.items()) {
    check_identifier(col);
    cols += (cols.empty() ? "" : ",") + col;
    marks += marks.empty() ? "?" : ",?";
    if (col != key) updates += (updates.empty() ? "" : ",") + col + "=excluded." + col;
    args.push_back(value);
  }
  x("INSERT INTO " + std::string(table) + " (" + cols + ") VALUES (" + marks + ") ON CONFLICT(" + std::string(key) +
        ") DO UPDATE SET " + updates,
    args);
}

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

void Store::audit(const std::string& who, const std::string& what, const std::optional<Json>& detail) {
  const std::string& user = CURRENT_USER.get();
  const std::string& actor = who == "ui" && !user.empty() ? user : who;
  Json text = detail ? Json(dumps(*detail)) : Json(nullptr);
  x("INSERT INTO audit(ts,who,what,detail) VALUES(?,?,?,?)", {iso(), actor, what, text});
}

void Store::traffic(const std::string& channel, const std::string& direction, const std::string& platform,
                    const TrafficFields& f) {
  Json text = f.detail ? Json(dumps(*f.detail).substr(0, 2000)) : Json(nullptr);
  Json seq = f.seq ? Json(*f.seq) : Json(nullptr);
  x("INSERT INTO traffic(ts,channel,direction,platform,source,strategy,kind,seq,alert_id,status,detail,ip,size) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)",
    {iso(), channel, direction, platform, f.source, f.strategy, f.kind, seq, f.alert_id, f.status, text, f.ip,
     f.size});
}

std::optional<int64_t> Store::last_seq(const std::string& strategy) {
  auto row = one("SELECT last_seq FROM strategy_seq WHERE strategy=?", {strategy});
  if (!row || (*row)["last_seq"].is_null()) return std::nullopt;
  return (*row)["last_seq"].get<int64_t>();
}

void Store::set_last_seq(const std::string& strategy, int64_t seq) {
  x("INSERT INTO strategy_seq(strategy,last_seq) VALUES(?,?) "
    "ON CONFLICT(strategy) DO UPDATE SET last_seq=MAX(last_seq, excluded.last_seq)",
    {strategy, seq});
}

bool Store::has_tables() { return one("SELECT 1 AS x FROM sqlite_master WHERE type = 'table' LIMIT 1").has_value(); }

std::vector<std::string> Store::columns(std::string_view table) {
  check_identifier(table);
  std::vector<std::string> out;
  each("PRAGMA table_info(" + std::string(table) + ")", {}, [&](const Cells& c) { out.emplace_back(c.text(1)); });
  return out;
}

// ---- backups ----

std::string Store::backup(const std::string& label) {
  fs::path dir = fs::absolute(platform::utf8_path(path)).parent_path() / "backups";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    throw std::runtime_error("The backup folder " + platform::path_utf8(dir) + " cannot be made: " + ec.message() +
                             ".");
  fs::path target = dir / platform::utf8_path("executor-" + local_stamp() + "-" + label + ".db");
  sqlite3* copy = nullptr;
  auto cleanup = [&](const std::string& why) {
    sqlite3_close_v2(copy);
    fs::remove(target, ec);
    throw std::runtime_error("The backup " + platform::path_utf8(target) + " could not be written: " + why + ".");
  };
  const std::string name = platform::path_utf8(target);  // SQLite takes UTF-8 names everywhere
  create_owner_only(name);
  if (sqlite3_open_v2(name.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    cleanup(copy ? sqlite3_errmsg(copy) : "out of memory");
  {
    std::lock_guard guard(lock);
    sqlite3_backup* bk = sqlite3_backup_init(copy, "main", db, "main");
    if (!bk) cleanup(sqlite3_errmsg(copy));
    int rc = sqlite3_backup_step(bk, -1);
    sqlite3_backup_finish(bk);
    if (rc != SQLITE_DONE) cleanup(sqlite3_errstr(rc));
  }
  if (sqlite3_close(copy) != SQLITE_OK) cleanup(sqlite3_errmsg(copy));
  return name;
}

}  // namespace executor
