#include "executor/pair/pair.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include "executor/accounts/account_sessions.h"
#include "executor/brokers/base.h"
#include "executor/accounts/account_rows.h"
#include "executor/brokers/registry.h"
#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/core/text.h"
#include "executor/core/util.h"
#include "executor/engine/engine.h"
#include "executor/ledger/plans.h"
#include "executor/ledger/views.h"
#include "executor/pair/kept.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"

namespace executor {

namespace {

constexpr double DEFAULT_FENCE_S = 10;
constexpr int64_t STATE_AGE_LIMIT_S = 120;
constexpr std::size_t READY_WHY_MAX = 300;

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool truthy(const Json& f, std::string_view key) { return reader::counts(reader::member(f, key)); }

// A count the service sent: whole numbers, also as text; anything else 0.
int64_t whole_count(const Json* v) {
  if (!v || v->is_null() || v->is_boolean()) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    return std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15 ? static_cast<int64_t>(d) : 0;
  }
  if (!v->is_string()) return 0;
  const std::string t = trim(v->get_ref<const std::string&>());
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  return ec == std::errc() && end == t.data() + t.size() ? n : 0;
}

}  // namespace

std::string account_label(const AccountRow& row) { return row.label.empty() ? row.broker : row.label; }

Pair::Pair(Settings& settings_, Store& store_, Vault& vault_, Engine& engine_, const PairSources& accounts_,
           Monotonic mono)
    : settings(settings_),
      store(store_),
      vault(vault_),
      engine(engine_),
      accounts(accounts_),
      mono_(mono ? std::move(mono) : Monotonic(steady_seconds)) {
  state_seq = PairKept(store).sent_seq();
}

double Pair::now_mono() const { return mono_(); }

// ---- roles and the gate

Json Pair::cfg() {
  Json section = settings.section("pair");
  return section.is_object() ? section : Json::object();
}

PairRole Pair::role_kind() {
  const auto section = settings.shared_section("pair");
  return role_of(section ? *section : reader::empty_map());
}

PairRole Pair::role_of(const Json& c) {
  if (!c.is_object()) return PairRole::single;
  const std::string r = reader::text_at(c, "role");
  if (r != "primary" && r != "backup") return PairRole::single;
  if (reader::text_at(c, "id").empty()) return PairRole::single;
  return r == "primary" ? PairRole::primary : PairRole::backup;
}

std::string Pair::role() {
  switch (role_kind()) {
    case PairRole::primary: return "primary";
    case PairRole::backup: return "backup";
    case PairRole::single: break;
  }
  return "single";
}

bool Pair::paired() { return role_kind() != PairRole::single; }

double Pair::fence_s() {
  const auto section = settings.shared_section("pair");
  return fence_of(section ? *section : reader::empty_map());
}

double Pair::fence_of(const Json& c) {
  const Json* v = reader::member(c, "fence_s");
  if (reader::blank(v)) return DEFAULT_FENCE_S;
  std::optional<double> s;
  if (v->is_number() && !v->is_boolean()) {
    s = v->get<double>();
  } else if (v->is_string()) {
    const std::string t = trim(v->get_ref<const std::string&>());
    double d = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    if (!t.empty() && ec == std::errc() && end == t.data() + t.size()) s = d;
  }
  if (!s || !std::isfinite(*s)) {
    // A setting the fence cannot read keeps the default fence, so an active
    // executor still stops when it loses the service.
    const std::string shown = v->is_string() ? v->get<std::string>() : dumps(*v);
    if (bad_fence_.insert(shown).second)
      log::get("executor.pair")->warn("pair fence_s {} is no number; using {} s", shown, DEFAULT_FENCE_S);
    return DEFAULT_FENCE_S;
  }
  return *s == 0 ? DEFAULT_FENCE_S : *s;
}

std::string Pair::block_reason() {
  // One read of the settings serves the role and the fence: the gate runs
  // before every order call and signal.
  const auto section = settings.shared_section("pair");
  const Json& c = section ? *section : reader::empty_map();
  if (role_of(c) == PairRole::single) return "";
  if (!active) return STANDBY_SENTENCE;
  if (phase == "taking_over") return TAKING_OVER_SENTENCE;
  if (!last_frame || now_mono() - *last_frame >= fence_of(c)) return FENCED_SENTENCE;
  return "";
}

void Pair::heard() { last_frame = now_mono(); }

// ---- frames and status

Json Pair::hello() {
  if (!paired()) return nullptr;
  return object_of("id", reader::text_at(cfg(), "id"), "role", role());
}

void Pair::on_welcome(const Json& p_in) {
  heard();
  const Json& p = p_in.is_object() ? p_in : reader::empty_map();
  if (!paired()) return;
  const bool was = active;
  active = truthy(p, "active");
  peer = object_of("connected", truthy(p, "peer_connected"), "version",
                   reader::text_or_empty(reader::member(p, "peer_version")), "role",
                   role() == "primary" ? "backup" : "primary");
  if (active && !was) active_since = iso();
  if (!active) active_since.reset();
}

void Pair::note_role(const Json& f) {
  PairKept(store).note_role(RoleNote{.active = truthy(f, "active"),
                                     .reason = reader::text_or_empty(reader::member(f, "reason")),
                                     .takeover = truthy(f, "takeover")});
}

void Pair::on_peer(const Json& f) {
  Json next = peer.is_object() ? peer : Json::object();
  next["connected"] = truthy(f, "connected");
  const std::string r = reader::text_or_empty(reader::member(f, "role"));
  next["role"] = r.empty() ? reader::member_or_null(peer, "role") : Json(r);
  const std::string since = reader::text_or_empty(reader::member(f, "since"));
  next["since"] = since.empty() ? iso() : since;
  if (reader::member(f, "ready")) {
    next["ready"] = truthy(f, "ready");
    next["ready_why"] = reader::text_or_empty(reader::member(f, "why"));
  }
  const Json* logins = reader::member(f, "logins");
  if (logins && logins->is_object() && logins->contains("total"))
    next["logins"] = object_of("ok", whole_count(reader::member(*logins, "ok")), "total",
                               whole_count(reader::member(*logins, "total")));
  const std::string version = reader::text_or_empty(reader::member(f, "version"));
  if (!version.empty()) next["version"] = version;
  peer = std::move(next);
}

std::string Pair::idle_reason() {
  if (Plans(store).any()) return "an order is waiting for confirmation";
  // Orders the engine has made but not yet sent ("new") are working too:
  // handing over then would leave them to no one.
  for (const std::string& ref : accounts.rows.refs()) {
    if (engine.tracking().has_working(ref) ||
        Views(store).unsent_order(ref))
      return "an order is working at a broker";
  }
  return "";
}

void Pair::become_standby(const std::string& reason) {
  if (active) {
    std::string r = reason;
    std::replace(r.begin(), r.end(), '_', ' ');
    engine.notices().notify("info", "This executor is now on STANDBY (" + (r.empty() ? std::string("Zentrovia") : r) +
                              "): the other executor of the pair is the active one.");
  }
  active = false;
  active_since.reset();
  phase.clear();
}

const Pair::StoredStatus& Pair::stored_status() {
  const std::uint64_t kv = store.version("kv");
  if (!stored_status_ || stored_status_->kv != kv) {
    PairKept::ForStatus kept = PairKept(store).for_status();
    stored_status_ = StoredStatus{kv, std::move(kept.in), std::move(kept.out), std::move(kept.last_role)};
  }
  return *stored_status_;
}

Json Pair::status() {
  const StoredStatus& stored = stored_status();
  Json in = stored.in;
  if (!in.is_object()) in = Json::object();
  Json quiet = nullptr;
  if (last_frame) quiet = std::round((now_mono() - *last_frame) * 10) / 10;
  const bool is_paired = paired();
  Json state_in = nullptr;
  if (!in.empty())
    state_in = object_of("seq", reader::member_or_null(in, "seq"), "at", reader::member_or_null(in, "at"), "summary",
                         reader::member_or_null(in, "summary"), "error", reader::member_or_null(in, "error"));
  return object_of("role", role(), "paired", is_paired, "active", is_paired ? active : true, "active_since",
                   active_since ? Json(*active_since) : Json(), "phase", phase, "blocked", block_reason(),
                   "quiet_for_s", quiet, "fence_s", fence_s(), "peer", peer, "state_in", state_in, "state_out",
                   stored.out, "last_takeover", last_takeover, "ready",
                   is_paired && !active ? readiness() : Json(), "last_role", stored.last_role);
}

bool Pair::shown_still(const Shown& kept, double now) {
  if (kept.turns && now >= *kept.turns) return false;
  if (kept.kv != store.version("kv") || kept.active != active || kept.active_since != active_since ||
      kept.phase != phase || kept.last_frame != last_frame || kept.peer != peer || kept.last_takeover != last_takeover)
    return false;
  return !(paired() && !active);
}

std::optional<double> Pair::shown_turns(double now) {
  if (!last_frame) return std::nullopt;
  // The quiet time shows rounded to tenths: it reads otherwise once the
  // time since the frame passes the next half tenth.
  const double quiet = now - *last_frame;
  const double next_tenth = *last_frame + (std::floor(quiet * 10 + 0.5) + 0.5) / 10;
  const double fenced = *last_frame + fence_s();
  return fenced > now ? std::min(next_tenth, fenced) : next_tenth;
}

std::uint64_t Pair::status_version() {
  const double now = now_mono();
  if (shown_ && shown_still(*shown_, now)) return shown_version_;
  shown_ = Shown{store.version("kv"), active, active_since, phase, peer, last_takeover, last_frame, shown_turns(now)};
  return ++shown_version_;
}

// ---- readiness and logins

bool Pair::single_session(const AccountRow& row) {
  const brokers::BrokerDriver* d = brokers::DRIVERS.find(row.broker);
  return d && d->single_session;
}

bool Pair::skip_login(const AccountRow& row) { return paired() && !active && single_session(row); }

std::vector<std::string> Pair::_clients() {
  std::vector<std::string> out;
  const Json sources = settings.section("sources");
  const Json& z = reader::object_at(sources, "zentrovia");
  for (const Json& key : reader::list_at(z, "keys")) {
    std::string client = reader::text_at(key, "client");
    if (!client.empty()) out.push_back(std::move(client));
  }
  return out;
}

Json Pair::readiness() {
  std::vector<std::string> why;
  int64_t ok = 0, total = 0;
  for (const AccountRow& row :
       accounts.rows.rows({.enabled_only = true, .brokers_only = true, .with_roles = false, .without_texts = true})) {
    ++total;
    if (row.draft) {
      why.push_back(account_label(row) + " isn't set up here");
      continue;
    }
    if (accounts.sessions.may_trade(row) || (single_session(row) && eligible(row)))
      ++ok;
    else
      why.push_back(account_label(row) + " isn't logged in");
  }
  const Json in = PairKept(store).state_in();
  Json age = nullptr;
  const std::string at = reader::text_at(in, "at");
  if (!at.empty()) {
    try {
      const double s = std::chrono::duration<double>(now_ist() - parse_ts(at)).count();
      age = static_cast<int64_t>(std::llround(s));
    } catch (const std::invalid_argument&) {
    }
  }
  if (age.is_null())
    why.push_back("no state from the active executor yet");
  else if (age.get<int64_t>() > STATE_AGE_LIMIT_S)
    why.push_back("the active executor's state is " + std::to_string(age.get<int64_t>() / 60) + " min old");
  for (const Json& p : reader::list_at(reader::object_at(in, "summary"), "problems"))
    if (p.is_string()) why.push_back(p.get<std::string>());
  std::string text;
  for (const auto& w : why) text += (text.empty() ? "" : "; ") + w;
  return object_of("ready", why.empty(), "why", cut_utf8(text, READY_WHY_MAX), "logins",
                   object_of("ok", ok, "total", total), "state_age_s", age);
}

}  // namespace executor
