// The book-read scheduler: every STEP_S, one pass over the account rows that
// starts stream tasks and book and funds reads. A pass never waits.
#include <spdlog/spdlog.h>

#include <chrono>

#include "executor/accounts/account_rows.h"
#include "executor/accounts/account_sessions.h"
#include "executor/accounts/reads.h"
#include "executor/brokers/base.h"
#include "executor/brokers/registry.h"
#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/store/store.h"
#include "executor/sync/sync.h"

namespace executor {

namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A failing row is logged at most this often per account.
constexpr double ROW_LOG_EVERY_S = 60;

}  // namespace

BookSync::BookSync(SyncEngine& engine, const SyncSources& accounts, Settings& settings, Store& store, Clock& clock,
                   boost::asio::any_io_executor ex, Mono mono, Sleep sleep)
    : engine_(engine),
      accounts_(accounts),
      settings_(settings),
      store_(store),
      clock_(clock),
      mono_(mono ? std::move(mono) : Mono(steady_seconds)),
      sleep_(sleep ? std::move(sleep) : Sleep(net::sleep_for)),
      tasks_(std::move(ex)) {
  stream_task_ = [this](std::string ref) { return _stream(std::move(ref)); };
}

BookSync::~BookSync() = default;

boost::asio::awaitable<void> BookSync::run() {
  stopped_ = false;  // a run after a stop starts again
  engine_.book_sync(this);
  while (!stopped_) {
    try {
      step();
    } catch (const std::exception& e) {
      LOG_WARN(sync::logger(), "sync: {}", e.what());
    }
    co_await sleep_(sync::STEP_S);
  }
}

void BookSync::stop() {
  stopped_ = true;
  engine_.book_sync(nullptr);
  for (auto& [ref, task] : _tasks) task.cancel();
  tasks_.cancel_all();
}

boost::asio::awaitable<void> BookSync::join() { co_await tasks_.join(); }

void BookSync::step() {
  const bool window = in_window();
  const double now = mono();
  const SyncCfg base = defaults();  // the settings are read once a step, not once a row
  std::set<std::string> seen;
  for (const AccountRow& row : accounts_.rows.rows({.with_roles = false})) {
    const std::string& ref = row.account_ref;
    seen.insert(ref);
    try {
      step_row(row, window, now, base);
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
      row_failed(ref, e, now);
    }
  }
  std::vector<std::string> gone;
  for (const auto& [ref, task] : _tasks)
    if (!seen.contains(ref)) gone.push_back(ref);
  for (const auto& ref : gone) {
    _tasks[ref].cancel();
    _tasks.erase(ref);
    streams_.erase(ref);
    ++shown_;
  }
}

// One row's failure (a broken column, an adapter lookup) must not keep the
// rows after it from being served.
void BookSync::row_failed(const std::string& ref, const std::exception& e, double now) {
  auto it = failed_logged_.find(ref);
  if (it != failed_logged_.end() && now - it->second < ROW_LOG_EVERY_S) return;
  failed_logged_[ref] = now;
  LOG_WARN(sync::logger(), "sync: {}", e.what());
}

bool BookSync::logged_in(const AccountRow& row) {
  if (row.paper() || !row.enabled || row.draft) return false;
  return session_valid(row);
}

bool BookSync::session_valid(const AccountRow& row) const { return accounts_.sessions.may_trade(row); }

// From the row's broker, without another read of the row.
const brokers::BrokerDriver* BookSync::driver_of(const std::string& broker) {
  try {
    return &brokers::get(broker);
  } catch (const std::exception&) {
    return nullptr;  // no adapter loaded: no stream
  }
}

void BookSync::step_row(const AccountRow& row, bool window, double now, const SyncCfg& base) {
  const std::string& ref = row.account_ref;
  const bool paper = row.paper();
  const bool live_ok = logged_in(row);
  bool want = live_ok && window && sync::supports_stream(driver_of(row.broker));
  if (auto p = _parked.find(ref); p != _parked.end()) {
    if (p->second == (row.session ? Json(*row.session) : Json()))
      want = false;
    else
      _parked.erase(p), ++shown_;
  }
  stream_decision(ref, row, want);

  const auto every = read_every(ref, row, live_ok, window, base);
  const auto last = _last_read.find(ref);
  const bool due = _nudged.contains(ref) || (every && now - (last == _last_read.end() ? 0.0 : last->second) >= *every);
  if (due && !_reading.contains(ref)) {
    _nudged.erase(ref);
    _reading.insert(ref);
    _last_read[ref] = now;
    tasks_.spawn(_read(ref));
  }

  const bool funds = live_ok || (paper && row.enabled);
  if (funds && !_funds_reading.contains(ref)) {
    const double fevery = window && !paper ? sync::FUNDS_MARKET_S : sync::FUNDS_IDLE_S;
    const auto at = _funds_at.find(ref);
    if (now - (at == _funds_at.end() ? sync::NEVER_FUNDS : at->second) >= fevery) {
      _funds_at[ref] = now;
      _funds_reading.insert(ref);
      tasks_.spawn(_read_funds(ref));
    }
  }
}

void BookSync::stream_decision(const std::string& ref, const AccountRow& row, bool want) {
  auto task = _tasks.find(ref);
  const bool running = task != _tasks.end() && !task->second.done();
  if (want) {
    if (!running && stream_task_) _tasks[ref] = tasks_.spawn(stream_task_(ref));
    return;
  }
  if (running) {
    task->second.cancel();
    off(ref, row);
    return;
  }
  auto st = streams_.find(ref);
  if (!_parked.contains(ref) && st != streams_.end() && st->second.value("status", "") != "off") off(ref, row);
}

void BookSync::off(const std::string& ref, const AccountRow& row) {
  streams_[ref] = Json{{"status", "off"}, {"reason", _why_off(row)}, {"since", iso()}};
  ++shown_;
}

std::optional<double> BookSync::read_every(const std::string& ref, const AccountRow& row, bool live_ok, bool window,
                                           const SyncCfg& base) {
  const SyncCfg c = risk_cfg(Json(row.risk), base);
  const bool connected = live(ref);
  if (engine_.has_working(ref)) return connected ? c.idle_s : c.active_s;
  if (!(live_ok && window)) return std::nullopt;
  double every = connected ? std::max(c.idle_s, sync::CONNECTED_IDLE_S) : c.idle_s;
  const Json r = engine_.book_reads(ref);
  const Json* ok = reader::member(r, "ok");
  if (ok && ok->is_boolean() && !ok->get<bool>()) every = std::max(every, sync::FAILED_IDLE_S);
  return every;
}

boost::asio::awaitable<void> BookSync::_read(std::string ref) {
  struct Done {
    BookSync& s;
    const std::string& ref;
    ~Done() {
      try {
        s._check_login(ref);
      } catch (const std::exception& e) {
        sync::logger()->info("book read {}: {}", ref, e.what());
      }
      s._reading.erase(ref);
      s._last_read[ref] = s.mono();
    }
  } done{*this, ref};
  try {
    co_await engine_.poll_account(ref, true);
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    sync::logger()->info("book read {}: {}", ref, e.what());
  }
}

boost::asio::awaitable<void> BookSync::_read_funds(std::string ref) {
  struct Done {
    BookSync& s;
    const std::string& ref;
    ~Done() {
      s._funds_reading.erase(ref);
      s._funds_at[ref] = s.mono();
    }
  } done{*this, ref};
  try {
    co_await accounts_.reads.funds(ref);
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    sync::logger()->info("funds read {}: {}", ref, e.what());
  }
}

}  // namespace executor
