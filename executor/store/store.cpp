#include "executor/store/store.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "executor/core/log.h"
#include "executor/core/platform.h"
#include "executor/core/text.h"
#include "executor/store/store_parts.h"

namespace executor {

using store_parts::check_openable;
using store_parts::create_owner_only;
using store_parts::starts_with_word;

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

}  // namespace

namespace store_parts {

bool starts_with_word(std::string_view sql, std::initializer_list<std::string_view> words) {
  sql = skip_blank(sql);
  for (std::string_view word : words)
    if (iequals(sql.substr(0, word.size()), word)) return true;
  return false;
}

}  // namespace store_parts

namespace {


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

}  // namespace

namespace sql {

std::vector<Row> query(sqlite3* db, std::string_view text, const Args& args) {
  std::vector<Row> rows;
  run(db, text, args, &rows);
  return rows;
}

int64_t exec(sqlite3* db, std::string_view text, const Args& args) { return run(db, text, args, nullptr); }

}  // namespace sql

// ---- checkpoints ----

// Copies the write-ahead log into the database file on a thread and a
// connection of its own, once the log passes LOG_COPY_PAGES. Left to SQLite, the
// copy (and under synchronous FULL, the file's sync) would fall on whichever
// commit crossed the mark: a decision's, with its orders waiting on it.
//
// The log starts afresh only when a write begins with all of it copied. Under
// writes that never pause, each copy is still running when the next write
// begins, and the log would grow without end; past LOG_BOUND_PAGES the store waits
// between transactions (settle) for the copy under way and any one due, after
// which the next write restarts the log.
class store_parts::Checkpointer {
 public:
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

  // Between transactions: past LOG_BOUND_PAGES, waits until no copy is running or
  // due, so that the next write finds the log wholly copied and restarts it.
  void settle() {
    if (log_pages_ < LOG_BOUND_PAGES) return;
    std::unique_lock guard(lock_);
    idle_.wait(guard, [this] { return (!due_ && !copying_) || stop_; });
  }

 private:
  Checkpointer(sqlite3* main, sqlite3* own) : main_(main), own_(own), thread_([this] { run(); }) {}

  static int on_commit(void* self, sqlite3*, const char*, int pages) {
    auto* c = static_cast<Checkpointer*>(self);
    c->log_pages_ = pages;
    if (pages >= LOG_COPY_PAGES) c->nudge();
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

}  // namespace

namespace store_parts {

// The database holds secrets (the inbound addresses' secret parts, among
// others): its files are for this user alone. SQLite gives the log and the
// shared-memory file the mode of the database file when it creates them, so
// a missing file is made owner-only before SQLite opens it.
void create_owner_only(const std::string& path) {
  const int fd = platform::create_exclusive(platform::utf8_path(path), 0600);
  if (fd >= 0) platform::close_file(fd);  // any failure is SQLite's to report, or the file is there
}

}  // namespace store_parts

namespace {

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
  // with this constructor's access, and no class outside can claim it. One
  // for each owner of tables, each running its statements as that owner.
  class Functions final : public RawSql {
   public:
    Functions(Store& s, TableOwner who) : s_(s), who_(who) {}
    std::vector<Row> q(std::string_view sql, const Args& args) override {
      std::vector<Row> rows;
      s_.run(who_, sql, args, &rows);
      return rows;
    }
    int64_t x(std::string_view sql, const Args& args) override { return s_.run(who_, sql, args, nullptr); }
    int64_t insert(std::string_view sql, const Args& args) override {
      std::lock_guard guard(s_.lock);
      s_.run(who_, sql, args, nullptr);
      return sqlite3_last_insert_rowid(s_.db);
    }
    void each(std::string_view sql, const Args& args, const Each& row) override {
      s_.run(who_, sql, args, nullptr, &row);
    }
    void upsert(std::string_view table, const Json& row, std::string_view key) override {
      s_.upsert(who_, table, row, key);
    }
    void rewrite_everywhere(const char* name, const TextRewrite& rewrite,
                            const std::function<void(Sql&)>& body) override {
      std::lock_guard guard(s_.lock);
      executor::with_rewrite(s_.db, name, rewrite, [&] { body(s_.door(TableOwner::every)); });
    }
    sqlite3* connection() override { return s_.db; }
    std::recursive_mutex& lock() override { return s_.lock; }

   private:
    Store& s_;
    const TableOwner who_;
  };
  for (std::size_t i = 0; i < TABLE_OWNERS; ++i)
    doors_[i] = std::make_unique<Functions>(*this, static_cast<TableOwner>(i));
  kv_writes_ = std::make_unique<store_parts::KeyWrites>();
  kv_ = store_parts::key_values(static_cast<RawSql&>(door(TableOwner::map)), *kv_writes_, [this] {
    std::lock_guard guard(lock);
    return shared_changes();
  });
  configure_sqlite();
  // A store in memory (the ui settings' read of a folder without a
  // database, the self-check) has no files to make or narrow.
  const bool in_memory = path == ":memory:";
  if (!in_memory) create_owner_only(path);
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
    // A new file is set up as one transaction for its tables, indexes and
    // format number; if the set-up fails, closing the connection rolls it
    // back and the next start begins again on an empty file. Its commit is
    // left unsynced, for the first synced commit (or sync_log) to cover, as
    // the log's frames become durable in their order: a power cut before
    // then leaves a file without tables, set up again at the next open.
    if (fresh) {
      sql::exec(db, "PRAGMA synchronous=NORMAL");
      sql::exec(db, "BEGIN IMMEDIATE");
    }
    if (sqlite3_exec(db, SCHEMA, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db);
    migrate(fresh);
    create_indexes(db);
    if (fresh) {
      sql::exec(db, "COMMIT");
      sql::exec(db, "PRAGMA synchronous=FULL");
      if (!in_memory) commits_.fetch_add(1);  // a store in memory has no log to sync
    }
    if (!in_memory) narrow_to_owner(path);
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
  // The syncs asked for are made (and answered) while the log is open.
  syncer_.reset();
  // The last connection to close checkpoints the log into the file.
  checkpointer_.reset();
  statements_.reset();
  if (db) sqlite3_close_v2(db);
}

// ---- compiled statements ----

namespace {

// Whether the switch of the test builds is on: a statement that reaches a
// table of another owner is then refused. Elsewhere it runs, and is logged
// once for its text and caller, since a rule of the design must never
// refuse a trader's operation.
#ifdef EXECUTOR_STRICT_TABLES
constexpr bool STRICT_TABLES = true;
#else
constexpr bool STRICT_TABLES = false;
#endif

using store_parts::Reach;
using store_parts::reach_of;

}  // namespace

// The engine runs the same few dozen texts on every decision; compiling one
// costs more than running it. Statements are kept by their text and reset
// after each use, so none holds a read transaction between calls.
//
// One kept text serves every caller, so the tables SQLite named for it are
// kept with it and compared with the caller's own at every run: a few
// comparisons of owner bits. SQLite compiles a kept statement afresh by
// itself after a change of the layout, asking about its tables again; what
// it names then is checked against the caller running it, and kept.
class store_parts::Statements {
 public:
  // Installed once: setting an authorizer makes every kept statement
  // compile again at its next use.
  explicit Statements(sqlite3* db) : db_(db) { sqlite3_set_authorizer(db_, &Statements::note, this); }
  Statements(const Statements&) = delete;
  Statements& operator=(const Statements&) = delete;
  ~Statements() {
    clear();
    sqlite3_set_authorizer(db_, nullptr, nullptr);
  }

  // Runs one statement through its kept compilation for `who`; `writes` is
  // set to the tables it may write, as found when it was compiled.
  int64_t run(TableOwner who, std::string_view text, const Args& args, Sink sink,
              const std::vector<std::string>** writes = nullptr) {
    Kept* kept = find(text);
    if (!kept) return -1;
    if (kept->reach.holders & ~reach_of(who)) breach(kept->reach, who, text);
    if (writes) *writes = &kept->reach.writes;
    sqlite3_stmt* stmt = kept->stmt;
    int64_t n;
    {
      Running running(*this, *kept, who, text);
      try {
        n = execute(db_, stmt, text, args, sink, kept->columns);
      } catch (const DbError&) {
        if (!refusal_) throw;
        running.refused = true;
        const std::string why = std::move(*refusal_);
        refusal_.reset();
        throw DbError(SQLITE_AUTH, why);
      }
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
    Reach reach;
  };

  // Who runs a kept statement, with its text.
  struct Caller {
    TableOwner who;
    std::string_view text;
  };

  // A run of a kept statement. SQLite names tables while it runs only when
  // it compiles the statement afresh: those are checked against `who` as
  // they come (note) and kept once the run ends, unless they were refused
  // (SQLite then compiles it afresh at the next run too, checked again). A
  // statement run from the rows of another (an `each` reader's) notes its
  // own and gives the outer one back its noting at its end. The statement
  // is reset and its values unbound at the end, failed or not.
  struct Running {
    Statements& s;
    Kept& kept;
    Caller caller;
    Reach fresh;
    Reach* outer_noting;
    const Caller* outer_running;
    bool refused = false;
    Running(Statements& st, Kept& k, TableOwner who, std::string_view text)
        : s(st), kept(k), caller{who, text}, outer_noting(st.noting_), outer_running(st.running_) {
      fresh.layout = kept.reach.layout;
      s.noting_ = &fresh;
      s.running_ = &caller;
    }
    ~Running() {
      s.noting_ = outer_noting;
      s.running_ = outer_running;
      if (!fresh.tables.empty() && !refused) {
        fresh.seal();
        kept.reach = std::move(fresh);
      }
      sqlite3_reset(kept.stmt);
      sqlite3_clear_bindings(kept.stmt);
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
  };

  // SQLite asks about every table a statement reads or writes while
  // compiling it; only the compilations of find() and of a kept statement
  // while it runs are noted. A table of another owner named while one runs
  // stops it in the test build, with the refusal kept for its error.
  static int note(void* self, int action, const char* first, const char* second, const char*, const char*) {
    auto& s = *static_cast<Statements*>(self);
    if (!s.noting_) return SQLITE_OK;
    const char* table = s.noting_->note(action, first, second);
    if (!table || !s.running_ || !(s.noting_->holder(table) & ~reach_of(s.running_->who))) return SQLITE_OK;
    try {
      s.breach(*s.noting_, s.running_->who, s.running_->text);
    } catch (const DbError& e) {
      s.refusal_ = e.what();
      return SQLITE_DENY;
    }
    return SQLITE_OK;
  }

  // A statement of `who` that reaches a table outside its own: refused
  // under the test builds' switch, else logged once for its text and caller.
  void breach(const Reach& reach, TableOwner who, std::string_view text) {
    const std::string why = reach.breach_words(who);
    if (STRICT_TABLES) throw DbError(SQLITE_AUTH, why);
    if (logged_.emplace(std::string(text), who).second)
      LOG_ERROR(log::get("executor.store"), "{} The statement ran: {}", why, text.substr(0, 300));
  }

  Kept* find(std::string_view text) {
    key_.assign(text);
    if (auto it = kept_.find(key_); it != kept_.end()) return &it->second;
    return keep(text);
  }
  // A text's first compilation, kept for its next runs; checked at each
  // run, not while compiling, whoever runs the statement it is compiled
  // within.
  Kept* keep(std::string_view text) {
    Reach reach;
    struct Noted {
      Statements& s;
      Reach* outer_noting;
      const Caller* outer_running;
      ~Noted() {
        s.noting_ = outer_noting;
        s.running_ = outer_running;
      }
    } noted{*this, noting_, running_};
    noting_ = &reach;
    running_ = nullptr;
    sqlite3_stmt* stmt = compile(db_, text, SQLITE_PREPARE_PERSISTENT);
    if (!stmt) return nullptr;
    reach.seal();
    if (kept_.size() >= LIMIT) clear();
    return &kept_.emplace(key_, Kept{stmt, {}, std::move(reach)}).first->second;
  }
  void clear() {
    for (auto& [text, kept] : kept_) sqlite3_finalize(kept.stmt);
    kept_.clear();
  }

  sqlite3* db_;
  // Where note() puts the tables of the statement being compiled.
  Reach* noting_ = nullptr;
  // Who runs the kept statement under way, if any.
  const Caller* running_ = nullptr;
  // Why SQLite was told to stop a fresh compilation, for its error.
  std::optional<std::string> refusal_;
  // The texts and callers of the breaches logged so far.
  std::set<std::pair<std::string, TableOwner>> logged_;
  std::unordered_map<std::string, Kept> kept_;
  std::string key_;
};

// ---- operations ----

int64_t Store::run(TableOwner who, std::string_view text, const Args& args, std::vector<Row>* rows, const Each* each) {
  std::lock_guard guard(lock);
  if (checkpointer_ && sqlite3_get_autocommit(db)) checkpointer_->settle();
  const std::uint64_t reported = reported_;
  const int64_t changes = sqlite3_total_changes64(db);
  const bool was_autocommit = sqlite3_get_autocommit(db) != 0;
  const std::vector<std::string>* writes = nullptr;
  int64_t n;
  try {
    n = statements_->run(who, text, args, Sink{rows, each}, &writes);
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
        // Keys SQLite left unreported may be of any family.
        if (table == "kv") ++kv_writes_->unnamed;
        for (const auto& weak : held_)
          if (const auto held = weak.lock(); held && held->table == table) held->touched = true;
      }
    } else if (unseen || replaced) {
      ++unreported_;
    }
  }
  return n;
}

void Store::set_synchronous(bool full) noexcept {
  if (!statements_) return;
  try {
    statements_->run(TableOwner::store, full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", {}, Sink{});
  } catch (...) {
  }
}

std::uint64_t Store::others_now() {
  std::vector<Row> rows;
  try {
    statements_->run(TableOwner::store, "PRAGMA data_version", {}, Sink{&rows});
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

std::vector<Row> Store::q(std::string_view text, const Args& args) {
  std::vector<Row> rows;
  run(TableOwner::store, text, args, &rows);
  return rows;
}

std::optional<Row> Store::one(std::string_view text, const Args& args) {
  auto rows = q(text, args);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

int64_t Store::x(std::string_view text, const Args& args) { return run(TableOwner::store, text, args, nullptr); }

void Store::each(std::string_view text, const Args& args, const Each& row) {
  run(TableOwner::store, text, args, nullptr, &row);
}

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

void Store::upsert(TableOwner who, std::string_view table, const Json& row, std::string_view key) {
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
  run(who,
      "INSERT INTO " + std::string(table) + " (" + cols + ") VALUES (" + marks + ") ON CONFLICT(" + std::string(key) +
          ") DO UPDATE SET " + updates,
      args, nullptr);
}

bool Store::has_tables() { return one("SELECT 1 AS x FROM sqlite_master WHERE type = 'table' LIMIT 1").has_value(); }

bool Store::has_object(std::string_view type, std::string_view name) {
  return one("SELECT 1 AS x FROM sqlite_master WHERE type=? AND name=?", {std::string(type), std::string(name)})
      .has_value();
}

bool Store::has_table(std::string_view name) { return has_object("table", name); }

bool Store::has_trigger(std::string_view name) { return has_object("trigger", name); }

std::vector<std::string> Store::columns(std::string_view table) {
  check_identifier(table);
  std::vector<std::string> out;
  each("PRAGMA table_info(" + std::string(table) + ")", {}, [&](const Cells& c) { out.emplace_back(c.text(1)); });
  return out;
}

}  // namespace executor
