/*
 * Keeps one IST day's record of warnings, errors, crashes and problem notices, and sends it as a
 * report over the link. Log records arrive through Sink, uncaught exceptions through on_terminate
 * and notices through on_event; they are stored under lock_, after _roll has cleared the record if
 * the day changed. run repeats tick, which saves the record, retries a waiting frame and decides
 * when an urgent or daily report is due. _load restores the saved record at construction, but log
 * records and terminations are seen only after install.
 */
#include "executor/diagnostics/diagnostics.h"

#include <cxxabi.h>
#include <pthread.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <typeinfo>

#include "executor/accounts/account_sessions.h"
#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/core/text.h"
#include "executor/core/version.h"
#include "executor/diagnostics/kept.h"
#include "executor/net/loop.h"
#include "executor/sources/signal_source.h"
#include "executor/store/capture_mask.h"
#include "executor/store/journals.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"

namespace executor {

namespace {

using Level = Diagnostics::Level;

std::shared_ptr<spdlog::logger> own_log() { return log::get(diagnostics::LOGGER); }

// Records of "executor" and every logger below it, but the diagnostics' own.
bool watched(std::string_view name) {
  // Keeps a warning about the diagnostics' own work from feeding back into the record.
  if (name == diagnostics::LOGGER) return false;
  // The dot matters: "executor.feed" is watched, "executors" is not.
  return name == "executor" || name.starts_with("executor.");
}

bool serious(Level level) { return level != Level::warning; }

std::optional<Level> level_of(std::string_view name) {
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"warning", Level::warning}, {"error", Level::error}, {"critical", Level::critical}, {"crash", Level::crash}};
  for (const auto& [n, l] : names)
    if (n == name) return l;
  return std::nullopt;
}

// The file name without folder and extension.
std::string_view module_of(std::string_view file) {
  // Both separators count, and only the last dot ends the name: "core/feed.test.cpp" gives
  // "feed.test".
  const size_t slash = file.find_last_of("/\\");
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  const size_t dot = file.rfind('.');
  return dot == std::string_view::npos ? file : file.substr(0, dot);
}

std::string type_name(const std::exception& e) {
  // e is polymorphic, so typeid gives the thrown type, not std::exception. The demangled text is
  // allocated with malloc, hence std::free as the deleter; when demangling fails the raw name is
  // used.
  const char* raw = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(raw);
}

// An exception's report: no stack is kept, so its one line of type and
// message.
std::vector<std::string> report_of(const std::exception& e) { return {type_name(e) + ": " + e.what() + "\n"}; }

// The log sink: level warning, every watched logger.
class Sink final : public spdlog::sinks::sink {
 public:
  explicit Sink(Diagnostics& diag) : diag_(diag) { set_level(spdlog::level::warn); }
  // Runs inside the logging call of whichever thread logs. The name and payload are views with a
  // length, not terminated strings, so they are passed on with their sizes.
  void log(const spdlog::details::log_msg& msg) override {
    if (!watched(std::string_view(msg.logger_name.data(), msg.logger_name.size()))) return;
    try {
      const Level level = msg.level >= spdlog::level::critical ? Level::critical
                          : msg.level >= spdlog::level::err    ? Level::error
                                                               : Level::warning;
      std::string place;
      const std::string_view logger(msg.logger_name.data(), msg.logger_name.size());
      if (msg.source.empty())
        place = std::string(logger);
      else
        place = std::string(module_of(msg.source.filename)) + ":" + (msg.source.funcname ? msg.source.funcname : "") +
                ":" + std::to_string(msg.source.line);
      diag_.record(place, level, logger, std::string_view(msg.payload.data(), msg.payload.size()),
                   log::reported_exception());
    } catch (...) {
      // A record that cannot be taken is missing; the logging call goes on.
    }
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  Diagnostics& diag_;
};

// The terminate handler's state, for the life of the process.
std::atomic<Diagnostics*> active{nullptr};
// The handler is set once per process. A second set_terminate would return on_terminate as the
// previous handler, and on_terminate would then call itself without end.
std::once_flag hooked;
std::terminate_handler previous_handler = nullptr;
// Taken during static initialisation, which normally runs on the main thread, so that thread_text
// can tell that thread from the others.
const std::thread::id main_thread = std::this_thread::get_id();

std::string thread_text() {
  if (std::this_thread::get_id() == main_thread) return "main thread";
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) name[0] = 0;
  return std::string("thread ") + name;
}

// Records the exception that ended the program, then hands over to the handler that was there
// before. Without a current exception, as when std::terminate is called directly, nothing is
// recorded. Rethrowing is the way to get at the type and message behind an exception_ptr.
void on_terminate() {
  if (Diagnostics* d = active.load()) {
    if (const std::exception_ptr ep = std::current_exception()) {
      const std::string where = thread_text();
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        d->crash(e, where);
      } catch (...) {
        d->crash_unknown(where);
      }
      d->save_if_free();
    }
  }
  if (previous_handler) previous_handler();
  // A terminate handler must not return, so this covers a missing previous handler and one that
  // comes back.
  std::abort();
}

Json text_map(const std::map<std::string, std::string>& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

Json error_json(const Diagnostics::ErrorEntry& e) {
  return Json{{"where", e.where}, {"level", Diagnostics::level_name(e.level)}, {"logger", e.logger}, {"n", e.n},
              {"first", e.first},  {"last", e.last},                            {"sample", e.sample}};
}

Json trace_json(const Diagnostics::TraceEntry& t) {
  return Json{{"at", t.at}, {"where", t.where}, {"error", t.error}, {"trace", t.trace}};
}

Json problem_json(const Diagnostics::ProblemEntry& p) {
  return Json{{"n", p.n}, {"last", p.last}, {"sample", p.sample}};
}

// The pointer leads into obj and is good only while obj lives unchanged; null means the member is
// missing or not a text.
const std::string* text_in(const Json& obj, std::string_view key) {
  const Json* v = reader::member(obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::optional<std::int64_t> count_in(const Json& obj, std::string_view key) {
  const Json* v = reader::member(obj, key);
  // A float is refused even when it is whole: 3 is accepted, 3.0 is not.
  if (!v || !v->is_number_integer()) return std::nullopt;
  return v->get<std::int64_t>();
}

// Stored parts read strictly: an entry with a part of the wrong type is
// left out.
std::optional<Diagnostics::ErrorEntry> error_from(const std::string& where, const Json& v) {
  const std::string *level = text_in(v, "level"), *logger = text_in(v, "logger"), *first = text_in(v, "first"),
                    *last = text_in(v, "last"), *sample = text_in(v, "sample");
  const auto n = count_in(v, "n");
  // An entry exists only because something happened at least once, so a count below 1 marks it as
  // unusable.
  if (!level || !logger || !first || !last || !sample || !n || *n < 1) return std::nullopt;
  const auto l = level_of(*level);
  if (!l) return std::nullopt;
  return Diagnostics::ErrorEntry{where, *l, *logger, *n, *first, *last, *sample};
}

std::optional<Diagnostics::TraceEntry> trace_from(const Json& v) {
  const std::string *at = text_in(v, "at"), *where = text_in(v, "where"), *error = text_in(v, "error");
  const Json* lines = reader::member(v, "trace");
  if (!at || !where || !error || !lines || !lines->is_array()) return std::nullopt;
  Diagnostics::TraceEntry t{*at, *where, *error, {}};
  for (const Json& line : *lines) {
    // One line that is not a text discards the whole trace rather than leaving a gap in it.
    if (!line.is_string()) return std::nullopt;
    t.trace.push_back(line.get<std::string>());
  }
  return t;
}

std::optional<Diagnostics::ProblemEntry> problem_from(const Json& v) {
  const std::string *last = text_in(v, "last"), *sample = text_in(v, "sample");
  const auto n = count_in(v, "n");
  if (!last || !sample || !n) return std::nullopt;
  return Diagnostics::ProblemEntry{*n, *last, *sample};
}

const Json& object_part(const Json& stored, std::string_view key) { return reader::object_at(stored, key); }

// The report text of a value that should be text: other values in their
// JSON form, null as nothing.
std::string text_form(const Json* v) {
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  return dumps(*v);
}

// "a\n\nb\n" gives "a", "" and "b": blank lines inside stay, the final newline adds no empty line,
// and an empty text gives no lines.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string _mask(std::string_view s, std::size_t n) {
  // Invalid bytes become U+FFFD first: the record is stored and sent as JSON.
  std::string text(s);
  replace_invalid_utf8(text);
  // The cut comes last, because cutting first could split a value that _mask_text would otherwise
  // have recognised whole.
  return cut_utf8(_mask_text(squeeze_spaces(text)), n);
}

const char* Diagnostics::level_name(Level level) {
  switch (level) {
    case Level::warning: return "warning";
    case Level::error: return "error";
    case Level::critical: return "critical";
    case Level::crash: return "crash";
  }
  return "warning";
}

Diagnostics::Diagnostics(Store& store, Settings& settings, AccountRows& rows, AccountSessions& sessions,
                         DiagnosticsLink link, Clock clock)
    : store_(store),
      settings_(settings),
      rows_(rows),
      sessions_(sessions),
      link_(std::move(link)),
      clock_(std::move(clock)) {
  started_at_ = iso(now());
  // The sink holds a plain reference to this object while the logging side may share ownership of
  // the sink, so uninstall has to run before the object is gone.
  sink_ = std::make_shared<Sink>(*this);
  _load();
}

Diagnostics::~Diagnostics() { uninstall(); }

DateTime Diagnostics::now() const { return clock_ ? clock_() : now_ist(); }

void Diagnostics::install() {
  if (!installed_) {
    log::add_sink(sink_);
    installed_ = true;
  }
  // Set on each call, so the object installed last is the one that on_terminate writes to.
  active.store(this);
  std::call_once(hooked, [] { previous_handler = std::set_terminate(on_terminate); });
}

void Diagnostics::uninstall() {
  if (installed_) {
    log::remove_sink(sink_);
    installed_ = false;
  }
  // A failed exchange overwrites its first argument, so a copy of this is passed. active is
  // cleared only if it still points here; another object installed later keeps its place.
  Diagnostics* self = this;
  active.compare_exchange_strong(self, nullptr);
}

void Diagnostics::record(std::string_view place, Level level, std::string_view logger, std::string_view message,
                         const std::exception* exc) {
  std::vector<std::string> trace = exc ? report_of(*exc) : std::vector<std::string>{};
  _add(std::string(place), level, logger, _mask(message), iso(now()), std::move(trace));
}

void Diagnostics::crash(const std::exception& e, const std::string& where) {
  // The thread's text serves as both place and logger, so repeated crashes reported from one
  // thread share an entry and raise its count.
  _add(where, Level::crash, where, _mask(type_name(e) + ": " + e.what()), iso(now()), report_of(e));
}

void Diagnostics::crash_unknown(const std::string& where) {
  _add(where, Level::crash, where, "unknown exception:", iso(now()), {"unknown exception\n"});
}

// Expects msg to be masked already. Takes lock_ itself, so the caller must not hold it.
void Diagnostics::_add(const std::string& where, Level level, std::string_view logger, std::string msg,
                       const std::string& at, std::vector<std::string> trace) {
  // The trace's lines are cut and masked before the lock.
  std::vector<std::string> lines;
  if (!trace.empty()) {
    std::string joined;
    for (const auto& t : trace) joined += t;
    std::vector<std::string> all = split_lines(joined);
    // Keeps the end of a long trace: with 50 lines and a limit of 40, from is 10 and the first ten
    // lines are dropped.
    const size_t from = all.size() > diagnostics::TRACE_LINES ? all.size() - diagnostics::TRACE_LINES : 0;
    for (size_t i = from; i < all.size(); ++i) lines.push_back(_mask(all[i], diagnostics::TRACE_LINE_CHARS));
  }
  std::lock_guard guard(lock_);
  _roll();
  auto [it, fresh] = errors_.try_emplace(where);
  ErrorEntry& entry = it->second;
  // The count starts at 0 because the increment below runs for new and known places alike.
  if (fresh) entry = ErrorEntry{where, level, std::string(logger), 0, at, at, {}};
  ++entry.n;
  entry.last = at;
  entry.sample = msg;
  // A later warning does not lower the level of a place that has had an error, while a later
  // serious record replaces it.
  if (serious(level)) entry.level = level;
  if (!trace.empty()) {
    traces_.push_back(TraceEntry{at, where, std::move(msg), std::move(lines)});
    while (traces_.size() > diagnostics::KEEP_TRACES) traces_.pop_front();
  }
  // Only the first record of a place on a day asks for an urgent report, so a fault that repeats
  // does not ask again on each occurrence. tick reads the flag and clears it.
  if (fresh && (serious(level) || !trace.empty())) urgent_ = true;
}

// The caller holds lock_. pending_ and urgent_ are left alone, so a frame that could not be
// delivered still waits after midnight.
void Diagnostics::_fresh(const std::string& day) {
  day_ = day;
  errors_.clear();
  traces_.clear();
  problems_.clear();
  sent_.clear();
}

// The caller holds lock_. The day changes when the record is next used, not by a timer, so methods
// that add to the record or report it call this first. The day is the Indian one: 20:00 UTC is
// already 01:30 of the next day.
void Diagnostics::_roll() {
  const std::string today = now().astimezone(IST).date_str();
  if (today != day_) _fresh(today);
}

void Diagnostics::_load() {
  const std::string today = now().astimezone(IST).date_str();
  Json stored;
  try {
    stored = DiagnosticsKept(store_).today();
  } catch (const std::exception& e) {
    // An unreadable store must not keep the program from starting: stored stays null and the
    // record begins empty.
    own_log()->info("diagnostics not restored: {}", e.what());
  }
  std::lock_guard guard(lock_);
  _fresh(today);
  // What the first tick compares with: nothing to save unless it changed.
  struct Loaded {
    Diagnostics& d;
    // Runs on each way out, the early return included. It is declared after the guard and so
    // destroyed before it, which means lock_ is still held as stored_locked requires.
    ~Loaded() { d.loaded_ = d.stored_locked(); }
  } loaded{*this};
  // A record kept on another day is ignored as a whole, its sent marks included, so that day's
  // reports do not count for today.
  if (!stored.is_object() || reader::text_or_empty(reader::member(stored, "day")) != today) return;
  for (const auto& [where, v] : object_part(stored, "errors").items())
    if (auto e = error_from(where, v)) errors_[where] = std::move(*e);
  if (const Json* t = reader::member(stored, "traces"); t && t->is_array())
    for (const Json& v : *t)
      if (auto e = trace_from(v)) traces_.push_back(std::move(*e));
  while (traces_.size() > diagnostics::KEEP_TRACES) traces_.pop_front();
  for (const auto& [code, v] : object_part(stored, "problems").items())
    if (auto p = problem_from(v)) problems_[code] = std::move(*p);
  for (const auto& [why, v] : object_part(stored, "sent").items())
    if (v.is_string()) sent_[why] = v.get<std::string>();
}

// The caller holds lock_. _load reads these same keys back, so a key renamed here must be renamed
// there too. tick also compares this value with the loaded one to see whether anything changed.
Json Diagnostics::stored_locked() const {
  Json errors = Json::object(), problems = Json::object(), traces = Json::array();
  for (const auto& [where, e] : errors_) errors[where] = error_json(e);
  for (const auto& t : traces_) traces.push_back(trace_json(t));
  for (const auto& [code, p] : problems_) problems[code] = problem_json(p);
  return Json{{"day", day_}, {"errors", std::move(errors)}, {"traces", std::move(traces)},
              {"problems", std::move(problems)}, {"sent", text_map(sent_)}};
}

Json Diagnostics::stored() {
  std::lock_guard guard(lock_);
  return stored_locked();
}

// The steady clock keeps the save interval right when the wall clock is set forward or back.
void Diagnostics::mark_saved() { saved_ = std::chrono::steady_clock::now(); }

void Diagnostics::save() {
  // Copied under the lock, written after it: the store's own lock never
  // nests inside the record's.
  Json copy = stored();
  // If this throws, mark_saved is not reached and the next tick tries again.
  DiagnosticsKept(store_).keep_today(copy);
  mark_saved();
}

// Meant for the terminate handler: it gives up instead of waiting when the record's lock is taken
// or the store reports itself busy, and lets no exception out. False means that the record was not
// saved.
bool Diagnostics::save_if_free() {
  std::unique_lock record(lock_, std::try_to_lock);
  if (!record.owns_lock()) return false;
  if (store_.busy()) return false;
  Json copy = stored_locked();
  // Released before the write, so the record's lock is not held while the store works.
  record.unlock();
  try {
    DiagnosticsKept(store_).keep_today(copy);
  } catch (...) {
    return false;
  }
  return true;
}

void Diagnostics::on_event(const std::string& kind, const Json& d) {
  if (kind != "notice") return;
  const Json* problem = reader::member(d, "problem");
  // Notices without a problem code are ordinary ones and are not counted.
  if (!problem || !problem->is_string() || problem->get_ref<const std::string&>().empty()) return;
  std::string sample = _mask(text_form(reader::member(d, "text")), diagnostics::PROBLEM_CHARS);
  const std::string at = iso(now());
  std::lock_guard guard(lock_);
  _roll();
  ProblemEntry& p = problems_[problem->get<std::string>()];
  ++p.n;
  p.last = at;
  p.sample = std::move(sample);
}

// Counts accounts, logins, feed drops and failed automatic logins per broker. It reads the store,
// so it is called without lock_. If the account rows cannot be read, the result is an empty map
// and the report still goes out.
Json Diagnostics::_brokers(const std::string& day) {
  Json out = Json::object();
  std::vector<AccountRow> rows;
  try {
    rows = rows_.rows({.brokers_only = true, .with_roles = false, .without_texts = true});
  } catch (const std::exception&) {
    return out;
  }
  std::map<std::string, std::string> broker_of;
  for (const AccountRow& row : rows) {
    const std::string& ref = row.account_ref;
    const std::string& broker = row.broker;
    broker_of[ref] = broker;
    if (!out.contains(broker))
      out[broker] = Json{{"accounts", 0}, {"logged_in", 0}, {"feed_drops", 0}, {"auto_login_failed", 0}};
    Json& entry = out[broker];
    entry["accounts"] = entry["accounts"].get<std::int64_t>() + 1;
    try {
      if (auto account = rows_.get(ref, true)) {
        if (sessions_.may_trade(*account)) entry["logged_in"] = entry["logged_in"].get<std::int64_t>() + 1;
      }
    } catch (const std::exception&) {
      // Left out of "logged_in" only.
    }
  }
  const std::string since = day + "T00:00";
  for (const auto& [source, n] : stream_drops_since(store_, since)) {
    const auto it = broker_of.find(source);
    // Drops are matched by account reference; a source that belongs to none of the accounts read
    // above is skipped.
    if (it == broker_of.end()) continue;
    Json& drops = out[it->second]["feed_drops"];
    drops = drops.get<std::int64_t>() + n;
  }
  for (const AuditRow& row : audit_since(store_, {"auto_login_failed"}, since)) {
    const std::string detail = row.detail.value_or("");
    for (const auto& [ref, broker] : broker_of) {
      // An empty reference would be found in every text and would count each failure for its
      // broker.
      if (ref.empty() || detail.find(ref) == std::string::npos) continue;
      Json& failed = out[broker]["auto_login_failed"];
      failed = failed.get<std::int64_t>() + 1;
    }
  }
  return out;
}

Json Diagnostics::frame(const std::string& why) {
  Json errors = Json::array(), traces = Json::array(), problems = Json::object();
  std::int64_t places = 0, total = 0;
  std::string day;
  {
    // The figures and the day are copied in one locked step, so they belong together. The link's
    // identity and the store are asked only after the lock is released.
    std::lock_guard guard(lock_);
    _roll();
    // The pointers lead into errors_ and are used only while the lock is held.
    std::vector<const ErrorEntry*> order;
    order.reserve(errors_.size());
    for (const auto& [where, e] : errors_) {
      order.push_back(&e);
      total += e.n;
    }
    places = static_cast<std::int64_t>(order.size());
    const size_t top = std::min(order.size(), diagnostics::TOP_ERRORS);
    // The map is in "where" order already; a stable partial sort by count
    // keeps it among equal counts.
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(top), order.end(),
                      [](const ErrorEntry* a, const ErrorEntry* b) {
                        // Counts of 5, 2 and 5 at places a, b and c come out as a, c, b. With a
                        // top of 2 only a and c are listed, while error_places is 3 and
                        // errors_total is 12.
                        return a->n != b->n ? a->n > b->n : a->where < b->where;
                      });
    for (size_t i = 0; i < top; ++i) errors.push_back(error_json(*order[i]));
    for (const auto& t : traces_) traces.push_back(trace_json(t));
    for (const auto& [code, p] : problems_) problems[code] = problem_json(p);
    day = day_;
  }
  Json build = build_info();
  Json identity = Json::object();
  try {
    if (link_.identity) identity = link_.identity();
  } catch (const std::exception&) {
    identity = Json::object();
  }
  Json out{{"t", "report"},
           {"type", "diagnostics"},
           {"at", iso(now())},
           {"why", why},
           {"day", day},
           {"version", VERSION},
           {"build", std::move(build)},
           {"executor", std::move(identity)},
           {"started_at", started_at_},
           {"errors", std::move(errors)},
           {"error_places", places},
           {"errors_total", total},
           {"traces", std::move(traces)},
           {"problems", std::move(problems)}};
  // Uses the day copied under the lock, so the broker counts start from the same day as the errors
  // even if midnight passes in between.
  out["brokers"] = _brokers(day);
  return out;
}

// The source itself must be switched on with a real true. The diagnostics switch works the other
// way round: missing or null means on, and a value that is not a boolean is judged by
// reader::counts.
bool Diagnostics::enabled() const {
  const Json sources = settings_.section("sources");
  const Json& zentrovia = reader::object_at(sources, "zentrovia");
  const Json* on = reader::member(zentrovia, "enabled");
  if (!on || !on->is_boolean() || !on->get<bool>()) return false;
  const Json* diag = reader::member(zentrovia, "diagnostics");
  return !diag || diag->is_null() || (diag->is_boolean() ? diag->get<bool>() : reader::counts(diag));
}

Json Diagnostics::sent() {
  std::lock_guard guard(lock_);
  _roll();
  return text_map(sent_);
}

// Does not roll the record, so shortly after midnight it can still give the day before.
std::string Diagnostics::day() {
  std::lock_guard guard(lock_);
  return day_;
}

namespace {

// Gives the channel the frame went out on, or an empty text when there is no sender or it threw a
// std::exception. link is held by reference across the await and must outlive it. Retries pass
// quiet so that a lost connection is not logged on each tick.
boost::asio::awaitable<std::string> deliver(const DiagnosticsLink& link, Json frame, bool quiet) {
  try {
    if (!link.send_report) co_return std::string();
    co_return co_await link.send_report(std::move(frame));
  } catch (const std::exception& e) {
    if (!quiet) own_log()->info("diagnostics not sent: {}", e.what());
  }
  co_return std::string();
}

}  // namespace

boost::asio::awaitable<Json> Diagnostics::send(std::string why) {
  if (!enabled()) co_return Json{{"sent", false}, {"reason", "off"}};
  Json f = frame(why);
  // The frame is passed as a copy, because it is needed afterwards: to wait in pending_ or to
  // supply the time and counts.
  const std::string channel = co_await deliver(link_, f, false);
  if (channel.empty()) {
    pending_ = std::move(f);
    co_return Json{{"sent", false}, {"reason", "not_connected"}};
  }
  // A frame still waiting is older than the one just delivered and is dropped.
  pending_.reset();
  {
    std::lock_guard guard(lock_);
    sent_[why] = f["at"].get<std::string>();
  }
  store_.traffic(channel, "out", "zentrovia",
                 TrafficFields{.kind = "report diagnostics",
                               .status = "ok",
                               .detail = Json{{"why", why},
                                              {"errors", f["errors_total"]},
                                              {"places", f["error_places"]},
                                              {"traces", f["traces"].size()}}});
  // Saved at once so that a restart on the same day restores the sent mark and does not repeat the
  // daily report.
  save();
  co_return Json{{"sent", true}, {"channel", channel}};
}

boost::asio::awaitable<void> Diagnostics::tick() {
  const DateTime at = now();
  {
    std::lock_guard guard(lock_);
    _roll();
  }
  if (std::chrono::steady_clock::now() - saved_ >= std::chrono::duration<double>(diagnostics::SAVE_EVERY_S)) {
    // The first tick saves only what changed since the record was loaded
    // (errors logged while the server started): the record as loaded holds
    // nothing the disk lacks, and saving it would cost a start a synced
    // commit before its first answer.
    if (loaded_ && stored() == *loaded_)
      mark_saved();
    else
      save();
    loaded_.reset();
  }
  if (!enabled()) co_return;
  if (pending_) {
    Json f = std::move(*pending_);
    // A moved-from optional still counts as holding a value. Without the reset, the check after
    // the await would find it filled and the undelivered frame would be lost.
    pending_.reset();
    const std::string channel = co_await deliver(link_, f, true);
    if (channel.empty()) {
      // A send meanwhile may have left a newer frame waiting; that one stays.
      if (!pending_) pending_ = std::move(f);
      // While the link is down no further report is built; urgent_ stays set for a later tick.
      co_return;
    }
    std::lock_guard guard(lock_);
    // Marked with the time the frame was made, not the time it was delivered, so the urgent gap
    // runs from the former.
    sent_[reader::text_or_empty(reader::member(f, "why"))] = reader::text_or_empty(reader::member(f, "at"));
  }
  if (urgent_) {
    std::optional<DateTime> last;
    {
      std::lock_guard guard(lock_);
      if (auto it = sent_.find("error"); it != sent_.end()) {
        try {
          last = parse_ts(it->second);
        } catch (const std::exception&) {
          last.reset();  // unreadable counts as none
        }
      }
    }
    // Too soon after the last urgent report, the flag stays set and a later tick sends it. A new
    // day clears the sent marks, so the gap does not carry over midnight.
    if (!last || at - *last >= std::chrono::seconds(diagnostics::URGENT_GAP_S)) {
      // Cleared before the await, so a new fault recorded while sending sets it again instead of
      // being wiped out.
      urgent_ = false;
      co_await send("error");
    }
  }
  // Minutes since midnight in IST with the seconds cut: 18:45:30 gives 1125.
  const auto of_day = std::chrono::duration_cast<std::chrono::minutes>(at.astimezone(IST).time_of_day().to_duration());
  if (of_day >= diagnostics::DAILY_AT) {
    bool daily_sent = false;
    {
      std::lock_guard guard(lock_);
      daily_sent = sent_.contains("daily");
    }
    // If this fails there is no daily mark, but the frame waits in pending_; the next tick retries
    // it first and sets the mark once it is delivered.
    if (!daily_sent) co_await send("daily");
  }
}

boost::asio::awaitable<void> Diagnostics::run() {
  for (;;) {
    try {
      co_await tick();
    } catch (const std::exception& e) {
      own_log()->info("diagnostics: {}", e.what());
    }
    // Stands outside the try, so a failed tick still waits its turn, while an exception from the
    // sleep itself ends the loop.
    co_await net::sleep_for(diagnostics::TICK_EVERY_S);
  }
}

}  // namespace executor
