/*
 * Logs accounts in at their brokers on trading days, and on request. run() repeats tick(), which
 * checks settings and time window and hands one account after another to tick_account(); that
 * decides from the session and the account's day record whether a login is due and calls
 * attempt(), as run_now() does for a request. An attempt ends in succeeded(), awaiting_approval()
 * or failed(), which save the record and so settle when a later pass acts. The records share one
 * map in the key-value table, and the _busy set keeps the two callers off the same account.
 */
#include "executor/accounts/live_switch.h"
#include "executor/accounts/login.h"
#include "executor/accounts/profiles.h"
#include "executor/autologin/autologin.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <mutex>

#include "executor/accounts/account_rows.h"
#include "executor/accounts/account_sessions.h"
#include "executor/accounts/driver_accounts.h"
#include "executor/brokers/base.h"
#include "executor/autologin/kept.h"
#include "executor/brokers/registry.h"
#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/core/text.h"
#include "executor/net/loop.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"

namespace executor {


namespace {

// Signs the audit rows of single attempts, also those started through run_now; the caller's name
// appears on that call's summary row.
constexpr const char* ACTOR = "executor";
// Goes with the two notices that end an account's day; the other notices carry no such word.
constexpr const char* PROBLEM = "auto_login_failed";
constexpr const char* APPROVE_SKIP = "approve-in-app: approve it in the broker's app instead";
constexpr std::int64_t MAX_TRIES = 6;
constexpr double APPROVE_WAIT_MIN = 20;
// The wait after the first, second, third failure and so on. With the default of six tries the
// sixth failure gives up, so the last wait is used only when more tries are set.
constexpr double RETRY_MIN[] = {1, 2, 5, 10, 15, 30};
// A minute count beyond this is taken as this: far enough to mean "not
// today", near enough to stay a valid time.
constexpr double MINUTES_MAX = 366.0 * 24 * 60;

using reader::text_at;

using reader::member_or_null;

// An unset value is stored as null, which from_json reads back as unset.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }
Json opt(const std::optional<bool>& v) { return v ? Json(*v) : Json(); }

DateTime after_minutes(const DateTime& t, double minutes) {
  // The cap is applied before the cast, so a huge setting cannot overflow the microsecond count.
  // Half a minute gives 30,000,000.
  const double m = std::min(minutes, MINUTES_MAX);
  return t + Micros(static_cast<std::int64_t>(m * 60e6));
}

// A sentence set inside another one's parentheses loses its full stop.
std::string clause(std::string text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string hh_mm(const DateTime& t) {
  const auto tod = t.astimezone(IST).time_of_day();
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", int(tod.hours().count()), int(tod.minutes().count()));
  return buf;
}

// The whole text has to be a number: " 08 " gives 8, while "8x", "" and a value too big for an int
// give nothing.
std::optional<int> whole(std::string_view s) {
  s = trim_view(s);
  int n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Minutes since midnight: "08:15" gives 8 * 60 + 15 = 495. Text after a second colon is ignored,
// so "08:15:30" gives 495 as well; "24:00" is refused.
std::optional<int> time_of_day(std::string_view s) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view rest = s.substr(colon + 1);
  auto h = whole(s.substr(0, colon));
  auto m = whole(rest.substr(0, rest.find(':')));
  if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59) return std::nullopt;
  return *h * 60 + *m;
}

// The busy mark of one account for as long as it lives, also when the work
// it guards fails or is cancelled.
class Mark {
 public:
  // Does not test for an existing mark: two marks on one account would both end with the first.
  // Callers check busy() beforehand, with no co_await in between. Copying is deleted because a
  // copy's destructor would clear the mark too early.
  Mark(std::set<std::string>& busy, std::string ref) : busy_(busy), ref_(std::move(ref)) { busy_.insert(ref_); }
  ~Mark() { busy_.erase(ref_); }
  Mark(const Mark&) = delete;
  Mark& operator=(const Mark&) = delete;

 private:
  std::set<std::string>& busy_;
  std::string ref_;
};

std::shared_ptr<spdlog::logger> logger() { return log::get("executor.autologin"); }

}  // namespace

// ---------------------------------------------------------------- the day record

DayState DayState::fresh(std::string day) {
  DayState st;
  st.day = std::move(day);
  return st;
}

// Reads field by field: one of the wrong type falls back to its default and the rest of the record
// is kept. The day comes from the argument, which state() has already matched with the stored one.
DayState DayState::from_json(const Json& v, std::string day) {
  DayState st = fresh(std::move(day));
  if (!v.is_object()) return st;
  auto text = [&](const char* k) -> std::optional<std::string> {
    const Json* f = reader::member(v, k);
    return f && f->is_string() ? std::optional(f->get<std::string>()) : std::nullopt;
  };
  auto flag = [&](const char* k) -> std::optional<bool> {
    const Json* f = reader::member(v, k);
    return f && f->is_boolean() ? std::optional(f->get<bool>()) : std::nullopt;
  };
  if (const Json* t = reader::member(v, "tries"); t && t->is_number_integer())
    st.tries = t->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(t->get<std::uint64_t>(), INT64_MAX))
                                       : t->get<std::int64_t>();
  st.ok = flag("ok");
  st.error = text("error").value_or("");
  st.next_at = text("next_at");
  st.last_at = text("last_at");
  st.gave_up = flag("gave_up").value_or(false);
  if (const Json* c = reader::member(v, "confirm_at"); c && c->is_array())
    for (const Json& at : *c)
      if (at.is_string()) st.confirm_at.push_back(at.get<std::string>());
  st.done_at = text("done_at");
  st.waiting = flag("waiting");
  return st;
}

Json DayState::to_json() const {
  Json out{{"day", day},          {"tries", tries},         {"ok", opt(ok)},     {"error", error},
           {"next_at", opt(next_at)}, {"last_at", opt(last_at)}, {"gave_up", gave_up}, {"confirm_at", confirm_at},
           {"done_at", opt(done_at)}};
  // Left out when unset, so a record that never waited for an approval has no such field.
  if (waiting) out["waiting"] = *waiting;
  return out;
}

std::optional<DateTime> _dt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  try {
    // parse_ts throws on text it cannot read; callers get "no time" instead and decide themselves
    // what that means.
    return parse_ts(s);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

std::optional<DateTime> _dt(const Json& s) {
  return s.is_string() ? _dt(std::string_view(s.get_ref<const std::string&>())) : std::nullopt;
}

// Text that is no time of day takes the fallback quietly. The fallback must itself be valid, as
// value() throws otherwise.
int _t(const Json& s, const char* fallback) {
  if (s.is_string() && !s.get_ref<const std::string&>().empty())
    if (auto m = time_of_day(s.get_ref<const std::string&>())) return *m;
  return time_of_day(fallback).value();
}

// ---------------------------------------------------------------- settings

struct AutoLogin::Limits {
  // Read from the settings at the start of each attempt, so one attempt works with one set of
  // values throughout.
  std::int64_t max_tries = MAX_TRIES;
  double approve_wait_min = APPROVE_WAIT_MIN;
  std::vector<double> retry_min;
  std::vector<double> confirm_min;
};

AutoLogin::AutoLogin(const AutoLoginSources& accounts, Settings& settings, Store& store, Notify notify)
    : accounts_(accounts), settings_(settings), store_(store), notify_(std::move(notify)) {}

// Asked for anew by each pass and each attempt, so a changed setting takes effect without a
// restart.
Json AutoLogin::cfg() const { return settings_.section("auto_login"); }

// A value that is missing or does not count (zero, empty, false, null) takes
// its fall-back quietly; one that is no finite number of at least 0 takes it
// too, with one warning per distinct value: a typo must not stop the tries
// from being counted.
std::optional<double> AutoLogin::minutes(const Json* v, const char* key) const {
  if (!reader::counts(v)) return std::nullopt;
  if (auto n = poll_seconds(*v)) return n;
  warn_bad(key, *v);
  return std::nullopt;
}

void AutoLogin::warn_bad(const char* key, const Json& v) const {
  const std::string shown = std::string(key) + "=" + dumps(v);
  if (!warned_.insert(shown).second) return;
  LOG_WARN(logger(), "auto_login.{} is not a number of at least 0 ({}); its default is used", key, dumps(v));
}

std::int64_t AutoLogin::max_tries(const Json& c) const {
  auto n = minutes(reader::member(c, "max_tries"), "max_tries");
  // The fraction is cut: 2.9 allows two tries, while 0.5 becomes 0 and so takes the default of
  // six. The upper bound keeps the cast in range.
  const auto whole_n = n ? static_cast<std::int64_t>(std::min(*n, 1e9)) : 0;
  return whole_n > 0 ? whole_n : MAX_TRIES;
}

AutoLogin::Limits AutoLogin::limits(const Json& c) const {
  Limits out;
  out.max_tries = max_tries(c);
  out.approve_wait_min = minutes(reader::member(c, "approve_wait_min"), "approve_wait_min").value_or(APPROVE_WAIT_MIN);
  auto list = [&](const char* key) -> std::optional<Json> {
    const Json* v = reader::member(c, key);
    // An absent or empty list falls back without a warning. That also keeps retry_min from ending
    // up empty, which failed() relies on when it takes the last index.
    if (!reader::counts(v)) return std::nullopt;
    if (v->is_array()) return *v;
    warn_bad(key, *v);
    return std::nullopt;
  };
  const auto retry = list("retry_min");
  if (!retry) out.retry_min.assign(std::begin(RETRY_MIN), std::end(RETRY_MIN));
  // A bad entry takes the default of its own place: an unreadable second entry becomes 2 minutes,
  // an unreadable ninth becomes 30, the last default.
  for (size_t i = 0; retry && i < retry->size(); ++i) {
    const Json& entry = (*retry)[i];
    auto n = poll_seconds(entry);
    if (!n) warn_bad("retry_min", entry);
    out.retry_min.push_back(n.value_or(RETRY_MIN[std::min(i, std::size(RETRY_MIN) - 1)]));
  }
  // A bad re-check time falls back to no re-check at that place.
  if (const auto confirm = list("confirm_min"))
    for (const Json& entry : *confirm) {
      if (auto n = poll_seconds(entry))
        out.confirm_min.push_back(*n);
      else
        warn_bad("confirm_min", entry);
    }
  return out;
}

// ---------------------------------------------------------------- the day state

// A pass reads every account's record: the map is parsed again only when
// the key-value table may have changed since it was last read or written.
const Json& AutoLogin::all() const {
  // The version is read before the value: a write between the two leaves a
  // value newer than its version, which the next call reads again.
  const std::uint64_t version = store_.version("kv");
  if (!all_ || all_->first != version) {
    Json v = AutoLoginKept(store_).days();
    // A stored value that is no map is treated as empty, so every account starts with a fresh
    // record.
    all_.emplace(version, v.is_object() ? std::move(v) : Json::object());
  }
  return all_->second;
}

DayState AutoLogin::state(const std::string& ref, const std::string& day) const {
  const Json& stored = all();
  const Json* rec = reader::member(stored, ref);
  // A record of another day counts as none. This is what sets tries, errors and a given-up state
  // back each day; nothing has to clear them at midnight.
  if (!rec || !rec->is_object() || text_at(*rec, "day") != day) return DayState::fresh(day);
  return DayState::from_json(*rec, day);
}

void AutoLogin::_save(const std::string& ref, const DayState& st) {
  // Read, changed and written without a pause: no other task of the loop
  // can slip a save in between, and only this account's entry changes.
  store_.read([&] {
    Json stored = all();
    stored[ref] = st.to_json();
    AutoLoginKept(store_).keep_days(stored);
    // The cache takes the version as it stands after the write, so the next all() finds it current
    // and does not parse the map again.
    all_.emplace(store_.version("kv"), std::move(stored));
  });
}

void AutoLogin::reset(const std::string& ref) {
  // Reads the stored map directly and leaves the cache alone; all() compares versions and reads
  // again once the table has changed.
  Json stored = AutoLoginKept(store_).days();
  if (!stored.is_object() || !stored.contains(ref)) return;
  stored.erase(ref);
  AutoLoginKept(store_).keep_days(stored);
}

// ---------------------------------------------------------------- eligibility and status

bool AutoLogin::eligible(const AccountRow& r) const { return eligible(r, cfg()); }

bool AutoLogin::eligible(const AccountRow& r, const Json& c) const {
  if (r.paper()) return false;
  if (!r.enabled || r.draft) return false;
  const brokers::BrokerDriver* d = brokers::DRIVERS.find(r.broker);
  if (!d || d->login_methods.empty()) return false;
  // The credentials decide which login method applies, and only a method marked automatic
  // qualifies. run_now and tick_account rely on this test for a known driver, which label_of and
  // run_now need.
  auto m = d->method_of(brokers::TextMap::from_json(accounts_.drivers.creds_of(r)));
  if (!m || !m->auto_) return false;
  const Json off = reader::list_at(c, "off");
  return std::find(off.begin(), off.end(), Json(r.account_ref)) == off.end();
}

bool AutoLogin::trading_day(const DateTime& now) const {
  const DateTime t = now.astimezone(IST);
  if (t.weekday() >= 5) return false;
  // Holidays match as text, so an entry has to be spelled exactly as date_str() writes the day.
  // The day is that of IST, whatever zone `now` carries.
  const Json holidays = reader::list_at(settings_.section("window"), "holidays");
  return std::find(holidays.begin(), holidays.end(), Json(t.date_str())) == holidays.end();
}

Json AutoLogin::status(const AccountRow& r, const std::optional<DateTime>& now) const {
  const Json c = cfg();
  // Null tells the caller that automatic login does not apply to the account, as opposed to being
  // switched off, which shows in "on".
  if (!eligible(r, c)) return nullptr;
  const DateTime t = now.value_or(accounts_.wall.now()).astimezone(IST);
  const std::string& ref = r.account_ref;
  const DayState st = state(ref, t.date_str());
  return Json{{"on", reader::counts(reader::member(c, "enabled"))},
              {"at", member_or_null(c, "at")},
              {"tries", st.tries},
              {"ok", opt(st.ok)},
              {"error", st.error},
              {"next_at", opt(st.next_at)},
              {"gave_up", st.gave_up},
              {"done_at", opt(st.done_at)},
              {"max_tries", max_tries(c)},
              {"trading_day", trading_day(t)},
              {"waiting", st.waiting.value_or(false)},
              {"paused", accounts_.sessions.logged_out_at(ref).has_value()}};
}

// ---------------------------------------------------------------- one attempt

std::string AutoLogin::label_of(const AccountRow& r) const {
  const brokers::BrokerDriver* d = brokers::DRIVERS.find(r.broker);
  if (!d) throw std::runtime_error("no broker driver for " + r.broker);
  const std::string& own = r.label;
  // The account's own label is added only where it says something new: "Broker (Mine)", but plain
  // "Broker" when both are equal.
  return own.empty() || own == d->label ? d->label : d->label + " (" + own + ")";
}

// The checks of a login the broker accepted; the failure's text, or "".
std::string AutoLogin::check_new_login(const std::string& ref, const Json& check, const DateTime& now,
                                       const DateTime& until_dt, const std::string& old_token,
                                       const std::string& old_at) {
  if (std::string e = text_at(check, "error"); !e.empty()) return "logged in, but the account check failed: " + e;
  const auto row = accounts_.rows.get(ref, true);
  // Thrown inside attempt()'s try block, so it ends as a failed try with this text and does not
  // stop the pass.
  if (!row) throw std::runtime_error("the account was deleted");
  const Json sess = accounts_.sessions.session_info(*row, now);
  const std::string until = text_at(sess, "valid_until");
  const auto ends = _dt(std::string_view(until));
  // The new login has to last one hour, or to the end of the window if that is nearer: at 23:00
  // with a window until 23:30, ending at 23:30 is enough. A login without a readable end passes
  // unless its status is expired.
  const DateTime needed = std::min(now + std::chrono::hours(1), until_dt);
  if (text_at(sess, "status") == "expired" || (ends && *ends < needed)) {
    const std::string hm = until.size() > 11 ? until.substr(11, 5) : "";
    return "the broker's new login ends " + (hm.empty() ? std::string("too soon") : "at " + hm);
  }
  // The same token as before counts as a failure only if it was saved on an earlier day; a broker
  // may hand out one token repeatedly within a day.
  const std::string token = text_at(accounts_.drivers.session_of(*row), "access_token");
  if (!token.empty() && token == old_token)
    if (auto at = _dt(std::string_view(old_at)); at && at->astimezone(IST).date_str() < now.date_str())
      return "the broker gave back the previous login, not a new one";
  return "";
}

awaitable<bool> AutoLogin::attempt(AccountRow r, std::string reason, DateTime now, DayState& st, DateTime until_dt) {
  const Limits lim = limits(cfg());
  const std::string ref = r.account_ref;
  const std::string label = label_of(r);
  // Read before the login, which may replace the stored session; check_new_login needs the old
  // token and its time to compare.
  const Json before = accounts_.drivers.session_of(r);
  const std::string old_token = text_at(before, "access_token");
  const std::string old_at = text_at(before, "_at");

  // Counted before the login starts, but saved only by the three outcome methods: a cancelled
  // attempt leaves the stored count as it was. last_at is the start time, so a session saved
  // during the attempt is not older than it, which settled_by_hand depends on.
  ++st.tries;
  st.last_at = iso(now);
  store_.audit(ACTOR, "auto_login_try", Json{{"account_ref", ref}, {"try", st.tries}, {"reason", reason}});

  std::string error;
  bool stop = false;
  std::optional<std::string> pending;
  try {
    auto login = accounts_.login.complete_login(ref, Json::object());
    const Json check = co_await std::move(login);
    error = check_new_login(ref, check, now, until_dt, old_token, old_at);
  } catch (const brokers::Pending& e) {
    pending = e.what();
  } catch (const brokers::NeedInput& e) {
    error = std::string("the broker asked for more (") + e.what() + ")";
    // Input nobody is there to give will be missing next time too, so the day ends at once instead
    // of using up the remaining tries.
    stop = true;
  } catch (const brokers::BrokerError& e) {
    error = *e.what() ? e.what() : "the login failed";
    // Depends on the wording of the broker error: with other words the same failure would be
    // retried up to the limit.
    stop = error.find("TOTP secret is not valid") != std::string::npos;
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    error = std::string("the login failed: ") + e.what();
  }
  if (pending) co_return awaiting_approval(ref, label, *pending, now, st, lim);
  if (error.empty()) co_return succeeded(ref, label, now, st, lim);
  co_return failed(ref, label, error, stop, now, st, lim);
}

bool AutoLogin::succeeded(const std::string& ref, const std::string& label, const DateTime& now, DayState& st,
                          const Limits& lim) {
  st.ok = true;
  st.error.clear();
  st.next_at.reset();
  st.done_at = iso(now);
  st.confirm_at.clear();
  // With confirm_min of 5 and 30, a login at 08:00 is checked again at 08:05 and 08:30. The order
  // of the setting is kept, and tick_account looks only at the first entry.
  for (double m : lim.confirm_min) st.confirm_at.push_back(iso(after_minutes(now, m)));
  _save(ref, st);
  store_.audit(ACTOR, "auto_login_ok", Json{{"account_ref", ref}, {"try", st.tries}});
  if (st.tries > 1)
    notify_("info", label + ": logged in automatically after " + std::to_string(st.tries) + " tries.", std::nullopt,
            ref);
  return true;
}

bool AutoLogin::awaiting_approval(const std::string& ref, const std::string& label, const std::string& said,
                                  const DateTime& now, DayState& st, const Limits& lim) {
  const bool was_waiting = st.waiting.value_or(false);
  st.waiting = true;
  // Neither success nor failure: with ok unset, _needs does not answer "trying again" for an
  // account that waits for its user.
  st.ok.reset();
  st.error.clear();
  st.next_at = iso(after_minutes(now, lim.approve_wait_min));
  // With the defaults and a first request at 08:00, requests follow 20 minutes apart, and the
  // sixth pending answer, at 09:40 or later, ends the day.
  if (st.tries >= lim.max_tries) {
    st.gave_up = true;
    st.next_at.reset();
    st.waiting = false;
    st.error = "the login was not approved";
    _save(ref, st);
    notify_("error", label + ": the daily login was not approved in the broker's app. Log in from the Accounts page.",
            PROBLEM, ref);
    return false;
  }
  _save(ref, st);
  store_.audit(ACTOR, "auto_login_asked", Json{{"account_ref", ref}, {"try", st.tries}});
  // The user is told at the first request only; repeated requests show up in the audit.
  if (!was_waiting) notify_("info", label + ": " + said, std::nullopt, ref);
  return false;
}

bool AutoLogin::failed(const std::string& ref, const std::string& label, const std::string& error, bool stop,
                       const DateTime& now, DayState& st, const Limits& lim) {
  st.ok = false;
  st.error = error;
  store_.audit(ACTOR, "auto_login_failed", Json{{"account_ref", ref}, {"try", st.tries}, {"error", error}});
  if (stop || st.tries >= lim.max_tries) {
    st.gave_up = true;
    st.next_at.reset();
    _save(ref, st);
    notify_("error", label + ": automatic login failed (" + clause(error) + "). Log in from the Accounts page.",
            PROBLEM, ref);
    return false;
  }
  // The first failure takes entry 0, and tries beyond the list keep its last entry: with waits of
  // 1 and 2 minutes, the fourth failure waits 2.
  const size_t at = std::min(static_cast<size_t>(st.tries - 1), lim.retry_min.size() - 1);
  const DateTime next = after_minutes(now, lim.retry_min[at]);
  st.next_at = iso(next);
  _save(ref, st);
  // One warning per day's run of failures; later ones stay silent until the account succeeds or
  // gives up.
  if (st.tries == 1)
    notify_("warn",
            label + ": automatic login didn't work (" + clause(error) + "). Trying again at " + hh_mm(next) + ".",
            std::nullopt, ref);
  return false;
}

// ---------------------------------------------------------------- log in now

awaitable<Json> AutoLogin::run_now(std::string who, std::vector<std::string> refs, bool force) {
  const DateTime now = accounts_.wall.now().astimezone(IST);
  const std::string day = now.date_str();
  Json out = Json::object();
  // A snapshot taken before the first login. An empty refs means every account; one that is not
  // eligible or is busy gets no entry in the answer.
  const std::vector<AccountRow> rows =
      accounts_.rows.rows({.order = AccountFilter::Order::created, .with_roles = false, .without_texts = true});
  for (const AccountRow& row : rows) {
    const std::string& ref = row.account_ref;
    if (!refs.empty() && std::find(refs.begin(), refs.end(), ref) == refs.end()) continue;
    if (!eligible(row) || busy(ref)) continue;
    const Json broker = row.broker;
    const brokers::BrokerDriver& d = *brokers::DRIVERS.find(row.broker);
    const auto method = d.method_of(brokers::TextMap::from_json(accounts_.drivers.creds_of(row)));
    // Skipped even with force, which overrides only the test for a valid session below.
    if (method && method->id == "approve") {
      out[ref] = Json{{"broker", broker}, {"skipped", APPROVE_SKIP}};
      continue;
    }
    if (!force && accounts_.sessions.session_status(row, now) == SessionStatus::valid) {
      out[ref] = Json{{"broker", broker}, {"skipped", "already logged in"}};
      continue;
    }
    // Clears the wait and the given-up state but keeps the count of tries, so after six tries
    // another failure gives up again at once.
    DayState st = state(ref, day);
    st.next_at.reset();
    st.gave_up = false;
    bool ok = false;
    {
      // The braces end the mark as soon as this account's attempt is over, before the next account
      // is started.
      Mark mark(_busy, ref);
      // With an end twelve hours away, check_new_login always asks for the full hour here,
      // whatever window the settings hold.
      auto one = attempt(row, "log in now", now, st, now + std::chrono::hours(12));
      ok = co_await std::move(one);
    }
    out[ref] = Json{{"broker", broker}, {"ok", ok}, {"error", state(ref, day).error}};
  }
  Json detail = Json::object();
  // The summary records result and skip for each account but leaves the error texts out.
  for (const auto& [ref, entry] : out.items())
    detail[ref] = Json{{"ok", member_or_null(entry, "ok")}, {"skipped", entry.contains("skipped")}};
  store_.audit(who, "auto_login_now", detail);
  co_return out;
}

// ---------------------------------------------------------------- the scheduler

std::optional<std::string> AutoLogin::_needs(const Json& sess, const DayState& st, const DateTime& start_dt,
                                             const DateTime& until_dt) {
  // ok is optional: an unset value is not equal to false, so this holds only after a recorded
  // failure.
  if (st.ok == false) return "trying again";
  const std::string status = text_at(sess, "status");
  if (status == "logged_out") return "not logged in";
  if (status == "expired") {
    std::string note = text_at(sess, "note");
    return note.empty() ? "the login ended" : note;
  }
  // An expiring login matters only if it ends inside the window: with a window until 23:30, one
  // ending at 23:45 gives no reason here.
  if (status == "expiring")
    if (auto ends = _dt(member_or_null(sess, "valid_until")); ends && *ends < until_dt)
      return "the login ends within the hour";
  auto login = _dt(member_or_null(sess, "logged_in_at"));
  // A login from before today's start is renewed even while it works: with a start of 08:00, one
  // from 07:30 is due and one from 08:10 is not. An unreadable login time counts as due.
  if (!login || *login < start_dt) return "daily login";
  return std::nullopt;
}

awaitable<void> AutoLogin::run(Sleep sleep) {
  for (;;) {
    try {
      co_await tick();
    } catch (const std::exception& e) {
      // Cancellation must leave the loop, or it could not be stopped; other errors are logged and
      // the next pass follows after the pause.
      if (net::is_cancellation(e)) throw;
      LOG_WARN(logger(), "auto login: {}", e.what());
    }
    if (sleep)
      co_await sleep(PAUSE_S);
    else
      co_await net::sleep_for(PAUSE_S);
  }
}

awaitable<void> AutoLogin::tick(std::optional<DateTime> given) {
  const DateTime now = given.value_or(accounts_.wall.now()).astimezone(IST);
  const Json c = cfg();
  if (!reader::counts(reader::member(c, "enabled")) || !live_allowed() || !trading_day(now)) co_return;
  const auto ymd = now.date();
  auto at = [&](int minute) {
    return DateTime::from_local(int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())), minute / 60,
                                minute % 60);
  };
  // Both ends lie on the same day, so a window from 22:00 until 02:00 never opens. Exact start and
  // end times are still inside.
  const Window w{now, now.date_str(), at(_t(member_or_null(c, "at"), "08:00")),
                 at(_t(member_or_null(c, "until"), "23:30"))};
  if (now < w.start_dt || now > w.until_dt) co_return;
  const std::vector<AccountRow> rows =
      accounts_.rows.rows({.order = AccountFilter::Order::created, .with_roles = false, .without_texts = true});
  for (const AccountRow& row : rows) {
    // Accounts are handled one after another, and row and w are passed by reference: they live in
    // this coroutine's frame, which the co_await keeps in place until the account is done.
    auto one = tick_account(row, w);
    co_await std::move(one);
  }
}

awaitable<void> AutoLogin::tick_account(const AccountRow& row, const Window& w) {
  const std::string ref = row.account_ref;
  // A logout by hand pauses the account until a new session is saved.
  if (skip(row) || accounts_.sessions.logged_out_at(ref) || !eligible(row) || busy(ref)) co_return;
  DayState st = state(ref, w.day);
  const Json sess = accounts_.sessions.session_info(row, w.now);
  // Comes before the next_at test, so an approval given in the app is noticed on the next pass and
  // not only when the wait is over.
  if (settled_by_hand(ref, st, sess, w)) co_return;
  if (st.next_at)
    if (auto next = _dt(std::string_view(*st.next_at)); next && w.now < *next) co_return;

  std::optional<std::string> reason = _needs(sess, st, w.start_dt, w.until_dt);
  // Held from before a re-check's profile read until the attempt ends, so
  // that log-in-now cannot start a second attempt in between.
  Mark mark(_busy, ref);
  // Re-checks are made only while nothing else calls for a login, one per pass.
  if (!reason && !st.confirm_at.empty()) {
    // An unreadable time counts as due: it is spent rather than kept for ever.
    auto due = _dt(std::string_view(st.confirm_at.front()));
    if (!due || w.now >= *due) {
      // Removed and saved before the profile read, so a read that throws or is cancelled does not
      // repeat the same re-check on each pass.
      st.confirm_at.erase(st.confirm_at.begin());
      _save(ref, st);
      auto read = accounts_.profiles.refresh(ref);
      const Json profile = co_await std::move(read);
      if (std::string e = text_at(profile, "error"); !e.empty()) reason = "the login stopped working: " + e;
    }
  }
  if (!reason) co_return;
  auto one = attempt(row, *reason, w.now, st, w.until_dt);
  co_await std::move(one);
}

// A day that gave up starts afresh once the account was logged in after
// the last attempt; an awaited approval is recorded once a valid session
// saved since that attempt shows it. True when the pass is done with the
// account.
bool AutoLogin::settled_by_hand(const std::string& ref, DayState& st, const Json& sess, const Window& w) {
  const SessionStatus status = status_of(sess);
  const auto login = _dt(member_or_null(sess, "logged_in_at"));
  const auto last = st.last_at ? _dt(std::string_view(*st.last_at)) : std::nullopt;
  // Ends the pass either way. After a later login the record is renewed here and the next pass
  // starts from it; without one the account stays untouched for the day.
  if (st.gave_up) {
    if (may_trade(status) && login && last && *login > *last)
      _save(ref, DayState::fresh(w.day));
    return true;
  }
  // Equal times count as approved, since the session may carry the very moment at which the
  // attempt began. False sends the account on to the usual checks.
  if (!st.waiting.value_or(false) || status != SessionStatus::valid || !login || !last || *login < *last) return false;
  st.waiting = false;
  st.ok = true;
  st.error.clear();
  st.next_at.reset();
  // Takes the time of the session itself, not of the pass that noticed it.
  st.done_at = text_at(sess, "logged_in_at");
  _save(ref, st);
  store_.audit(ACTOR, "auto_login_ok", Json{{"account_ref", ref}, {"try", st.tries}, {"approved", true}});
  return true;
}

}  // namespace executor
