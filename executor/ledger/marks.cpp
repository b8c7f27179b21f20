/*
 * Turns small records into JSON and back, and keeps them in the store's key-value table under a
 * prefix per family. A write goes from the struct through to_json to a put; a single read goes
 * from a get through from_json, which for most records gives nothing when the stored value is
 * missing or has the wrong shape. Listings scan a prefix instead and receive raw text, which they
 * decode themselves or hand on. No mark is held in memory, so each call sees what the store holds
 * at that moment.
 */
#include "executor/ledger/marks.h"

#include <fmt/format.h>

#include <cstdio>

#include "executor/core/decimal.h"
#include "executor/core/json_reader.h"
#include "executor/core/models.h"
#include "executor/core/util.h"
#include "executor/store/kv/kv.h"

namespace executor {

namespace {

constexpr const char* TARGET = "target:";
constexpr const char* KILL = "kill:";

// The day comes first so that one prefix scan finds all keys of a day. The strategy may contain a
// colon but the account must not, because money_of_day splits the two at the last one:
// 2027-01-01:a:b:acc is strategy a:b on account acc.
std::string money_tail(const std::string& day, const std::string& strategy, const std::string& account_ref) {
  return day + ":" + strategy + ":" + account_ref;
}

// Sets a mark once: false when it was set already.
bool mark_once(Store& store, const std::string& key) {
  // A stored value that counts for nothing reads like a missing key, so it does not block setting
  // the mark.
  if (reader::counts(store.kv().get(key, false))) return false;
  store.kv().put(key, true);
  return true;
}

}  // namespace

// seq and snapshot are written only when set, so from_json reads a missing member back as absent
// or false, and a target without them survives the round trip unchanged.
Json TargetMark::to_json() const {
  Json out{{"as_of", as_of}, {"target", target}};
  if (seq) out["seq"] = *seq;
  if (snapshot) out["snapshot"] = true;
  return out;
}

std::optional<TargetMark> TargetMark::from_json(const Json& v) {
  if (!reader::counts(v)) return std::nullopt;
  const Json& o = reader::first_object(v);
  TargetMark m{.as_of = reader::member_or_null(o, "as_of"), .target = reader::member_or_null(o, "target")};
  if (const Json* seq = reader::member(o, "seq")) m.seq = *seq;
  m.snapshot = reader::counts(reader::member(o, "snapshot"));
  return m;
}

Json TargetMark::entries() const {
  if (target.is_array()) return target;
  if (target.is_object()) return Json::array({target});
  return Json::array();
}

Json MoneyState::to_json() const {
  auto number_or_null = [](const std::optional<double>& v) { return v ? Json(*v) : Json(); };
  return Json{{"peak", number_or_null(peak)}, {"floor", number_or_null(floor)}, {"mtm", mtm}, {"at", at}};
}

MoneyState MoneyState::from_json(const Json& v) {
  // A missing member and one that is no number are treated alike: peak and floor stay absent, so
  // no limit is taken from them, while mtm falls back to 0.
  auto number = [&](const char* key) -> std::optional<double> {
    const Json* n = reader::member(v, key);
    if (!n || !n->is_number()) return std::nullopt;
    return n->get<double>();
  };
  return MoneyState{.peak = number("peak"), .floor = number("floor"), .mtm = number("mtm").value_or(0),
                    .at = reader::text_at(v, "at")};
}

Json LastRef::to_json() const {
  Json entry{{"day", day}, {"ref", ref}};
  if (!at.empty()) entry["at"] = at;
  return entry;
}

std::optional<LastRef> LastRef::from_json(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  return LastRef{.day = reader::text_at(v, "day"), .ref = reader::object_at(v, "ref"), .at = reader::text_at(v, "at")};
}

// ---- targets

void Marks::set_target(const std::string& strategy, const TargetMark& mark) {
  store_.kv().put(TARGET + strategy, mark.to_json());
}

std::optional<TargetMark> Marks::target(const std::string& strategy) {
  return TargetMark::from_json(target_as_stored(strategy));
}

Json Marks::target_as_stored(const std::string& strategy) { return store_.kv().get(TARGET + strategy, nullptr); }

Json Marks::targets() {
  Json kv = Json::object();
  for (KeyText& k : store_.kv().with_prefix(TARGET)) {
    try {
      // The full key with its prefix is kept, as in target:s1, because replace_targets on the
      // receiving side accepts a key by that prefix.
      kv[k.key] = loads(k.text);
    } catch (const JsonError&) {
      // A text that does not parse goes out as a JSON string, so one broken record does not stop
      // the others from being listed.
      kv[k.key] = std::move(k.text);
    }
  }
  return kv;
}

std::size_t Marks::replace_targets(const Json& targets) {
  std::size_t left_out = 0;
  if (!targets.is_object()) return left_out;
  // Keys are written one by one and none is erased: a target stored here whose key is not in the
  // received map stays as it was.
  for (const auto& [k, v] : targets.items()) {
    if (k.starts_with(TARGET))
      store_.kv().put(k, v);
    else
      ++left_out;
  }
  return left_out;
}

// ---- a strategy's own marks

void Marks::drop_strategy(const std::string& strategy) {
  for (const char* prefix : {TARGET, KILL}) store_.kv().erase(prefix + strategy);
}

// The two ids must differ, since the last step erases the old key after the new one is written.
void Marks::move_strategy(const std::string& from, const std::string& to) {
  for (const char* prefix : {TARGET, KILL}) {
    Json v = store_.kv().get(prefix + from);
    // With no mark under the old id, whatever the new id already holds stays in place.
    if (v.is_null()) continue;
    store_.kv().put(prefix + to, v);
    store_.kv().erase(prefix + from);
  }
}

// ---- the kill switch

bool Marks::kill_all() { return reader::counts(store_.kv().get("kill_all", false)); }

// Turning the switch off stores false instead of erasing the key; kill_all reads both the same
// way. The key has no colon, so it lies outside the per-strategy kill: family.
void Marks::set_kill_all(bool on) { store_.kv().put("kill_all", on); }

// ---- user cancels

void Marks::mark_user_cancel(const std::string& order_ref) { store_.kv().put("user_cancel:" + order_ref, true); }

bool Marks::user_cancelled(const std::string& order_ref) {
  return reader::counts(store_.kv().get("user_cancel:" + order_ref, false));
}

// ---- marks set once

bool Marks::group_done(const std::string& group_id) {
  return reader::counts(store_.kv().get("group_done:" + group_id, false));
}

bool Marks::mark_group_done(const std::string& group_id) { return mark_once(store_, "group_done:" + group_id); }

void Marks::owe_group_end(const std::string& group_id) { store_.kv().put("group_end_owed:" + group_id, true); }

// The erase itself tells whether the debt was still there, so of two calls for one group only the
// first gets true and should run the end.
bool Marks::settle_group_end(const std::string& group_id) { return store_.kv().erase("group_end_owed:" + group_id); }

std::vector<std::string> Marks::group_ends_owed() {
  constexpr std::string_view prefix = "group_end_owed:";
  std::vector<std::string> out;
  // Callers get bare group ids that can go straight back into settle_group_end: group_end_owed:g7
  // becomes g7.
  for (const KeyText& k : store_.kv().with_prefix(prefix)) out.push_back(k.key.substr(prefix.size()));
  return out;
}

bool Marks::mark_squared(const std::string& day, const std::string& strategy) {
  return mark_once(store_, "squared:" + day + ":" + strategy);
}

// ---- money limits

std::string Marks::money_stop_prefix(const std::string& day) { return "money_stop:" + day + ":"; }

bool Marks::money_stopped(const std::string& day, const std::string& strategy, const std::string& account_ref) {
  // The stop is an object with at and why, not a plain true; any stored value that counts is a
  // stop, whatever its members say.
  return reader::counts(store_.kv().get("money_stop:" + money_tail(day, strategy, account_ref), nullptr));
}

std::optional<MoneyState> Marks::money_state(const std::string& day, const std::string& strategy,
                                             const std::string& account_ref) {
  const Json v = store_.kv().get("money:" + money_tail(day, strategy, account_ref), nullptr);
  if (!v.is_object()) return std::nullopt;
  return MoneyState::from_json(v);
}

void Marks::set_money_state(const std::string& day, const std::string& strategy, const std::string& account_ref,
                            const MoneyState& state) {
  store_.kv().put("money:" + money_tail(day, strategy, account_ref), state.to_json());
}

void Marks::stop_money(const std::string& day, const std::string& strategy, const std::string& account_ref,
                       const std::string& at, const std::string& why) {
  // A second stop for the same day, strategy and account replaces the first one's time and reason.
  store_.kv().put("money_stop:" + money_tail(day, strategy, account_ref), Json{{"at", at}, {"why", why}});
}

// Both keys must go together: a stop left behind would keep money_stopped true, and a state left
// behind would bring back the old peak and floor.
void Marks::clear_money(const std::string& day, const std::string& strategy, const std::string& account_ref) {
  const std::string tail = money_tail(day, strategy, account_ref);
  store_.kv().erase("money_stop:" + tail);
  store_.kv().erase("money:" + tail);
}

std::vector<MoneyMark> Marks::money_of_day(const std::string& day) {
  std::vector<MoneyMark> out;
  // The colon added after the kind keeps the families apart: a scan for money: does not also pick
  // up the money_stop: keys.
  for (const std::string kind : {"money", "money_stop"}) {
    // Each kind's keys of the day, read as a range of the key index.
    const std::string from = kind + ":" + day + ":";
    for (KeyText& k : store_.kv().with_prefix(from)) {
      // The rest of the key: "<strategy id, may hold ':'>:<account>".
      const std::string rest = k.key.substr(from.size());
      const std::size_t last = rest.rfind(':');
      // A key with no colon after the day names no account, so it is passed over.
      if (last == std::string::npos) continue;
      out.push_back(MoneyMark{.stop = kind == "money_stop",
                              .strategy = rest.substr(0, last),
                              .account_ref = rest.substr(last + 1),
                              .text = std::move(k.text)});
    }
  }
  return out;
}

// ---- closes priced by a fallback

namespace {
constexpr const char* FALLBACK = "fallback:";

// The key names the leg alone, without day or order, so a later fallback close of the same leg
// overwrites the earlier record.
std::string fallback_key(const std::string& strategy, const std::string& account_ref, const std::string& inst_key) {
  return FALLBACK + strategy + "|" + account_ref + "|" + inst_key;
}
}  // namespace

Json FallbackPrice::to_json() const {
  return Json{{"strategy", strategy}, {"account_ref", account_ref}, {"inst_key", inst_key}, {"ref", ref},
              {"at", at},           {"price", price ? Json(*price) : Json()},       {"day", day}};
}

std::optional<FallbackPrice> FallbackPrice::from_json(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  // These values are matched to the members by position, so their order must follow the struct's
  // declaration. The price starts absent and is filled below only from a string; null leaves it
  // absent.
  FallbackPrice f{reader::text_at(v, "strategy"), reader::text_at(v, "account_ref"), reader::text_at(v, "inst_key"),
                  reader::text_at(v, "ref"),      reader::text_at(v, "at"),          std::nullopt,
                  reader::text_at(v, "day")};
  if (const Json* p = reader::member(v, "price"); p && p->is_string()) f.price = p->get<std::string>();
  // Without its order reference a record cannot be matched to a fill or recognised as a
  // settlement, so it is treated as no record.
  if (f.ref.empty()) return std::nullopt;
  return f;
}

void Marks::set_fallback_price(const FallbackPrice& f) {
  store_.kv().put(fallback_key(f.strategy, f.account_ref, f.inst_key), f.to_json());
}

std::vector<FallbackPrice> Marks::fallback_prices() {
  std::vector<FallbackPrice> out;
  for (const KeyText& k : store_.kv().with_prefix(FALLBACK)) {
    try {
      if (auto f = FallbackPrice::from_json(loads(k.text))) out.push_back(std::move(*f));
    } catch (const JsonError&) {
      // an unreadable mark says nothing about the price
    }
  }
  return out;
}

std::optional<FallbackPrice> Marks::fallback_price(const std::string& strategy, const std::string& account_ref,
                                                   const std::string& inst_key) {
  return FallbackPrice::from_json(store_.kv().get(fallback_key(strategy, account_ref, inst_key), nullptr));
}

namespace {
// Money with Indian grouping, as the interface shows it: 1,23,456.50.
std::string grouped_money(const Decimal& d) {
  // Rounds to a step of 0.01, a coefficient of 1 with exponent -2, before any grouping.
  std::string plain = dec_str(d.quantize(Decimal::from_parts(false, "1", -2)));
  const bool neg = plain.starts_with('-');
  // The sign comes off first so that the grouping below counts digits only; it is put back at the
  // end.
  if (neg) plain.erase(0, 1);
  const std::size_t dot = plain.find('.');
  std::string whole = plain.substr(0, dot);
  std::string cents = dot == std::string::npos ? "00" : plain.substr(dot + 1);
  cents.resize(2, '0');
  std::string out;
  // The last three digits, then groups of two.
  for (std::size_t i = 0; i < whole.size(); ++i) {
    const std::size_t left = whole.size() - i;
    // left counts the digits still to write, this one included. For 123456 a comma goes in at left
    // 5 and at left 3, giving 1,23,456; the test on i keeps a three-digit number from starting
    // with a comma.
    if (i > 0 && (left == 3 || (left > 3 && (left - 3) % 2 == 0))) out += ',';
    out += whole[i];
  }
  return (neg ? "-" : "") + out + "." + cents;
}

// "1 Jan" from "2027-01-01"; the text itself when it is no date.
std::string short_day(const std::string& day) {
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int y = 0, m = 0, d = 0;
  // The month check keeps the index into MONTHS within its twelve entries; any text that fails a
  // check is returned as it came.
  if (day.size() != 10 || std::sscanf(day.c_str(), "%4d-%2d-%2d", &y, &m, &d) != 3 || m < 1 || m > 12) return day;
  return fmt::format("{} {}", d, MONTHS[m - 1]);
}
}  // namespace

std::string fallback_words(const FallbackPrice& f) {
  // The settlement test comes before the price is used: a sweep settlement gets these words even
  // when it was booked at a price.
  if (!f.price || f.settlement()) return "no settlement price";
  const std::optional<Decimal> p = dec(*f.price);
  // A price that does not read as a finite number is shown as its stored text instead of being
  // dropped.
  const std::string shown = p && p->is_finite() ? grouped_money(*p) : *f.price;
  return f.day.empty() ? shown + ", the last price known" : shown + ", the last price known, from " + short_day(f.day);
}

// ---- prices of contracts that stopped trading

namespace {
constexpr std::string_view ENDED_PRICE = "ended_price:";

Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }
std::optional<std::string> text_or_none(const Json& v, const char* key) {
  const Json* m = reader::member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}
}  // namespace

Json EndedPrice::to_json() const {
  return Json{{"price", price},   {"bid", text_or_null(bid)}, {"ask", text_or_null(ask)},
              {"source", source}, {"by", by},                 {"alert_at", text_or_null(alert_at)}};
}

std::optional<EndedPrice> EndedPrice::from_json(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  EndedPrice p{.price = reader::text_at(v, "price"),
               .bid = text_or_none(v, "bid"),
               .ask = text_or_none(v, "ask"),
               .source = reader::text_at(v, "source"),
               .by = reader::text_at(v, "by"),
               .alert_at = text_or_none(v, "alert_at")};
  // The price is the one required member; a record without it reads as none, so the caller looks
  // for a price again or does without.
  if (p.price.empty()) return std::nullopt;
  return p;
}

std::optional<EndedPrice> Marks::ended_price(const std::string& inst_key) {
  return EndedPrice::from_json(store_.kv().get(std::string(ENDED_PRICE) + inst_key, nullptr));
}

void Marks::keep_ended_price(const std::string& inst_key, const EndedPrice& p) {
  // An absent record never equals p, so the first price is always written. Which price may replace
  // another is for the caller to decide: any difference, even in alert_at alone, overwrites the
  // record here.
  if (ended_price(inst_key) == p) return;
  store_.kv().put(std::string(ENDED_PRICE) + inst_key, p.to_json());
}

void Marks::drop_ended_prices(const std::string& day) {
  for (const KeyText& k : store_.kv().with_prefix(ENDED_PRICE)) {
    const std::optional<std::string> expiry = Instrument::from_key(k.key.substr(ENDED_PRICE.size())).expiry();
    // Days are compared as text, which orders them correctly in the yyyy-mm-dd form. A contract
    // expiring on day itself keeps its record, as does one whose key gives no expiry.
    if (expiry && *expiry < day) store_.kv().erase(k.key);
  }
}

// ---- last alert prices

std::optional<LastRef> Marks::last_ref(const std::string& inst_key) {
  return LastRef::from_json(store_.kv().get("lastref:" + inst_key, nullptr));
}

bool Marks::set_last_ref(const std::string& inst_key, const LastRef& entry, RefStanding standing) {
  // A price after the contract's last close would become its settlement
  // price; one from an alert nobody planned on would still move every
  // strategy's money on the contract: neither is kept.
  if (standing != RefStanding::trading) return false;
  store_.kv().put("lastref:" + inst_key, entry.to_json());
  return true;
}

std::optional<std::string> Marks::last_ref_at(const std::string& inst_key, const std::string& day) {
  const std::optional<LastRef> last = last_ref(inst_key);
  if (!last || last->day != day || last->at.empty()) return std::nullopt;
  return last->at;
}

void Marks::keep_last_ref(const std::string& inst_key, const std::string& day, const Json& ref, const std::string& at,
                          RefStanding standing) {
  if (standing != RefStanding::trading) return;
  // A repeat of the same reference keeps the first time: stored at 09:20 and seen again at 09:25,
  // the record still says 09:20. A new day or a changed reference replaces the whole record.
  if (const std::optional<LastRef> last = last_ref(inst_key); last && last->day == day && last->ref == ref) return;
  set_last_ref(inst_key, LastRef{.day = day, .ref = ref, .at = at}, standing);
}

}  // namespace executor
