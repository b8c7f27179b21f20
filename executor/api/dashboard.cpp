// The state snapshot: one object with everything the dashboard draws, built
// from the store, the settings and the components' in-memory states without
// suspending, and the route table rows of the dashboard.
#include "executor/accounts/account_list.h"
#include "executor/accounts/account_sessions.h"
#include "executor/api/dashboard.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "executor/accounts/account_rows.h"
#include "executor/accounts/masters.h"
#include "executor/accounts/live_switch.h"
#include "executor/api/auth.h"
#include "executor/api/dashboard_routes.h"
#include "executor/api/https.h"
#include "executor/api/pair.h"
#include "executor/api/routes.h"
#include "executor/certs/manager.h"
#include "executor/core/features.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/core/util.h"
#include "executor/core/version.h"
#include "executor/engine/engine.h"
#include "executor/engine/notices/notices.h"
#include "executor/engine/operations/last_mtm.h"
#include "executor/engine/records/records.h"
#include "executor/ledger/positions.h"
#include "executor/ledger/marks.h"
#include "executor/ledger/plans.h"
#include "executor/ledger/views.h"
#include "executor/net/http_server.h"
#include "executor/autologin/autologin.h"
#include "executor/pair/pair.h"
#include "executor/server/core.h"
#include "executor/sources/signal_source.h"
#include "executor/sources/tradingview.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/sync/sync.h"

namespace executor {

using net::HttpRequest;
using net::HttpResponse;
using reader::counts;
using reader::member;
using dash::today;

namespace {

constexpr size_t STATE_NOTICES = 30;

// Alerts received since India midnight, by result; an empty or null result
// counts as "pending" (both kinds add up under it).
Json alert_counts(const AlertCounts& kept) {
  Json counts = Json::object();
  for (const auto& [result, n] : kept.results()) {
    const std::string key = result.empty() ? "pending" : result;
    counts[key] = counts.value(key, int64_t{0}) + n;
  }
  return counts;
}

int64_t working_count(Store& S) {
  return Views(S).working_orders();
}

Json newest_notices(Store& S) {
  Json out = Json::array();
  const Json all = Notices::stored(S);
  if (!all.is_array()) return out;
  for (const Json& n : all) {
    if (out.size() == STATE_NOTICES) break;
    if (!n.is_object()) continue;
    out.push_back(Json{{"ts", dash::member_or_null(n, "ts")},
                       {"level", dash::member_or_null(n, "level")},
                       {"text", dash::member_or_null(n, "text")}});
  }
  return out;
}

Json realized(Store& S) {
  return dash::as_list(Positions(S).realized());
}

Json mtm_summary(Store& S) {
  Json last = LastMtm(S).record();
  if (!last.is_object()) return Json::object();
  last.erase("lines");
  return last;
}

Json pending_plans(Store& S) {
  Json out = Json::array();
  for (const PlanRow& p : Plans(S).all()) out.push_back(p.to_json());
  return out;
}

Json tv_sources(Core& core) {
  Json out = Json::array();
  if (!features::enabled("tradingview")) return out;
  for (Json s : core.tv().sources()) {
    if (s.is_object()) s.erase("secret_hash");
    out.push_back(std::move(s));
  }
  return out;
}


Json resync_state(Core& core) {
  const auto running = core.sync().resync_running();
  const auto& last = core.sync().resync_last();
  return Json{{"running", running ? Json(*running) : Json()}, {"last", last ? *last : Json()}};
}

}  // namespace

// ---- stored-row reading

namespace dash {

std::string today(Core& core) { return core.clock().local_now().date_str(); }

Json as_list(std::vector<Json> rows) {
  Json out = Json::array();
  for (Json& r : rows) out.push_back(std::move(r));
  return out;
}

Json decoded(const Json& column) {
  if (!column.is_string() || column.get_ref<const std::string&>().empty()) return nullptr;
  try {
    return loads(column.get_ref<const std::string&>());
  } catch (const JsonError&) {
    return nullptr;
  }
}

Instrument instrument(const Json& inst) {
  if (!inst.is_object()) return Instrument();
  try {
    return Instrument::from_dict(inst);
  } catch (const std::invalid_argument&) {
    return Instrument();
  }
}

std::string shown_message(const Json& message) {
  if (!message.is_string()) return "";
  const auto& m = message.get_ref<const std::string&>();
  return m.starts_with('{') ? "" : m;
}

int64_t bounded(int64_t limit, int64_t cap) { return std::clamp<int64_t>(limit, 0, cap); }

}  // namespace dash

// ---- snapshot pieces

Json _accounts(Core& core) { return loads(accounts_text(core)); }

namespace {

// Null while the broker has a symbol list to trade on; else the failed
// download and when an order tries it again: until then every order that
// needs a symbol is refused, which the account shows rather than a log line.
Json symbol_list_trouble(Core& core, const std::string& broker) {
  const std::optional<MasterTrouble> t = core.masters().trouble(broker);
  if (!t) return nullptr;
  return Json{{"error", t->error},
              {"failed_at", iso(DateTime::from_timestamp(t->failed_at))},
              {"retry_at", iso(DateTime::from_timestamp(t->retry_at))}};
}

}  // namespace

std::string accounts_text(Core& core, std::optional<DateTime>* turns) {
  const Json off = reader::list_at(*core.settings().shared_section("auto_login"), "off");
  const DateTime now = core.wall_clock().now();
  return core.account_list().list_text([&](const AccountRow& row, std::string& out) {
    const std::string& ref = row.account_ref;
    add_member_text(out, "sync", core.sync().status_of(row));
    add_member_text(out, "auto_login", core.autologin().status(row));
    add_member_text(out, "auto_login_off", std::find(off.begin(), off.end(), Json(ref)) != off.end());
    add_member_text(out, "symbol_list", symbol_list_trouble(core, row.broker));
    if (!turns) return;
    const auto at = core.account_sessions().session_turns_at(row, now);
    if (at && (!*turns || *at < **turns)) *turns = at;
  });
}

Json _money_today(Core& core) {
  const std::string day = today(core);
  Json out = Json::array();
  std::map<std::pair<std::string, std::string>, size_t> at;
  for (const MoneyMark& m : Marks(core.store()).money_of_day(day)) {
    auto [it, fresh] = at.try_emplace({m.strategy, m.account_ref}, out.size());
    if (fresh) out.push_back(Json{{"strategy", m.strategy}, {"account_ref", m.account_ref}});
    out[it->second][m.stop ? "stop" : "state"] = dash::decoded(m.text);
  }
  return out;
}

namespace {

// The first whole minute after `t`: the market-hour windows and the day turn
// at whole minutes (India time is a whole number of minutes off UTC).
DateTime next_minute(const DateTime& t) {
  return DateTime{std::chrono::floor<std::chrono::minutes>(t.instant) + std::chrono::minutes(1), t.offset};
}

// The snapshot's members that come from the store alone, whatever the user,
// as the text of consecutive members of the answer (no braces): the large
// part of the answer is written once per change rather than per request.
// `expiring` is set when a strategy row's leg counts turn by the clock today.
std::string stored_members(Core& core, const std::string& day, AlertCounts& alerts, bool& expiring) {
  Store& S = core.store();
  alerts.read(day);
  Json out = Json::object();
  out["strategies"] = _strategies(core, &alerts, &expiring);
  out["counts"] = alert_counts(alerts);
  out["working_orders"] = working_count(S);
  out["notices"] = newest_notices(S);
  out["pnl"] = realized(S);
  out["mtm_last"] = mtm_summary(S);
  out["money"] = _money_today(core);
  out["pending_confirm"] = pending_plans(S);
  std::string text = answer_text(out);
  return text.substr(1, text.size() - 2);
}

// The stored members of the last answer, kept until a table they were read
// from may have changed (a write of this process, a rollback, another
// connection's commit: the store's table versions move with each) or the
// day turns, and on a day a held contract expires, until the next minute:
// its leg turns from open to expired at its close, a whole minute, with no
// write. The settings live in the key-value table, so a settings change
// moves its version too. Asked inside the snapshot's read transaction, so
// the versions and the rows belong to one moment.
class StateCache {
 public:
  explicit StateCache(Store& store) : alerts_(store) {}
  const std::string& members(Core& core, const std::string& day) {
    std::vector<std::uint64_t> key = versions(core.store(), STORED);
    if (!members_ || key != key_ || day != day_ || !members_hold(core)) {
      members_.reset();
      bool expiring = false;
      members_ = stored_members(core, day, alerts_, expiring);
      key_ = std::move(key);
      day_ = day;
      if (expiring) {
        members_until_ = next_minute(core.clock().local_now());
      } else {
        members_until_.reset();
      }
    }
    return *members_;
  }
  // The account list's text, kept while its tables and the in-memory states
  // it reads hold still and until the first moment one of its members may
  // read otherwise by the clock: a login turning "expiring" or "expired",
  // a stream's market hours (or test window) opening or closing, the day's
  // automatic-login state giving way to the next day's. The sessions and
  // the logins' day go by the accounts' clock, the market hours by the
  // machine clock; each is watched on its own.
  const std::string& accounts(Core& core) {
    if (accounts_ && accounts_hold(core)) return *accounts_;
    accounts_.reset();
    AccountsKey key = accounts_key(core);
    const DateTime wall = core.wall_clock().now();
    const DateTime local = core.clock().local_now();
    std::optional<DateTime> turns;
    accounts_ = accounts_text(core, &turns);
    wall_until_ = turns ? std::min(*turns, next_minute(wall)) : next_minute(wall);
    const auto window = core.sync().window_turns_at(local);
    local_until_ = window ? std::min(*window, next_minute(local)) : next_minute(local);
    accounts_key_ = key;
    return *accounts_;
  }
  // Whether every stored piece and the account list are as they would be
  // written now: then the answer needs no text written at all.
  bool holds(Core& core) const {
    return still(core.store()) && accounts_ && accounts_hold(core) && members_ && day_ == today(core) &&
           members_hold(core);
  }
  // The TradingView sources' text, kept while the key-value table they are
  // stored in holds still.
  const std::string& tv_sources(Core& core) {
    const std::uint64_t kv = core.store().version("kv");
    if (!tv_text_ || kv != tv_kv_) {
      tv_text_ = answer_text(executor::tv_sources(core));
      tv_kv_ = kv;
    }
    return *tv_text_;
  }
  // Whether no table the answer reads (the stored members' and the account
  // list's) may have changed since `read_all` was last called: then every
  // piece read from them is kept, and the answer needs no read transaction.
  bool still(Store& store) const { return answered_ && *answered_ == versions(store, READ); }
  // Called first inside the answer's read transaction.
  void read_all(Store& store) { answered_ = versions(store, READ); }

 private:
  static constexpr const char* STORED[] = {"alerts", "orders", "book", "kv", "strategies", "pending_confirm"};
  static constexpr const char* READ[] = {"alerts", "orders", "book", "kv", "strategies", "pending_confirm", "accounts"};
  template <std::size_t N>
  static std::vector<std::uint64_t> versions(Store& store, const char* const (&tables)[N]) {
    std::vector<std::uint64_t> out;
    out.reserve(N);
    for (const char* t : tables) out.push_back(store.version(t));
    return out;
  }
  // What the account list is read from besides the clock: its tables (the
  // rows; roles, settings, logins' day states and postback marks in the
  // key-value table), the accounts' and the order sync's in-memory states,
  // the engine's book reads and the live switch.
  struct AccountsKey {
    std::uint64_t accounts = 0, kv = 0, book = 0, sync = 0, reads = 0, masters = 0;
    bool live = false;
    bool operator==(const AccountsKey&) const = default;
  };
  static AccountsKey accounts_key(Core& core) {
    return {core.store().version("accounts"), core.store().version("kv"),         core.account_list().shown_version(),
            core.sync().shown_version(),      core.engine().tracking().book_reads_version(),
            core.masters().shown_version(),   live_allowed()};
  }
  bool members_hold(Core& core) const { return !members_until_ || core.clock().local_now() < *members_until_; }
  bool accounts_hold(Core& core) const {
    return accounts_key(core) == accounts_key_ && core.wall_clock().now() < wall_until_ &&
           core.clock().local_now() < local_until_;
  }
  std::optional<std::string> accounts_;
  AccountsKey accounts_key_;
  DateTime wall_until_, local_until_;
  std::vector<std::uint64_t> key_;
  std::string day_;
  std::optional<std::string> members_;
  std::optional<DateTime> members_until_;
  std::optional<std::vector<std::uint64_t>> answered_;
  std::optional<std::string> tv_text_;
  std::uint64_t tv_kv_ = 0;
  AlertCounts alerts_;
};

// The answer as it went on the wire, sent again byte for byte while what it
// was made of stays the same, under a strong ETag: a process-wide random
// prefix (no earlier run's tag matches) and a count of the answers made. Its
// "now" is the moment the answer was made, so an unchanged answer keeps it
// within the India day for at most NOW_KEPT: that bounds how late the
// dashboard's clock may show, while a browser polling every few seconds
// mostly gets 304.
class KeptAnswer {
 public:
  static constexpr std::chrono::seconds NOW_KEPT{10};
  KeptAnswer() : tag_prefix_('"' + to_hex(random_bytes(6)) + '-') {}
  // `content` is the answer with an empty "now".
  void take(Core& core, std::string content) {
    if (content == content_ && fresh(core)) return;
    content_ = std::move(content);
    stamp(core);
  }
  // The same content again: written anew only once its "now" is too old.
  void keep(Core& core) {
    if (!fresh(core)) stamp(core);
  }
  const std::string& bytes() const { return bytes_; }
  const std::string& etag() const { return etag_; }

 private:
  bool fresh(Core& core) const {
    return std::chrono::steady_clock::now() - made_ < NOW_KEPT && core.clock().local_now().date_str() == day_;
  }
  void stamp(Core& core) {
    made_ = std::chrono::steady_clock::now();
    const DateTime now = core.clock().local_now();
    bytes_ = stamped(content_, iso(now));
    day_ = now.date_str();
    etag_ = tag_prefix_ + std::to_string(++made_count_) + '"';
  }
  // The first `"now":""` is the top-level member: only the constant app,
  // version and build texts come before it, and inside a text a quote is
  // always escaped.
  static std::string stamped(const std::string& content, const std::string& now) {
    static constexpr std::string_view EMPTY = "\"now\":\"\"";
    const std::size_t at = content.find(EMPTY);
    if (at == std::string::npos) return content;
    std::string out;
    out.reserve(content.size() + now.size());
    out.append(content, 0, at + EMPTY.size() - 1);
    out += now;
    out.append(content, at + EMPTY.size() - 1);
    return out;
  }
  std::string tag_prefix_;
  std::string content_;
  std::string bytes_;
  std::string etag_;
  std::string day_;
  std::chrono::steady_clock::time_point made_{};
  std::uint64_t made_count_ = 0;
};

// If-None-Match names the tag (weakly compared, as the header asks) or "*".
bool names_tag(std::string_view header, std::string_view etag) {
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    std::string_view one = trim_view(header.substr(0, comma), " \t");
    if (one.starts_with("W/")) one.remove_prefix(2);
    if (one == "*" || one == etag) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

// The members read from memory and the settings.
Json live_members(Core& core) {
  // The three sections read, each merged once per stored text, rather than
  // the whole document merged afresh for every answer.
  const auto orders_cfg = core.settings().shared_section("orders");
  const auto new_strategy = core.settings().shared_section("new_strategy");
  const auto sources_cfg = core.settings().shared_section("sources");
  const std::string product = reader::text_or_empty(member(*orders_cfg, "product"));
  const Json* auto_paper = member(*new_strategy, "auto_paper");
  const Json& sources = sources_cfg->is_object() ? *sources_cfg : reader::empty_map();
  const bool tv_on = features::enabled("tradingview") && counts(member(reader::object_at(sources, "tradingview"), "enabled"));

  Json out = Json::object();
  out["app"] = APP_NAME;
  out["version"] = VERSION;
  out["ui_build"] = UI_BUILD();
  out["now"] = "";  // stamped by the kept answer
  out["live_allowed"] = live_allowed();
  out["kill_all"] = core.engine().decider().kill_all();
  out["default_product"] = product.empty() ? "NRML" : product;
  out["server_mode"] = certs::CertManager::server_mode();
  out["dev_keys"] = core.dev_keys().is_object() && !core.dev_keys().empty();
  out["dev_mode"] = env_or_empty("EXECUTOR_DEV") == "1";
  out["features"] = features::flags();
  out["auto_paper"] = auto_paper ? counts(auto_paper) : true;
  out["tradingview_enabled"] = tv_on;
  out["signal"] = core.signal().status();
  return out;
}

// The members after the account list, which is written as text of its own.
Json live_after_accounts(Core& core) { return Json{{"pair", pair_view(core)}, {"resync", resync_state(core)}}; }

// The members read from memory: few and small, so once one of their
// versions moved they are compared as values with the last answer's rather
// than written. Those that move with the clock (the pair's quiet time and
// gate, the peer link's ages) move their owners' versions at their turns.
struct Live {
  Json head;   // app to signal
  Json after;  // pair and resync
  Json disk;   // disk_warning: kept in memory, since the store is what fails
  bool operator==(const Live&) const = default;
};

Live live(Core& core) { return {live_members(core), live_after_accounts(core), disk_warning(core.store())}; }

// What the live members are read from, as versions their owners move and
// values cheap to read: while it stays equal the live members read as they
// did, so an unchanged answer builds none of them. The settings are in the
// key-value table; the switches in the environment are read each time.
struct LiveKey {
  std::uint64_t kv = 0, signal = 0, pair = 0, link = 0, resync = 0;
  bool kill_all = false;
  std::optional<DiskFault> disk;
  std::array<std::string, 4> env;
  bool operator==(const LiveKey&) const = default;
};

LiveKey live_key(Core& core) {
  const std::optional<DiskTrouble> trouble = core.store().disk_trouble();
  return {core.store().version("kv"),
          core.signal().status_version(),
          core.pair().status_version(),
          core.peerlink().status_version(),
          core.sync().resync_version(),
          core.engine().decider().kill_all(),
          trouble ? std::optional(trouble->fault) : std::nullopt,
          {env_or_empty("EXECUTOR_FEATURES"), env_or_empty(LIVE_ENV), env_or_empty("EXECUTOR_TLS"),
           env_or_empty("EXECUTOR_DEV")}};
}

// The answer's text: the live members, the stored ones, the TradingView
// sources last, in the order the interface has always had them.
std::string snapshot(Core& core, StateCache& cache, const Live& live) {
  std::string text = answer_text(live.head);
  text.pop_back();  // the closing brace
  text += ",\"accounts\":";
  text += cache.accounts(core);
  const std::string after = answer_text(live.after);
  text += ',';
  text.append(after, 1, after.size() - 2);
  text += ',';
  text += cache.members(core, today(core));
  text += ",\"tv_sources\":";
  text += cache.tv_sources(core);
  text += ",\"disk_warning\":";
  text += answer_text(live.disk);
  text += '}';
  return text;
}

// While the disk fails the store's reads: what is held in memory, so that
// the interface can still show the trouble.
std::string from_memory(Core& core) {
  Json out = live_members(core);
  out["disk_warning"] = disk_warning(core.store());
  return answer_text(out);
}

// The route's kept pieces and its last answer with the live members it was
// written from.
struct StateKept {
  explicit StateKept(Store& store) : cache(store) {}
  StateCache cache;
  KeptAnswer answer;
  std::optional<Live> live;
  std::optional<LiveKey> key;  // what `live` was read from
};

// Twenty-odd reads, all as of one moment and under one take of the store;
// while no table they come from has moved, every stored piece is kept and
// the answer runs no statement at all. Whether anything changed is told
// before any text is written: from the tables' versions, the in-memory
// states' versions, the moments the clock-driven members turn next, and,
// only when one of the live members' versions moved, their values; an
// unchanged answer goes out as it was (304 to a client holding its tag).
void bring_up_to_date(Core& core, StateKept& kept) {
  // An unchanged answer reaches no file, and a changed one may be read from
  // pages held in memory: the disk is asked first, so that the first answer
  // after it failed says so. The key is taken after the tables' versions
  // are looked at, since that look may be what meets the fault.
  core.store().look_at_disk();
  const bool holds = kept.cache.holds(core);
  LiveKey key = live_key(core);
  if (kept.key && *kept.key == key && holds) return kept.answer.keep(core);
  // The key is kept only with the answer written from it: a failure on the
  // way leaves the next request to look again.
  Live shown = live(core);
  if (kept.live && *kept.live == shown && holds) {
    kept.key = std::move(key);
    return kept.answer.keep(core);
  }
  std::string text;
  if (kept.cache.still(core.store())) {
    text = snapshot(core, kept.cache, shown);
  } else {
    core.store().read([&] {
      kept.cache.read_all(core.store());
      text = snapshot(core, kept.cache, shown);
    });
  }
  kept.answer.take(core, std::move(text));
  kept.live = std::move(shown);
  kept.key = std::move(key);
}

Route state(Core& core, StateKept& kept, HttpRequest& req) {
  try {
    bring_up_to_date(core, kept);
  } catch (const DbError& e) {
    if (!disk_fault(e.code())) throw;
    // An answer from memory is never kept as the whole one: the next
    // request reads the store again.
    kept.answer.take(core, from_memory(core));
    kept.live.reset();
    kept.key.reset();
  }
  HttpResponse res;
  const auto asked = req.header("If-None-Match");
  if (asked && names_tag(*asked, kept.answer.etag())) {
    res.status = 304;
  } else {
    res = HttpResponse::bytes(kept.answer.bytes(), "application/json");
  }
  res.set_header("ETag", kept.answer.etag());
  // Kept by the browser, but asked again (If-None-Match) every time.
  res.set_header("Cache-Control", "no-cache");
  co_return res;
}

}  // namespace

void add_dashboard_routes(Core& core, net::HttpServer& app) {
  app.route({"GET"}, "/api/state", [&core, kept = std::make_shared<StateKept>(core.store())](HttpRequest& req) {
    return state(core, *kept, req);
  });
  app.route({"GET"}, "/api/activity", bound(core, activity));
  app.route({"GET"}, "/api/market", bound(core, market));
  add_https_routes(core, app);
  // 34-40: the pair routes with the peer sync endpoint.
  add_pair_routes(core, app);
  app.route({"GET"}, "/api/updates", bound(core, updates_get));
  app.route({"POST"}, "/api/updates/check", bound(core, updates_check));
  app.route({"POST"}, "/api/updates/install", bound(core, updates_install));
  app.route({"POST"}, "/api/quit", bound(core, quit_executor));
  app.route({"GET"}, "/api/machine", bound(core, machine_get));
  app.route({"POST"}, "/api/machine/detect", bound(core, machine_detect));
  app.route({"GET"}, "/api/alerts", bound(core, alerts));
  app.route({"GET"}, "/api/orders", bound(core, orders));
  app.route({"GET"}, "/api/positions", bound(core, positions));
  app.route({"GET"}, "/api/audit", bound(core, audit));
}

}  // namespace executor
