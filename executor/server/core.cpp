#include "executor/server/core.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string_view>

#include "executor/accounts/accounts.h"
#include "executor/accounts/recorder.h"
#include "executor/autologin/autologin.h"
#include "executor/brokers/paper/venue.h"
#include "executor/certs/manager.h"
#include "executor/cloud/cloud.h"
#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/core/platform.h"
#include "executor/core/signing.h"
#include "executor/core/text.h"
#include "executor/core/versions.h"
#include "executor/diagnostics/diagnostics.h"
#include "executor/engine/engine.h"
#include "executor/net/loop.h"
#include "executor/net/machine.h"
#include "executor/pair/pair.h"
#include "executor/pair/peerlink.h"
#include "executor/reports/reporter.h"
#include "executor/server/sessions/sessions.h"
#include "executor/server/sync_engine.h"
#include "executor/server/ticker.h"
#include "executor/sources/report_port.h"
#include "executor/sources/signal_source.h"
#include "executor/sources/source_engine.h"
#include "executor/sources/tradingview.h"
#include "executor/store/journal_cap.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"
#include "executor/updates/updater.h"

namespace executor {

namespace {

// Step 7: the signal service's section, with the old "webhook" delivery
// turned into the one the executor now uses.
Json signal_service_section(Settings& settings) {
  auto section = [&] { return reader::object_at(settings.section("sources"), "zentrovia"); };
  if (reader::text_or_empty(reader::member(section(), "delivery")) == "webhook")
    settings.update(Json{{"sources", {{"zentrovia", {{"delivery", "websocket"}}}}}});
  return section();
}

// Funds are read only when asked, and the last reading lives in memory: the
// sessions the store kept count again at once after a restart, so each
// account logged in then has its funds read once, for the dashboard.
boost::asio::awaitable<void> read_restored_funds(Reads& reads, AccountRows& rows, Engine& engine) {
  std::vector<std::string> refs;
  for (const AccountRow& row : rows.rows({.enabled_only = true, .settled_only = true, .with_roles = false}))
    if (engine.decider().logged_in(row)) refs.push_back(row.account_ref);
  for (const std::string& ref : refs) {
    try {
      co_await reads.funds(ref);
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
      LOG_WARN(log::get("executor.app"), "funds of {} at start: {}", ref, e.what());
    }
  }
}

}  // namespace

Json dev_keys(const Json& src) {
  const Json& from_settings = reader::object_at(src, "dev_keys");
  Json out = from_settings.empty() ? Json::object() : from_settings;
  const std::string env = env_or_empty("EXECUTOR_DEV_KEYS");
  std::string_view items = env;
  while (!items.empty()) {
    size_t comma = items.find(',');
    std::string_view item = items.substr(0, comma);
    items = comma == std::string_view::npos ? std::string_view() : items.substr(comma + 1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    out[trim(item.substr(0, eq))] = trim(item.substr(eq + 1));
  }
  return out;
}

Core::Core(boost::asio::any_io_executor ex, std::string dir, SourceEngine* alerts)
    : ddir(dir.empty() ? data_dir() : std::move(dir)), source_engine(alerts), ex_(std::move(ex)) {
  // The wiring in build order: each stage is built from the ones above it,
  // and its hooks into earlier stages are set where it is built.
  brokers::PaperVenue& paper = brokers::paper_venue();
  // 1-2: the database.
  store = std::make_unique<Store>(platform::utf8_under(ddir, "executor.db"));
  // The build's commits (a new folder's marks, paper account and install id;
  // a restart's settled orders) go to the log unsynced: whoever serves makes
  // them durable with one sync before the first request (see the header).
  store->unsynced([&] {
    build_storage();             // journal cap, vault, settings, key ring
    build_accounts(paper);       // accounts and recorder; the paper exchange's books
    build_engine(paper);         // engine over both; orders a stopped run left settled
    build_sources();             // signal-service and TradingView sources into the engine
    build_reporting_and_sync();  // reporter and order sync over the engine, each told of the other
    build_services();            // automatic login, diagnostics (an engine listener), sessions
    build_certs_and_updates();   // certificates; updater, with the engine's and link's update hooks
    build_pair();                // pair, cloud, peer link; the pair's gate on accounts and engine
  });
  route_tasks = std::make_unique<net::TaskGroup>(ex_);  // 30: tasks, local_token and bind_host start empty
}

void Core::build_storage() {
  // Other programs' commits are looked at once per turn of the loop, not
  // per request and reader (the store says why that is sound).
  store->glance_per_turn(
      [ex = ex_] {
        const auto* io = ex.target<boost::asio::io_context::executor_type>();
        return io && io->running_in_this_thread();
      },
      [ex = ex_](std::function<void()> forget) { boost::asio::post(ex, std::move(forget)); });
  journal_cap = std::make_unique<JournalCap>(*store);
  // 3: the vault, whose new key file is on disk before the mark below.
  vault = std::make_unique<Vault>(ddir);
  // 4: the vault's key format, recorded once.
  VaultMarks(*store).record_format();
  // 5-6: settings and clock (`clock` is a plain member).
  settings = std::make_unique<Settings>(*store);
  // 7-8: the signal service's keys, pinned.
  const Json section = signal_service_section(*settings);
  keyring = std::make_unique<KeyRing>(reader::object_at(section, "pinned_keys"));
  // 9: development keys, offered unpinned; the ring refuses what it must.
  dev_keys = env_or_empty("EXECUTOR_DEV") == "1" ? executor::dev_keys(section) : Json::object();
  for (const auto& [kid, key] : dev_keys.items()) keyring->add(kid, key);
}

void Core::build_accounts(brokers::PaperVenue& paper) {
  // 10: accounts.
  account_owners = std::make_unique<AccountOwners>(*store, *vault, *settings);
  account_rows = &account_owners->rows;
  account_roles = &account_owners->roles;
  account_sessions = &account_owners->sessions;
  driver_accounts = &account_owners->drivers;
  account_health = &account_owners->health;
  account_changes = &account_owners->changes;
  account_list = &account_owners->list;
  wall_clock = &account_owners->wall;
  account_parts = std::make_unique<AccountParts>(*store, *account_owners, ex_, std::string(), paper);
  broker_client = &account_parts->client;
  gateway = &account_parts->gateway;
  masters = &account_parts->masters;
  profiles = &account_parts->profiles;
  login = &account_parts->login;
  reads = &account_parts->reads;
  // 11: the traffic recorder (accounts.recorder).
  recorder = std::make_unique<Recorder>(*settings, ddir, account_rows);
  gateway->set_recorder(recorder.get());
  // 12-13: the paper exchange's saved books, the paper account, no stale drafts.
  paper.attach(*store);
  account_changes->ensure_paper();
  account_changes->drop_stale_drafts();
}

void Core::build_engine(brokers::PaperVenue& paper) {
  // 14: the engine, then the paper orders the restored exchange no longer
  //     holds.
  engine = std::make_unique<Engine>(*store, *settings, clock, *keyring,
                                    TradingAccounts{*account_rows, *account_roles, *account_sessions, *driver_accounts,
                                                    *gateway, *masters, *reads, paper},
                                    ex_);
  engine->tracking().paper_orphans();
  _vault_notice();
  // Live orders a stopped run left unsent or unanswered, settled before any
  // task can read a book or place an order.
  engine->placement().resume_orders();
}

void Core::build_sources() {
  // 15: the signal source, bound to the engine through its interface; it
  //     registers its acknowledgement sink and notice handler there.
  engine_source = std::make_unique<EngineSource>(*engine, *account_rows, *account_roles);
  if (!source_engine) source_engine = engine_source.get();
  signal = std::make_unique<SignalSource>(*source_engine, *store, *settings, *vault, clock, *keyring);
  // 16: the TradingView source.
  tv = std::make_unique<TradingViewSource>(*source_engine, *store, clock, journal_cap.get());
}

void Core::build_reporting_and_sync() {
  // 17: the reporter, over the engine, the accounts and the link.
  auto reports = std::make_unique<reports::Reporter>(
      *engine, *store, *settings,
      reports::ReportSources{*account_rows, *account_roles, *account_sessions, *account_health, *driver_accounts,
                             *masters, *profiles, *reads},
      *signal, ex_);
  reports_ = reports.get();
  reporter = std::move(reports);
  built_reporter_ = reporter.get();
  // 18: the machine identity the link announces.
  signal->set_machine([this] { return driver_accounts->machine(); });
  // 19: the order sync (sync.reports and reports.sync join with the reporter).
  sync_engine = std::make_unique<EngineForSync>(*engine);
  sync = std::make_unique<BookSync>(
      *sync_engine,
      SyncSources{*account_rows, *account_sessions, *driver_accounts, *gateway, *broker_client, *reads, *profiles},
      *settings, *store, clock, ex_);
  sync->set_reporter(reports_);
  reports_->set_sync(sync.get());
}

void Core::build_services() {
  // 20: automatic login, whose notices go out as the engine's; the pair's
  //     login skip joins with the pair.
  autologin = std::make_unique<AutoLogin>(
      AutoLoginSources{*account_rows, *account_sessions, *driver_accounts, *login, *profiles, *wall_clock}, *settings,
      *store,
      [this](const std::string& level, const std::string& text, const std::optional<std::string>& problem,
             const std::string& account) { engine->notices().notify(level, text, nullptr, problem, "", account); });
  // 21: the diagnostics, whose event handler is the engine's last listener
  //     (the reporter's, added at 17, goes before it).
  diagnostics = std::make_unique<Diagnostics>(
      *store, *settings, *account_rows, *account_sessions,
      DiagnosticsLink{[this](Json frame) { return signal->send_report(std::move(frame)); },
                      [this] { return signal->identity(); }});
  engine->notices().add_listener([this](const std::string& kind, const Json& d) { diagnostics->on_event(kind, d); });
  // 22: sign-in sessions.
  sessions = std::make_unique<Sessions>(*store);
}

void Core::build_certs_and_updates() {
  // 23: the certificate manager, which reads the machine identity through
  //     the accounts and sends its notices as the engine's.
  certs = std::make_unique<::executor::certs::CertManager>(
      ex_, *settings, *store,
      ::executor::certs::ManagerPorts{
          [this] { return driver_accounts->detected(); },
          [this](Json id) { driver_accounts->set_detected(std::move(id)); },
          [this] { return driver_accounts->machine(); },
          [this](const std::string& level, const std::string& text) { engine->notices().notify(level, text); }},
      ddir);
  // 24: the updater, the engine's update request, the order sync's resync
  //     and the signal source's update hooks.
  updater = std::make_unique<Updater>(
      *settings, *store, ex_,
      [this] {
        for (const std::string& ref : account_rows->refs())
          if (engine->tracking().has_working(ref)) return true;
        return false;
      },
      [this](const std::string& level, const std::string& text) { engine->notices().notify(level, text); }, ddir);
  engine->operations().set_update_request(
      [this](const std::string& who, bool anyway, const DateTime& now) { return updater->request(who, anyway, now); });
  updater->resync_running = [this] { return sync->resync_running(); };
  signal->set_on_update_required([this](const std::string& v) { updater->require(v); });
  signal->set_on_update_recommended([this](const std::string& v) { updater->recommend(v); });
  // 25: a rollback the launcher reports, once; the version it names and one
  //     that never came up are not installed again.
  const std::string rolled_back = _rolled_back_notice();
  updater->refuse_failed_installs(rolled_back);
  // The launcher's report is gone from its file: its notice and refusal are
  // on disk before anything else is done.
  if (!rolled_back.empty()) store->sync_log();
}

void Core::build_pair() {
  // 26: the pair.
  pair = std::make_unique<Pair>(*settings, *store, *vault, *engine,
                                PairSources{*account_rows, *account_sessions, *account_changes, *profiles, *login});
  // 27: the cloud executor, asking for the install id and the channel
  //     whenever it needs them.
  cloud = std::make_unique<cloud::Cloud>(
      *store, *vault, *settings, [this] { return signal->install_id(); }, [this] { return _channel(); }, ex_);
  cloud->unreachable_notice = [this](const std::string& text) { engine->notices().notify("warn", text); };
  // 28: the pair's wiring; one gate serves the broker calls and the engine.
  pair->eligible = [this](const AccountRow& row) { return autologin->eligible(row); };
  pair->install_id = signal->install_id();
  pair->restart = [this] { return _restart_for_pair(); };
  pair->sync = sync.get();
  signal->set_pair(pair.get(), nullptr);
  gateway->set_order_gate([this] { return pair->block_reason(); });
  engine->decider().set_pair_block([this] { return pair->block_reason(); });
  autologin->skip = [this](const AccountRow& row) { return pair->skip_login(row); };
  // 29: the peer link; a saved session kicks it before the engine hears of
  //     the login, and a session it merges restarts that account's stream.
  peerlink = std::make_unique<PeerLink>(
      *pair, *account_rows, *account_sessions, *driver_accounts, *store, *settings,
      [this](const std::string& level, const std::string& text) { engine->notices().notify(level, text); }, ex_);
  signal->set_pair(pair.get(), peerlink.get());
  account_sessions->set_on_session_saved([this](const std::string& ref) {
    peerlink->kick();
    engine->operations().on_login(ref);
  });
  peerlink->on_applied = [this](const std::string& ref) { sync->reopen(ref); };
}

Core::~Core() = default;

std::string Core::_rolled_back_notice() {
  namespace fs = std::filesystem;
  const fs::path file = platform::utf8_path(updater->app_dir()) / "rolled_back.json";
  Json report;
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) return "";
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    report = loads(text);
  } catch (const JsonError&) {
    return "";  // left in place, unread
  }
  std::error_code ec;
  if (!fs::remove(file, ec) || ec) return "";
  const std::string bad = reader::text_at(report, "bad");
  const std::string back_to = reader::text_at(report, "back_to");
  engine->notices().notify("warn",
                 "Update " + bad + " didn't start properly, so the executor went back to " +
                     (back_to.empty() ? std::string("its built-in version") : back_to) +
                     ". It won't be installed again.",
                 nullptr, std::string("update_rolled_back"));
  return bad;
}

void Core::_vault_notice() {
  // The original key file put back: the keys set aside while it was missing
  // open again and are the accounts' keys once more.
  if (const std::vector<std::string> back = account_changes->restore_set_aside(); !back.empty()) {
    std::string names;
    for (const std::string& ref : back) names += (names.empty() ? "" : ", ") + ref;
    engine->notices().notify("info",
                   "The vault key " + vault->key_path() + " opens the keys set aside for " +
                       std::to_string(back.size()) + (back.size() == 1 ? " account (" : " accounts (") + names +
                       "): they are in use again. The keys typed in while this key was missing are kept aside.",
                   Json{{"key_file", vault->key_path()}, {"accounts", back}});
  }
  const std::vector<std::string> refs = account_changes->unopened();
  if (refs.empty()) {
    // Every saved key opens again: a notice that said some did not is over.
    Notices::forget(*store, [](const std::string& text) {
      return text.starts_with("The vault key ") && text.find(" does not open the saved keys of ") != std::string::npos;
    });
    VaultMarks(*store).forget_told();
    return;
  }
  std::string names;
  for (const std::string& ref : refs) names += (names.empty() ? "" : ", ") + ref;
  const std::string seen = vault->key_path() + ": " + names;
  if (VaultMarks(*store).told(seen)) return;
  const std::string& file = vault->key_path();
  engine->notices().notify("warn",
                 "The vault key " + file + " does not open the saved keys of " + std::to_string(refs.size()) +
                     (refs.size() == 1 ? " account (" : " accounts (") + names + ")" +
                     (vault->made_key() ? ": the file was missing, so a new key was made at this start" : "") +
                     ". Stop the executor, put back the vault.key that belongs to this database (the one saved with "
                     "the backup of the data folder it came from) and start again. Until then these accounts have no "
                     "keys or login here; their stored keys are kept, and keys typed in again are sealed under the "
                     "new key with the old ones kept aside.",
                 Json{{"key_file", file}, {"accounts", refs}}, std::string("vault_key_mismatch"));
  VaultMarks(*store).note_told(seen);
}

bool Core::_restart_for_pair() {
  const std::string kind = update_kind();
  if (std::find(INSTALLABLE.begin(), INSTALLABLE.end(), kind) == INSTALLABLE.end()) return false;
  if (!updater->server) return false;
  updater->stop_with(RESTART_CODE, "restart for the executor pair");
  return true;
}

std::string Core::_channel() const {
  std::string url = reader::text_at(settings->section("updates"), "url");
  while (!url.empty() && url.back() == '/') url.pop_back();
  std::vector<std::string_view> parts;
  for (std::string_view rest = url;;) {
    const size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.size() >= 2 && parts.back() == "manifest.json") {
    const std::string_view folder = parts[parts.size() - 2];
    if (folder == "stable" || folder == "test") return std::string(folder);
  }
  return "stable";
}

boost::asio::awaitable<void> Core::start() {
  // 1: from here on warnings, errors and crashes are collected.
  diagnostics->install();
  // 2: the machine identity, known before any task runs.
  Json identity = co_await machine::detect(false);
  driver_accounts->set_detected(std::move(identity));
  // 3: the ten tasks, in this order, each joining with its component:
  //    Diagnostics.run, the ticker, SignalSource.run, SignalSource.resync_loop,
  //    CertManager.renew_loop, Reporter.run, BookSync.run, AutoLogin.run,
  //    Updater.run, PeerLink.run; then the one reading of the restored
  //    sessions' funds.
  tasks.push_back(net::spawn(ex_, diagnostics->run()));
  // The ticker: the first tick at once, then timing.poll_s after each ends.
  // The summaries of capped failure rows go out with the ticks; one that
  // cannot be written must not cost the engine its tick.
  tasks.push_back(net::spawn(ex_, tick_loop(
                                      [this] {
                                        try {
                                          journal_cap->flush();
                                        } catch (const std::exception& e) {
                                          LOG_WARN(log::get("executor.app"), "journal summaries: {}", e.what());
                                        }
                                        return engine->operations().tick();
                                      },
                                      *settings)));
  tasks.push_back(net::spawn(ex_, signal->run()));
  tasks.push_back(net::spawn(ex_, signal->resync_loop()));
  tasks.push_back(net::spawn(ex_, certs->renew_loop()));
  // The reporter runs unless its place was given to another one (tests).
  if (reports_ && reporter.get() != built_reporter_) {
    reports_ = nullptr;
    sync->set_reporter(nullptr);
  }
  if (reports_) tasks.push_back(net::spawn(ex_, reports_->run()));
  tasks.push_back(net::spawn(ex_, sync->run()));
  autologin_task_ = net::spawn(ex_, autologin->run());
  tasks.push_back(autologin_task_);
  tasks.push_back(net::spawn(ex_, updater->run()));
  tasks.push_back(net::spawn(ex_, peerlink->run()));
  tasks.push_back(net::spawn(ex_, read_restored_funds(*reads, *account_rows, *engine)));
}

namespace {

// Runs one of the stop's saves; on a disk that fails, says what was not
// saved instead of failing the stop: the steps after it still run.
void save_at_stop(Store& store, const char* what, const std::function<void()>& save) {
  try {
    save();
  } catch (const DbError& e) {
    const std::optional<DiskFault> fault = disk_fault(e.code());
    if (!fault) throw;
    LOG_WARN(log::get("executor"), "{} not saved at the stop: the disk of {} {}", what, store.path, disk_words(*fault));
  }
}

}  // namespace

boost::asio::awaitable<void> Core::stop() {
  for (auto& t : tasks) t.cancel();
  std::exception_ptr failed;
  try {
    // 2-3: the day's diagnostics are kept; lines logged while the streams
    //      close are not collected.
    save_at_stop(*store, "the day's diagnostics were", [this] { diagnostics->save(); });
    diagnostics->uninstall();
    // 4: the order sync, whose tasks must end before it goes.
    sync->stop();
    co_await sync->join();
    // Automatic login, whose attempt may be using the broker client.
    if (autologin_task_.valid()) co_await autologin_task_.wait();
    // The reporter's deltas, positions and book reports, which read brokers too.
    if (reports_) co_await reports_->stop();
    // 5: the broker HTTP client (with the accounts' own background work).
    co_await broker_client->stop();
  } catch (...) {
    failed = std::current_exception();
  }
  // No task outlives Core, whatever a step above did: the link's own tasks
  // and the engine's order tasks go too.
  for (auto& t : tasks) co_await t.wait();
  co_await cloud->stop();  // the cloud executor's long action, if one runs
  co_await route_tasks->stop();
  co_await certs->stop();
  co_await signal->stop_tasks();
  co_await engine->placement().tasks().stop();
  try {
    save_at_stop(*store, "the counts of refused requests were", [this] { journal_cap->flush(true); });
  } catch (const std::exception&) {
    if (!failed) failed = std::current_exception();
  }
  if (failed) std::rethrow_exception(failed);
}

}  // namespace executor
