// Operator resyncs: which accounts a request covers, the per-scope
// cooldowns, the resyncs under way, and the resync itself, which rereads each
// account's book, funds and (hard) profile one after the other.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "executor/accounts/account_rows.h"
#include "executor/accounts/account_sessions.h"
#include "executor/accounts/profiles.h"
#include "executor/accounts/reads.h"
#include "executor/brokers/base.h"
#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/core/text.h"
#include "executor/store/store.h"
#include "executor/sync/sync.h"

namespace executor {

namespace {

constexpr double BUSY_WAIT_S = 5;
constexpr double REOPEN_CHECK_S = 0.25;
constexpr std::size_t ERROR_CHARS = 200;
constexpr const char* UNREAD_BOOK = "the broker's order book could not be read";

std::string one_account(const std::optional<std::string>& account_ref) { return account_ref.value_or(""); }

// Seconds left on a scope's cooldown; none left when it never had one.
double left(const std::map<std::string, double>& until, const std::string& scope, double now) {
  const auto it = until.find(scope);
  return it == until.end() ? 0.0 : it->second - now;
}

// The "done" row's counts over the results.
Json tally(const std::string& id, const Json& results) {
  std::int64_t ok = 0;
  std::int64_t failed = 0;
  for (const auto& [ref, rec] : results.items()) (sync::_ok(rec) ? ok : failed) += 1;
  return Json{{"id", id}, {"ok", ok}, {"failed", failed}};
}

}  // namespace

namespace sync {

std::shared_ptr<spdlog::logger> logger() { return log::get("executor.sync"); }

std::string _cut_error(std::string_view text) { return cut_utf8(text, ERROR_CHARS); }

bool _ok(const Json& rec) {
  const Json* ok = reader::member(rec, "ok");
  return ok && ok->is_boolean() && ok->get<bool>();
}

void _journal(Store& store, const std::string& kind, const std::string& status, Json detail) {
  TrafficFields f;
  f.kind = kind;
  f.status = status;
  f.detail = std::move(detail);
  store.traffic("broker", "in", "", f);
}

}  // namespace sync

std::vector<std::string> BookSync::resync_scope(const std::optional<std::string>& account_ref) {
  const std::string only = one_account(account_ref);
  std::vector<std::string> refs;
  for (std::string& ref : accounts_.rows.refs({.enabled_only = true, .settled_only = true})) {
    if (only.empty() || ref == only) refs.push_back(std::move(ref));
  }
  return refs;
}

std::optional<std::string> BookSync::resync_running() const {
  if (_running.empty()) return std::nullopt;
  return _running.front().first;
}

int BookSync::resync_wait(const std::optional<std::string>& account_ref) {
  const double now = mono();
  const std::string one = one_account(account_ref);
  double w = left(_resync_until, "*", now);
  if (!one.empty()) w = std::max(w, left(_resync_until, one, now));
  const bool busy = one.empty() ? !_running.empty() : std::any_of(_running.begin(), _running.end(), [&](const auto& r) {
    return std::find(r.second.begin(), r.second.end(), one) != r.second.end();
  });
  if (busy) w = std::max(w, BUSY_WAIT_S);
  // A fraction below a thousandth of a second is dropped, the rest rounds up.
  return w <= 0 ? 0 : static_cast<int>(w + 0.999);
}

void BookSync::start_resync(std::vector<std::string> refs, std::string resync_id, std::string who,
                            std::optional<std::string> account_ref, bool hard) {
  const std::string one = one_account(account_ref);
  _resync_until[one.empty() ? "*" : one] = mono() + sync::RESYNC_COOLDOWN_S;
  set_running(resync_id, refs);
  tasks_.spawn(resync_task(std::move(refs), std::move(resync_id), std::move(who), hard));
}

boost::asio::awaitable<void> BookSync::resync_task(std::vector<std::string> refs, std::string resync_id,
                                                   std::string who, bool hard) {
  try {
    co_await full_resync(std::move(refs), resync_id, std::move(who), hard);
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    LOG_WARN(sync::logger(), "resync {}: {}", resync_id, e.what());
  }
}

// A later resync with the same id takes the entry's place, as a map would.
void BookSync::set_running(const std::string& resync_id, const std::vector<std::string>& refs) {
  ++resync_version_;
  for (auto& [id, list] : _running)
    if (id == resync_id) {
      list = refs;
      return;
    }
  _running.emplace_back(resync_id, refs);
}

void BookSync::end_running(const std::string& resync_id, const std::vector<std::string>& refs) {
  std::erase_if(_running, [&](const auto& r) { return r.first == resync_id; });
  ++resync_version_;
  for (const auto& ref : refs) _books.erase(ref);
}

void BookSync::add_session_and_feed(const std::vector<std::string>& refs, Json& results) {
  for (const auto& ref : refs) {
    const auto row = accounts_.rows.get(ref);
    if (!row || !results.contains(ref)) continue;
    Json& rec = results[ref];
    rec["session"] = reader::text_of(accounts_.sessions.session_info(*row), {"status"});
    const Json f = feed(ref).value_or(Json::object());
    Json brief = Json::object();
    for (const char* k : {"kind", "connected", "detail"}) brief[k] = f.contains(k) ? f[k] : Json();
    rec["feed"] = std::move(brief);
  }
}

ResyncBooks BookSync::books_of(const std::vector<std::string>& refs) const {
  ResyncBooks books;
  for (const auto& ref : refs) {
    const auto it = _books.find(ref);
    books[ref] = it == _books.end() ? std::nullopt : it->second;
  }
  return books;
}

boost::asio::awaitable<Json> BookSync::full_resync(std::vector<std::string> refs, std::string resync_id,
                                                   std::string who, bool hard) {
  set_running(resync_id, refs);
  // Runs on every ending, errors and cancellation included.
  struct CleanUp {
    BookSync& s;
    const std::string& id;
    const std::vector<std::string>& refs;
    bool done = false;
    void run() {
      if (!done) s.end_running(id, refs);
      done = true;
    }
    ~CleanUp() { run(); }
  } clean{*this, resync_id, refs};

  Json started = {{"id", resync_id}, {"accounts", refs}, {"by", who}};
  if (hard) started["hard"] = true;
  sync::_journal(store_, "resync", "started", std::move(started));

  std::vector<std::string> reopened;
  if (hard)
    for (const auto& ref : refs)
      if (reopen(ref)) reopened.push_back(ref);

  Json results = Json::object();
  for (const auto& ref : refs) {
    Json rec = co_await resync_one(ref, hard);
    results[ref] = std::move(rec);
  }

  if (hard) {
    co_await await_reopened(reopened);
    add_session_and_feed(refs, results);
  }

  if (reports_) {
    auto reported = reports_->resync(refs, resync_id, std::move(results), books_of(refs), hard);
    results = co_await std::move(reported);
  }

  clean.run();
  resync_last_ = Json{{"id", resync_id}, {"at", iso()}, {"accounts", results}, {"by", who}};
  ++resync_version_;
  sync::_journal(store_, "resync", "done", tally(resync_id, results));
  co_return results;
}

// One account of a resync: book, funds, and for a hard resync on a live
// login the profile.
boost::asio::awaitable<Json> BookSync::resync_one(const std::string& ref, bool hard) {
  const auto row = accounts_.rows.get(ref);
  if (!row) co_return Json{{"ok", false}, {"error", "account missing"}};
  const std::shared_ptr<const brokers::BookCopy> book = co_await engine_.poll_account(ref, true);
  const Json read = engine_.book_reads(ref);
  const bool ok = book && reader::counts(reader::member(read, "ok"));
  Json rec = {{"ok", ok}};
  if (!ok) {
    const std::string error = reader::text_of(read, {"error"});
    rec["error"] = error.empty() ? UNREAD_BOOK : error;
  }
  try {
    co_await accounts_.reads.funds(ref);
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    rec["funds_error"] = sync::_cut_error(e.what());
  }
  if (hard && !row->paper() && session_valid(*row)) {
    const Json profile = co_await accounts_.profiles.refresh(ref);
    const std::string error = reader::text_of(profile, {"error"});
    if (!error.empty()) {
      rec["profile_error"] = sync::_cut_error(error);
      const std::string session = row->session.value_or("");
      // The broker ended this login: it counts as logged out until the next.
      if (sync::_is_auth(error) && !session.empty()) accounts_.sessions.mark_session_ended(ref, session);
    }
  }
  // The report takes the records read; a resync is rare, so the copy is too.
  _books[ref] = book ? std::optional(book->orders()) : std::nullopt;
  co_return rec;
}

// A reopened account is still starting while the scheduler's new stream
// task for it runs and has not yet left "connecting".
bool BookSync::starting(const std::string& ref) const {
  const auto task = _tasks.find(ref);
  if (task == _tasks.end() || task->second.done()) return false;
  const auto st = streams_.find(ref);
  if (st == streams_.end()) return true;
  const std::string status = reader::text_of(st->second, {"status"});
  return status.empty() || status == "connecting";
}

// Counted from the end of the reads, so slow reads don't eat the wait.
boost::asio::awaitable<void> BookSync::await_reopened(const std::vector<std::string>& reopened) {
  const double deadline = mono() + sync::REOPEN_WAIT_S;
  const auto any_starting = [&] {
    return std::any_of(reopened.begin(), reopened.end(), [&](const auto& ref) { return starting(ref); });
  };
  while (mono() < deadline && any_starting()) co_await sleep_(REOPEN_CHECK_S);
}

int BookSync::funds_refresh_wait(const std::optional<std::string>& account_ref) {
  const double now = mono();
  const std::string one = one_account(account_ref);
  double w = left(_funds_until, "*", now);
  if (!one.empty()) w = std::max(w, left(_funds_until, one, now));
  return w <= 0 ? 0 : static_cast<int>(w) + 1;
}

void BookSync::start_funds_refresh(std::vector<std::string> refs, std::string refresh_id, std::string who,
                                   std::optional<std::string> account_ref) {
  const std::string one = one_account(account_ref);
  _funds_until[one.empty() ? "*" : one] = mono() + sync::FUNDS_REFRESH_COOLDOWN_S;
  tasks_.spawn(funds_task(std::move(refs), std::move(refresh_id), std::move(who)));
}

boost::asio::awaitable<void> BookSync::funds_task(std::vector<std::string> refs, std::string refresh_id,
                                                  std::string who) {
  try {
    co_await funds_refresh(std::move(refs), refresh_id, std::move(who));
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    LOG_WARN(sync::logger(), "funds refresh {}: {}", refresh_id, e.what());
  }
}

}  // namespace executor
