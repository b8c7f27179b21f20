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
    : ddir(dir.empty() ? data_dir() : std::move(dir)), source_engine_(alerts), ex_(std::move(ex)) {
  // The wiring in build order: each stage is built from the ones above it,
  // and its hooks into earlier stages are set where it is built.
  brokers::PaperVenue& paper = brokers::paper_venue();
  // 1-2: the database.
  store_ = std::make_unique<Store>(platform::utf8_under(ddir, "executor.db"));
  // The build's commits (a new folder's marks, paper account and install id;
  // a restart's settled orders) go to the log unsynced: whoever serves makes
  // them durable with one sync before the first request (see the header).
  store_->unsynced([&] {
    build_storage();             // journal cap, vault, settings, key ring
    build_accounts(paper);       // accounts and recorder; the paper exchange's books
    build_engine(paper);         // engine over both; orders a stopped run left settled
    build_sources();             // signal-service and TradingView sources into the engine
    build_reporting_and_sync();  // reporter and order sync over the engine, each told of the other
    build_services();            // automatic login, diagnostics (an engine listener), sessions
    build_certs_and_updates();   // certificates; updater, with the engine's and link's update hooks
    build_pair();                // pair, cloud, peer link; the pair's gate on accounts and engine
  });
  route_tasks_ = std::make_unique<net::TaskGroup>(ex_);  // 30: tasks, local_token and bind_host start empty
}

void Core::build_storage() {
  // Other programs' commits are looked at once per turn of the loop, not
  // per request and reader (the store says why that is sound).
  store_->glance_per_turn(
      [ex = ex_] {
        const auto* io = ex.target<boost::asio::io_context::executor_type>();
        return io && io->running_in_this_thread();
      },
      [ex = ex_](std::function<void()> forget) { boost::asio::post(ex, std::move(forget)); });
  journal_cap_ = std::make_unique<JournalCap>(*store_);
  // 3: the vault, whose new key file is on disk before the mark below.
  vault_ = std::make_unique<Vault>(ddir);
  // 4: the vault's key format, recorded once.
  VaultMarks(*store_).record_format();
  // 5-6: settings and clock (`clock` is a plain member).
  settings_ = std::make_unique<Settings>(*store_);
  // 7-8: the signal service's keys, pinned.
  const Json section = signal_service_section(*settings_);
  keyring_ = std::make_unique<KeyRing>(reader::object_at(section, "pinned_keys"));
  // 9: development keys, offered unpinned; the ring refuses what it must.
  dev_keys_ = env_or_empty("EXECUTOR_DEV") == "1" ? executor::dev_keys(section) : Json::object();
  for (const auto& [kid, key] : dev_keys_.items()) keyring_->add(kid, key);
}

void Core::build_accounts(brokers::PaperVenue& paper) {
  // 10: accounts.
  account_owners_ = std::make_unique<AccountOwners>(*store_, *vault_, *settings_);
  account_rows_ = &account_owners_->rows;
  account_roles_ = &account_owners_->roles;
  account_sessions_ = &account_owners_->sessions;
  driver_accounts_ = &account_owners_->drivers;
  account_health_ = &account_owners_->health;
  account_changes_ = &account_owners_->changes;
  account_list_ = &account_owners_->list;
  wall_clock_ = &account_owners_->wall;
  account_parts_ = std::make_unique<AccountParts>(*store_, *account_owners_, ex_, std::string(), paper);
  broker_client_ = &account_parts_->client;
  gateway_ = &account_parts_->gateway;
  masters_ = &account_parts_->masters;
  profiles_ = &account_parts_->profiles;
  login_ = &account_parts_->login;
  reads_ = &account_parts_->reads;
  // 11: the traffic recorder (accounts.recorder).
  recorder_ = std::make_unique<Recorder>(*settings_, ddir, account_rows_);
  gateway_->set_recorder(recorder_.get());
  // 12-13: the paper exchange's saved books, the paper account, no stale drafts.
  paper.attach(*store_);
  account_changes_->ensure_paper();
  account_changes_->drop_stale_drafts();
}

void Core::build_engine(brokers::PaperVenue& paper) {
  // 14: the engine, then the paper orders the restored exchange no longer
  //     holds.
  engine_ = std::make_unique<Engine>(*store_, *settings_, clock_, *keyring_,
                                     TradingAccounts{*account_rows_, *account_roles_, *account_sessions_,
                                                     *driver_accounts_, *gateway_, *masters_, *reads_, paper},
                                     ex_);
  engine_->tracking().paper_orphans();
  _vault_notice();
  // Live orders a stopped run left unsent or unanswered, settled before any
  // task can read a book or place an order.
  engine_->placement().resume_orders();
}

void Core::build_sources() {
  // 15: the signal source, bound to the engine through its interface; it
  //     registers its acknowledgement sink and notice handler there.
  engine_source_ = std::make_unique<EngineSource>(*engine_);
  if (!source_engine_) source_engine_ = engine_source_.get();
  signal_ = std::make_unique<SignalSource>(*source_engine_, SourceAccounts{*account_rows_, *account_roles_}, *store_, *settings_, *vault_, clock_, *keyring_);
  // 16: the TradingView source.
  tv_ = std::make_unique<TradingViewSource>(*source_engine_, *store_, clock_, journal_cap_.get());
}

void Core::build_reporting_and_sync() {
  // 17: the reporter, over the engine, the accounts and the link.
  auto reports = std::make_unique<reports::Reporter>(
      *engine_, *store_, *settings_,
      reports::ReportSources{*account_rows_, *account_roles_, *account_sessions_, *account_health_, *driver_accounts_,
                             *masters_, *profiles_, *reads_},
      *signal_, ex_);
  reports_ = reports.get();
  reporter_ = std::move(reports);
  built_reporter_ = reporter_.get();
  // 18: the machine identity the link announces.
  signal_->set_machine([this] { return driver_accounts_->machine(); });
  // 19: the order sync (sync.reports and reports.sync join with the reporter).
  sync_engine_ = std::make_unique<EngineForSync>(*engine_);
  sync_ = std::make_unique<BookSync>(*sync_engine_,
                                     SyncSources{*account_rows_, *account_sessions_, *driver_accounts_, *gateway_,
                                                 *broker_client_, *reads_, *profiles_},
                                     *settings_, *store_, clock_, ex_);
  sync_->set_reporter(reports_);
  reports_->set_sync(sync_.get());
}

void Core::build_services() {
  // 20: automatic login, whose notices go out as the engine's; the pair's
  //     login skip joins with the pair.
  autologin_ = std::make_unique<AutoLogin>(
      AutoLoginSources{*account_rows_, *account_sessions_, *driver_accounts_, *login_, *profiles_, *wall_clock_},
      *settings_, *store_,
      [this](const std::string& level, const std::string& text, const std::optional<std::string>& problem,
             const std::string& account) { engine_->notices().notify(level, text, nullptr, problem, "", account); });
  // 21: the diagnostics, whose event handler is the engine's last listener
  //     (the reporter's, added at 17, goes before it).
  diagnostics_ = std::make_unique<Diagnostics>(
      *store_, *settings_, *account_rows_, *account_sessions_,
      DiagnosticsLink{[this](Json frame) { return signal_->send_report(std::move(frame)); },
                      [this] { return signal_->identity(); }});
  engine_->notices().add_listener([this](const std::string& kind, const Json& d) { diagnostics_->on_event(kind, d); });
  // 22: sign-in sessions.
  sessions_ = std::make_unique<Sessions>(*store_);
}

void Core::build_certs_and_updates() {
  // 23: the certificate manager, which reads the machine identity through
  //     the accounts and sends its notices as the engine's.
  certs_ = std::make_unique<::executor::certs::CertManager>(
      ex_, *settings_, *store_,
      ::executor::certs::ManagerPorts{
          [this] { return driver_accounts_->detected(); },
          [this](Json id) { driver_accounts_->set_detected(std::move(id)); },
          [this] { return driver_accounts_->machine(); },
          [this](const std::string& level, const std::string& text) { engine_->notices().notify(level, text); }},
      ddir);
  // 24: the updater, the engine's update request, the order sync's resync
  //     and the signal source's update hooks.
  updater_ = std::make_unique<Updater>(
      *settings_, *store_, ex_,
      [this] {
        for (const std::string& ref : account_rows_->refs())
          if (engine_->tracking().has_working(ref)) return true;
        return false;
      },
      [this](const std::string& level, const std::string& text) { engine_->notices().notify(level, text); }, ddir);
  engine_->operations().set_update_request(
      [this](const std::string& who, bool anyway, const DateTime& now) { return updater_->request(who, anyway, now); });
  updater_->resync_running = [this] { return sync_->resync_running(); };
  signal_->set_on_update_required([this](const std::string& v) { updater_->require(v); });
  signal_->set_on_update_recommended([this](const std::string& v) { updater_->recommend(v); });
  // 25: a rollback the launcher reports, once; the version it names and one
  //     that never came up are not installed again.
  const std::string rolled_back = _rolled_back_notice();
  updater_->refuse_failed_installs(rolled_back);
  // The launcher's report is gone from its file: its notice and refusal are
  // on disk before anything else is done.
  if (!rolled_back.empty()) store_->sync_log();
}

void Core::build_pair() {
  // 26: the pair.
  pair_ =
      std::make_unique<Pair>(*settings_, *store_, *vault_, *engine_,
                             PairSources{*account_rows_, *account_sessions_, *account_changes_, *profiles_, *login_});
  // 27: the cloud executor, asking for the install id and the channel
  //     whenever it needs them.
  cloud_ = std::make_unique<cloud::Cloud>(
      *store_, *vault_, *settings_, [this] { return signal_->install_id(); }, [this] { return _channel(); }, ex_);
  cloud_->unreachable_notice = [this](const std::string& text) { engine_->notices().notify("warn", text); };
  // 28: the pair's wiring; one gate serves the broker calls and the engine.
  pair_->eligible = [this](const AccountRow& row) { return autologin_->eligible(row); };
  pair_->install_id = signal_->install_id();
  pair_->restart = [this] { return _restart_for_pair(); };
  pair_->sync = sync_.get();
  signal_->set_pair(pair_.get(), nullptr);
  gateway_->set_order_gate([this] { return pair_->block_reason(); });
  engine_->decider().set_pair_block([this] { return pair_->block_reason(); });
  autologin_->skip = [this](const AccountRow& row) { return pair_->skip_login(row); };
  // 29: the peer link; a saved session kicks it before the engine hears of
  //     the login, and a session it merges restarts that account's stream.
  peerlink_ = std::make_unique<PeerLink>(
      *pair_, *account_rows_, *account_sessions_, *driver_accounts_, *store_, *settings_,
      [this](const std::string& level, const std::string& text) { engine_->notices().notify(level, text); }, ex_);
  signal_->set_pair(pair_.get(), peerlink_.get());
  account_sessions_->set_on_session_saved([this](const std::string& ref) {
    peerlink_->kick();
    engine_->operations().on_login(ref);
  });
  peerlink_->on_applied = [this](const std::string& ref) { sync_->reopen(ref); };
}

Core::~Core() = default;

void Core::set_reporter(std::unique_ptr<ReportPort> reporter) { reporter_ = std::move(reporter); }

std::string Core::_rolled_back_notice() {
  namespace fs = std::filesystem;
  const fs::path file = platform::utf8_path(updater_->app_dir()) / "rolled_back.json";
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
  engine_->notices().notify("warn",
                            "Update " + bad + " didn't start properly, so the executor went back to " +
                                (back_to.empty() ? std::string("its built-in version") : back_to) +
                                ". It won't be installed again.",
                            nullptr, std::string("update_rolled_back"));
  return bad;
}

void Core::_vault_notice() {
  // The original key file put back: the keys set aside while it was missing
  // open again and are the accounts' keys once more.
  if (const std::vector<std::string> back = account_changes_->restore_set_aside(); !back.empty()) {
    std::string names;
    for (const std::string& ref : back) names += (names.empty() ? "" : ", ") + ref;
    engine_->notices().notify(
        "info",
        "The vault key " + vault_->key_path() + " opens the keys set aside for " + std::to_string(back.size()) +
            (back.size() == 1 ? " account (" : " accounts (") + names +
            "): they are in use again. The keys typed in while this key was missing are kept aside.",
        Json{{"key_file", vault_->key_path()}, {"accounts", back}});
  }
  const std::vector<std::string> refs = account_changes_->unopened();
  if (refs.empty()) {
    // Every saved key opens again: a notice that said some did not is over.
    Notices::forget(*store_, [](const std::string& text) {
      return text.starts_with("The vault key ") && text.find(" does not open the saved keys of ") != std::string::npos;
    });
    VaultMarks(*store_).forget_told();
    return;
  }
  std::string names;
  for (const std::string& ref : refs) names += (names.empty() ? "" : ", ") + ref;
  const std::string seen = vault_->key_path() + ": " + names;
  if (VaultMarks(*store_).told(seen)) return;
  const std::string& file = vault_->key_path();
  engine_->notices().notify(
      "warn",
      "The vault key " + file + " does not open the saved keys of " + std::to_string(refs.size()) +
          (refs.size() == 1 ? " account (" : " accounts (") + names + ")" +
          (vault_->made_key() ? ": the file was missing, so a new key was made at this start" : "") +
          ". Stop the executor, put back the vault.key that belongs to this database (the one saved with "
          "the backup of the data folder it came from) and start again. Until then these accounts have no "
          "keys or login here; their stored keys are kept, and keys typed in again are sealed under the "
          "new key with the old ones kept aside.",
      Json{{"key_file", file}, {"accounts", refs}}, std::string("vault_key_mismatch"));
  VaultMarks(*store_).note_told(seen);
}

bool Core::_restart_for_pair() {
  const std::string kind = update_kind();
  if (std::find(INSTALLABLE.begin(), INSTALLABLE.end(), kind) == INSTALLABLE.end()) return false;
  if (!updater_->server) return false;
  updater_->stop_with(RESTART_CODE, "restart for the executor pair");
  return true;
}

std::string Core::_channel() const {
  std::string url = reader::text_at(settings_->section("updates"), "url");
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
  diagnostics_->install();
  // 2: the machine identity, known before any task runs.
  Json identity = co_await machine::detect(false);
  driver_accounts_->set_detected(std::move(identity));
  // 3: the ten tasks, in this order, each joining with its component:
  //    Diagnostics.run, the ticker, SignalSource.run, SignalSource.resync_loop,
  //    CertManager.renew_loop, Reporter.run, BookSync.run, AutoLogin.run,
  //    Updater.run, PeerLink.run; then the one reading of the restored
  //    sessions' funds.
  tasks_.push_back(net::spawn(ex_, diagnostics_->run()));
  // The ticker: the first tick at once, then timing.poll_s after each ends.
  // The summaries of capped failure rows go out with the ticks; one that
  // cannot be written must not cost the engine its tick.
  tasks_.push_back(net::spawn(ex_, tick_loop(
                                       [this] {
                                         try {
                                           journal_cap_->flush();
                                         } catch (const std::exception& e) {
                                           LOG_WARN(log::get("executor.app"), "journal summaries: {}", e.what());
                                         }
                                         return engine_->operations().tick();
                                       },
                                       *settings_)));
  tasks_.push_back(net::spawn(ex_, signal_->run()));
  tasks_.push_back(net::spawn(ex_, signal_->resync_loop()));
  tasks_.push_back(net::spawn(ex_, certs_->renew_loop()));
  // The reporter runs unless its place was given to another one (tests).
  if (reports_ && reporter_.get() != built_reporter_) {
    reports_ = nullptr;
    sync_->set_reporter(nullptr);
  }
  if (reports_) tasks_.push_back(net::spawn(ex_, reports_->run()));
  tasks_.push_back(net::spawn(ex_, sync_->run()));
  autologin_task_ = net::spawn(ex_, autologin_->run());
  tasks_.push_back(autologin_task_);
  tasks_.push_back(net::spawn(ex_, updater_->run()));
  tasks_.push_back(net::spawn(ex_, peerlink_->run()));
  tasks_.push_back(net::spawn(ex_, read_restored_funds(*reads_, *account_rows_, *engine_)));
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
  for (auto& t : tasks_) t.cancel();
  std::exception_ptr failed;
  try {
    // 2-3: the day's diagnostics are kept; lines logged while the streams
    //      close are not collected.
    save_at_stop(*store_, "the day's diagnostics were", [this] { diagnostics_->save(); });
    diagnostics_->uninstall();
    // 4: the order sync, whose tasks must end before it goes.
    sync_->stop();
    co_await sync_->join();
    // Automatic login, whose attempt may be using the broker client.
    if (autologin_task_.valid()) co_await autologin_task_.wait();
    // The reporter's deltas, positions and book reports, which read brokers too.
    if (reports_) co_await reports_->stop();
    // 5: the broker HTTP client (with the accounts' own background work).
    co_await broker_client_->stop();
  } catch (...) {
    failed = std::current_exception();
  }
  // No task outlives Core, whatever a step above did: the link's own tasks
  // and the engine's order tasks go too.
  for (auto& t : tasks_) co_await t.wait();
  co_await cloud_->stop();  // the cloud executor's long action, if one runs
  co_await route_tasks_->stop();
  co_await certs_->stop();
  co_await signal_->stop_tasks();
  co_await engine_->placement().tasks().stop();
  try {
    save_at_stop(*store_, "the counts of refused requests were", [this] { journal_cap_->flush(true); });
  } catch (const std::exception&) {
    if (!failed) failed = std::current_exception();
  }
  if (failed) std::rethrow_exception(failed);
}

}  // namespace executor
