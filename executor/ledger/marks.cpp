#include "executor/ledger/marks.h"

#include "executor/core/json_reader.h"
#include "executor/store/kv/kv.h"
#include "executor/store/sql/sql.h"

namespace executor {

namespace {

constexpr const char* TARGET = "target:";
constexpr const char* KILL = "kill:";

std::string money_tail(const std::string& day, const std::string& strategy, const std::string& account_ref) {
  return day + ":" + strategy + ":" + account_ref;
}

// Sets a mark once: false when it was set already.
bool mark_once(Store& store, const std::string& key) {
  if (reader::counts(store.kv().get(key, false))) return false;
  store.kv().put(key, true);
  return true;
}

}  // namespace

Json TargetMark::to_json() const {
  Json out{{"as_of", as_of}, {"target", target}};
  if (seq) out["seq"] = *seq;
  if (snapshot) out["snapshot"] = true;
  return out;
}

// ---- targets

void Marks::set_target(const std::string& strategy, const TargetMark& mark) {
  store_.kv().put(TARGET + strategy, mark.to_json());
}

Json Marks::target(const std::string& strategy) { return store_.kv().get(TARGET + strategy, nullptr); }

Json Marks::targets() {
  Json kv = Json::object();
  for (const auto& r : store_.sql().q("SELECT k, v FROM kv WHERE k LIKE ?", {std::string(TARGET) + "%"})) {
    const std::string k = reader::text_at(r, "k");
    try {
      kv[k] = loads(reader::text_at(r, "v"));
    } catch (const JsonError&) {
      kv[k] = reader::member_or_null(r, "v");
    }
  }
  return kv;
}

std::size_t Marks::replace_targets(const Json& targets) {
  std::size_t left_out = 0;
  if (!targets.is_object()) return left_out;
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
  for (const char* prefix : {TARGET, KILL}) store_.sql().x("DELETE FROM kv WHERE k=?", {prefix + strategy});
}

void Marks::move_strategy(const std::string& from, const std::string& to) {
  for (const char* prefix : {TARGET, KILL}) {
    Json v = store_.kv().get(prefix + from);
    if (v.is_null()) continue;
    store_.kv().put(prefix + to, v);
    store_.sql().x("DELETE FROM kv WHERE k=?", {prefix + from});
  }
}

// ---- the kill switch

bool Marks::kill_all() { return reader::counts(store_.kv().get("kill_all", false)); }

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

bool Marks::mark_squared(const std::string& day, const std::string& strategy) {
  return mark_once(store_, "squared:" + day + ":" + strategy);
}

// ---- money limits

std::string Marks::money_stop_prefix(const std::string& day) { return "money_stop:" + day + ":"; }

bool Marks::money_stopped(const std::string& day, const std::string& strategy, const std::string& account_ref) {
  return reader::counts(store_.kv().get("money_stop:" + money_tail(day, strategy, account_ref), nullptr));
}

Json Marks::money_state(const std::string& day, const std::string& strategy, const std::string& account_ref) {
  return store_.kv().get("money:" + money_tail(day, strategy, account_ref), nullptr);
}

void Marks::set_money_state(const std::string& day, const std::string& strategy, const std::string& account_ref,
                            const Json& state) {
  store_.kv().put("money:" + money_tail(day, strategy, account_ref), state);
}

void Marks::stop_money(const std::string& day, const std::string& strategy, const std::string& account_ref,
                       const std::string& at, const std::string& why) {
  store_.kv().put("money_stop:" + money_tail(day, strategy, account_ref), Json{{"at", at}, {"why", why}});
}

void Marks::clear_money(const std::string& day, const std::string& strategy, const std::string& account_ref) {
  const std::string tail = money_tail(day, strategy, account_ref);
  store_.sql().x("DELETE FROM kv WHERE k=?", {"money_stop:" + tail});
  store_.sql().x("DELETE FROM kv WHERE k=?", {"money:" + tail});
}

std::vector<MoneyMark> Marks::money_of_day(const std::string& day) {
  std::vector<MoneyMark> out;
  for (const std::string kind : {"money", "money_stop"}) {
    // Each kind's keys of the day as a range of the key index: a LIKE with a
    // bound pattern is compiled afresh by SQLite for every value bound to
    // it, and reads every key of every day.
    const std::string from = kind + ":" + day + ":";
    const std::string past = kind + ":" + day + ";";  // ';' follows ':'
    for (Row& r : store_.sql().q("SELECT k, v FROM kv WHERE k>=? AND k<?", {from, past})) {
      // The rest of the key: "<strategy id, may hold ':'>:<account>".
      const std::string rest = r["k"].get<std::string>().substr(from.size());
      const std::size_t last = rest.rfind(':');
      if (last == std::string::npos) continue;
      out.push_back(MoneyMark{.stop = kind == "money_stop",
                              .strategy = rest.substr(0, last),
                              .account_ref = rest.substr(last + 1),
                              .text = std::move(r["v"])});
    }
  }
  return out;
}

// ---- last alert prices

Json Marks::last_ref(const std::string& inst_key, const Json& fallback) {
  return store_.kv().get("lastref:" + inst_key, fallback);
}

void Marks::set_last_ref(const std::string& inst_key, const Json& entry) { store_.kv().put("lastref:" + inst_key, entry); }

}  // namespace executor
