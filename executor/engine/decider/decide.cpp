// The signal decision: every alert passes the same checks in one fixed order
// and ends in one result and reason. From the pending row on, the alert's
// rows, its applied state, the orders of its plans and the caller's own rows
// about it (a route's audit and traffic rows) commit as one transaction, so a
// crash leaves either all of it or nothing (and the service replays the
// alert), and no order goes out before it is durable.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>

#include "executor/accounts/reads.h"
#include "executor/core/features.h"
#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/core/signing.h"
#include "executor/engine/calendar/calendar.h"
#include "executor/engine/decider/decider.h"
#include "executor/engine/desk/desk_port.h"
#include "executor/engine/desk/desk.h"
#include "executor/engine/reads/reads.h"
#include "executor/engine/records/envelope.h"
#include "executor/engine/records/ids.h"
#include "executor/engine/registry/registry.h"
#include "executor/ledger/fills.h"
#include "executor/ledger/marks.h"
#include "executor/ledger/strategies.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/ledger/alerts.h"
#include "executor/ledger/orders.h"

namespace executor {

namespace {


bool single(const std::string& sid) { return !sid.empty() && sid != "*"; }

// The result word of a per-account or per-strategy result map.
std::string word_of(const Json& r, std::string_view key) { return reader::text_or_empty(reader::member(r, key)); }

Json refusal(const std::string& sid, const std::string& reason) {
  return Json{{"strategy", sid}, {"account", "*"}, {"result", "refused"}, {"reason", reason}};
}

// The clients configured for a source's keys; empty when none names one.
std::set<std::string> configured_clients(const Json& sources, const std::string& source) {
  std::set<std::string> out;
  const Json* keys = reader::member(reader::object_at(sources, source), "keys");
  if (!keys || !keys->is_array()) return out;
  for (const Json& k : *keys) {
    const Json* c = reader::member(k, "client");
    if (!reader::blank(c)) out.insert(reader::text(*c));
  }
  return out;
}

// An error as the trader is shown it. A failing disk is named: the
// database's own words ("disk I/O error") say neither which disk nor that
// the executor's own is at fault.
struct Failure {
  std::string text;
  bool disk = false;
};

// `earlier`: the disk failure the decision met before, if any.
Failure failure_of(const std::exception& e, Store& store, const std::optional<std::string>& earlier) {
  const auto* db = dynamic_cast<const DbError*>(&e);
  if (const std::optional<DiskFault> fault = db ? disk_fault(db->code()) : std::nullopt)
    return {fmt::format("the executor's disk {} ({}; {})", disk_words(*fault), store.folder(), e.what()), true};
  if (earlier) return {*earlier, true};
  return {e.what()};
}

// The sentence an alert refused for a failing disk is answered with: what
// failed, and that nothing of it went out, so the sender may send it again.
std::string disk_refusal_text(const std::string& why) {
  return "Not traded: " + why + ". Check the disk, then send it again.";
}

// The exchanges other than the supported ones named by an alert's items.
std::vector<std::string> foreign_exchanges(const Json& body, const std::string& kind) {
  std::set<std::string> seen;
  auto add = [&](const Json& inst) { seen.insert(reader::text_or_empty(reader::member(inst, "exch"))); };
  for (const char* list : {"legs", "target"})
    for (const Json& item : envelope::items(body, list)) add(reader::object_at(item, "inst"));
  if (kind == "manual") {
    const Json* inst = reader::member(body, "inst");
    if (inst && inst->is_object()) add(*inst);
  }
  std::vector<std::string> out;
  for (const std::string& e : seen)
    if (!among(SUPPORTED_EXCHANGES, e)) out.push_back(e);
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) (out += out.empty() ? "" : ", ") += p;
  return out;
}

// The late band of an expired entry taken late, or none.
std::optional<double> late_band(const Json& restart, const Json& env, const std::string& kind, bool replay,
                                const DateTime& now) {
  if (kind != "entry" || !replay) return std::nullopt;
  if (reader::text_or_empty(reader::member(restart, "missed_entry")) != "late") return std::nullopt;
  if (!features::enabled("late_entry")) return std::nullopt;
  const Json* cut = reader::member(restart, "late_cutoff");
  const TimeOfDay cutoff = parse_hm(reader::blank(cut) ? "10:00" : reader::text(*cut));
  if (TimeOfDay{std::chrono::duration_cast<std::chrono::microseconds>(now.time_of_day().to_duration())} > cutoff)
    return std::nullopt;
  if (now.date() != envelope::time_field(env, "at").date()) return std::nullopt;
  const Json* pct = reader::member(restart, "late_pct");
  std::optional<Decimal> d = reader::blank(pct) ? std::nullopt : dec(reader::text(*pct));
  return d && d->is_finite() ? d->to_double() : 1.0;
}

// The alert's outcome from its accounts' results: traded when any traded,
// else queued when any waits for confirmation, a duplicate when every
// account already matched, else the first refusal's reason.
std::pair<std::string, std::string> overall_outcome(const Json& results) {
  auto any = [&](std::string_view w) {
    for (const Json& r : results)
      if (word_of(r, "result") == w) return true;
    return false;
  };
  if (any("traded")) return {"traded", ""};
  if (any("queued_confirm")) return {"queued_confirm", ""};
  if (!results.empty() &&
      std::all_of(results.begin(), results.end(), [](const Json& r) { return word_of(r, "result") == "duplicate"; }))
    return {"duplicate", "book_matches_target"};
  for (const Json& r : results)
    if (word_of(r, "result") == "refused") return {"refused", word_of(r, "reason")};
  return {"refused", "nothing_to_do"};
}

// The acknowledgement of one alert: its seq and id, the result and reason,
// then the members `extra` adds.
AckBuilder ack_builder(const Json& env, const Json& seq) {
  const Json base = {{"t", "ack"}, {"seq", seq}, {"id", envelope::alert_id(env)}};
  return [base](const std::string& result, const std::string& reason, Json extra) {
    Json ack = base;
    // Room for every key up front: a map that grows copies its members.
    ack.get_ref<Json::object_t&>().reserve(ack.size() + 2 + (extra.is_object() ? extra.size() : 0));
    ack["result"] = result;
    ack["reason"] = reason;
    if (extra.is_object())
      for (auto& [k, v] : extra.items()) ack[k] = std::move(v);
    return ack;
  };
}

}  // namespace

void Decider::remember_target(const std::string& sid, const Json& env, const Json& seq) {
  if (seq.is_number_integer()) Strategies(store).set_last_seq(sid, seq.get<std::int64_t>());
  const Json* tgt = reader::member(reader::object_at(env, "body"), "target");
  if (tgt && !tgt->is_null()) {
    const Json* at = reader::member(env, "at");
    Marks(store).set_target(sid, TargetMark{.as_of = at ? *at : Json(nullptr), .target = *tgt, .seq = seq});
  }
}

std::vector<std::string> Decider::source_strategies(const std::string& source, const std::string& client) {
  return Strategies(store).ids_of(source, client);
}

void Decider::remember_prices(const envelope::Items& items, const std::string& received_at, const Json& results) {
  const std::string day = clock.local_now().date_str();
  // An alert that every account refused before any plan moves no one's
  // money; one planned on some account prices the contract as today's.
  const bool planned =
      std::any_of(results.begin(), results.end(), [](const Json& r) { return word_of(r, "result") != "refused"; });
  auto standing = [&](const Instrument& inst) {
    if (desk_.placement.trading_over(inst)) return RefStanding::trading_over;
    return planned ? RefStanding::trading : RefStanding::refused_everywhere;
  };
  for (const envelope::TargetItem& t : items.target_list)
    if (ref_has_price(&t.ref)) {
      const Json* src = reader::member(t.ref, "src");
      const Json* price = reader::member(t.ref, "price");
      const Json ref{{"price", price ? *price : Json(nullptr)}, {"src", reader::blank(src) ? Json("target") : *src}};
      Marks(store).set_last_ref(t.inst.key(), LastRef{.day = day, .ref = ref, .at = received_at}, standing(t.inst));
    }
  for (const Leg& leg : items.legs)
    if (ref_has_price(&leg.ref))
      Marks(store).set_last_ref(leg.inst.key(), LastRef{.day = day, .ref = leg.ref, .at = received_at},
                                standing(leg.inst));
}

std::optional<bool> Decider::signature_holds(const Json& env) const noexcept {
  try {
    return keyring.verify(env);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Decider::Decision Decider::decide(const Json& env, const Json& seq, const std::string& source, bool replay,
                                  bool trusted, std::optional<bool> signed_ok, WithAnswer* with_answer) {
  const AckBuilder done = ack_builder(env, seq);
  const Json none = Json::object();
  disk_failure_.reset();
  try {
    if (std::optional<Json> refused = envelope_refusal(env, source, trusted, done, signed_ok))
      return std::move(*refused);
    const std::string kind = reader::text_or_empty(reader::member(env, "kind"));
    if (kind == "snapshot") return _snapshot(env, done, source);
    if (envelope::alert_id(env).empty()) return done("refused", "no_id", none);
    if (kind == "settle") return _settle_msg(env, seq, source, replay, done);

    const DateTime now = clock.now();
    const EnvIds ids = env_ids(env, source);
    if (kind != "exit")
      if (std::optional<Json> refused = foreign_refusal(env, seq, source, replay, ids.sid, done))
        return std::move(*refused);
    if (kind == "manual") {
      // Only the signed signal service may order manual operations: a
      // trusted local source skips the signature, so its "manual" alert
      // would otherwise run them unsigned.
      if (trusted || source != "zentrovia") {
        _record(env, seq, source, replay, "refused", "not_allowed", Json::object());
        return done("refused", "not_allowed", none);
      }
      _record(env, seq, source, replay, "pending", "", Json::object());
      return ManualJob{env, now, source, done};
    }
    if (std::optional<Json> stale = stale_refusal(env, seq, source, replay, ids.sid, done)) return std::move(*stale);
    return decide_committed(env, seq, source, replay, done, with_answer);
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    return record_failure(env, seq, source, replay, done, e, Json::object());
  }
}

std::optional<Json> Decider::envelope_refusal(const Json& env, const std::string& source, bool trusted,
                                              const AckBuilder& done, std::optional<bool> signed_ok) {
  const std::string aid = envelope::alert_id(env);
  const Json none = Json::object();
  const Json* v = reader::member(env, "v");
  if (!v || !v->is_number_integer() ||
      std::find(SPEC_MAJORS.begin(), SPEC_MAJORS.end(), v->get<std::int64_t>()) == SPEC_MAJORS.end())
    return done("unsupported", "version", none);
  const std::string kind = reader::text_or_empty(reader::member(env, "kind"));
  if (!reader::member(env, "kind") || !reader::member(env, "kind")->is_string() || !among(KINDS, kind))
    return done("unsupported", "kind", none);
  if (!trusted && !(signed_ok ? *signed_ok : keyring.verify(env))) {
    const Json* kid = reader::member(env, "kid");
    store.audit("executor", "bad_signature", Json{{"id", aid}, {"kid", kid ? *kid : Json(nullptr)}, {"source", source}});
    return done("bad_signature", "", none);
  }
  if (!aid.empty() && kind != "snapshot" && Alerts(store).seen(aid) && !sent_again_safely(aid, source))
    return done("duplicate", "id_seen", none);
  if (kind != "snapshot" && !pair_block_().empty()) return done("refused", "standby", none);
  const std::set<std::string> clients = configured_clients(*reads_.setting("sources"), source);
  if (!clients.empty() && !clients.contains(reader::text_or_empty(reader::member(env, "client"))))
    return done("refused", "client_mismatch", none);
  return std::nullopt;
}

bool Decider::sent_again_safely(const std::string& alert_id, const std::string& source) {
  // TradingView sends an alert again when its call failed. One whose every
  // order a restart proved never went out traded nothing, so the resend is
  // taken, over the same journal row; one with an order that may have
  // reached the broker stays seen, or a live order could trade twice.
  return source_kind(source) == SourceKind::tradingview && Orders(store).none_went_out(alert_id);
}

std::optional<Json> Decider::foreign_refusal(const Json& env, const Json& seq, const std::string& source, bool replay,
                                             const std::string& sid, const AckBuilder& done) {
  const std::string kind = reader::text_or_empty(reader::member(env, "kind"));
  std::vector<std::string> foreign = foreign_exchanges(reader::object_at(env, "body"), kind);
  if (foreign.empty()) return std::nullopt;
  _record(env, seq, source, replay, "refused", "exchange_not_supported", Json{{"exchanges", foreign}});
  // The strategy and the reason lead: a notice list cuts long texts at the
  // end, where the id is least missed.
  std::string name = reader::text_or_empty(reader::member(reader::object_at(env, "strategy"), "name"));
  if (name.empty()) name = sid;
  // Named by what it had, an item without an exchange as just that; the id
  // stays in the journal, where the alert can be found.
  std::vector<std::string> named;
  bool unnamed = false;
  for (const std::string& x : foreign) {
    if (x.empty())
      unnamed = true;
    else
      named.push_back(x);
  }
  std::string had = named.empty() ? "" : "it had " + joined(named);
  if (unnamed) had += std::string(had.empty() ? "" : " and ") + "an item of it named no exchange";
  // The signal service is told which alert it was, in its own wording; an
  // item without an exchange is said as such, not as an empty name.
  const std::string aid = envelope::alert_id(env);
  std::string listed = joined(named);
  if (unnamed) listed += named.empty() ? "no exchange" : " and an item with no exchange";
  const std::string report =
      fmt::format("Alert {} refused: only NSE F&O is supported for now (it had {})", aid, listed);
  notify("warn",
         fmt::format("An alert of {} was refused: only NSE F&O (NFO) contracts are traded for now, and {}.", name, had),
         Json{{"alert", aid}, {"report_text", report}}, "refused", sid);
  return done("refused", "exchange_not_supported", Json::object());
}

std::optional<Json> Decider::stale_refusal(const Json& env, const Json& seq, const std::string& source, bool replay,
                                           const std::string& sid, const AckBuilder& done) {
  if (!seq.is_number_integer() || !single(sid)) return std::nullopt;
  std::optional<std::int64_t> last = Strategies(store).last_seq(sid);
  if (!last || seq.get<std::int64_t>() > *last) return std::nullopt;
  _record(env, seq, source, replay, "stale", "older_than_applied", Json{{"last_seq", *last}});
  return done("stale", "older_than_applied", Json::object());
}

Json Decider::decide_committed(const Json& env, const Json& seq, const std::string& source, bool replay,
                               const AckBuilder& done, WithAnswer* with_answer) {
  std::vector<std::pair<std::string, std::optional<double>>> groups;
  Json ack;
  bool answered = false;
  store.transaction([&] {
    groups.clear();
    deferred_groups_ = &groups;
    DecisionReads::Deciding deciding(reads_);
    try {
      ack = decide_signal(env, seq, source, replay, done);
    } catch (...) {
      deferred_groups_ = nullptr;
      throw;
    }
    deferred_groups_ = nullptr;
    answered = with_answer && *with_answer && answer_rows(*with_answer, ack);
  });
  // Committed with the decision: the caller has nothing left to write.
  if (answered) *with_answer = nullptr;
  // Sent from the loop's next turn: a paper placement never suspends, and
  // the acknowledgement need not wait until a whole group is sent.
  for (auto& [group, late] : groups) desk_.placement.spawn_next_turn(desk_.placement.execute_group(group, late));
  return ack;
}

bool Decider::answer_rows(const WithAnswer& with_answer, const Json& ack) {
  // A savepoint of their own: rows that fail leave the decision standing,
  // and the caller writes them once more on their own, where the error shows.
  try {
    store.transaction([&] { with_answer(ack); });
    return true;
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    return false;
  }
}

void Decider::plan_strategy(const Json& env, Strategy s, const envelope::Items& items, bool close_to_flat,
                            const DateTime& now, std::optional<double> late_entry, Json& results, Json& orders) {
  if (s.added && *s.added == 0) s = registry_.add_on_paper(s);
  const Json& cfg = s.settings;
  const std::int64_t added = s.added.value_or(1);
  if (added != 1) {
    results.push_back(refusal(s.id, added == 0 ? "not_added" : "ignored"));
    return;
  }
  if (!s.enabled) {
    results.push_back(refusal(s.id, "strategy_off"));
    return;
  }
  const Json* mappings = reader::member(cfg, "accounts");
  if (!mappings || !mappings->is_array() || mappings->empty()) {
    results.push_back(refusal(s.id, "no_accounts"));
    return;
  }
  // The strategy's holdings on all its accounts in two reads rather than two
  // per account: a plan writes orders for its own account only. An account
  // named twice reads its own again, to see what its first plan wrote; a
  // row that cannot be read leaves each plan to read its own, so that it
  // fails that account's plan alone.
  std::optional<StrategyRegistry::AccountHoldings> held;
  try {
    held = registry_.holdings(s.id);
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
  }
  std::set<std::string> planned_on;
  for (const Json& mapping : *mappings) {
    const std::string ref = reader::text_or_empty(reader::member(mapping, "account_ref"));
    const auto* mine = held && planned_on.insert(ref).second ? &(*held)[ref] : nullptr;
    Json r = plan_guarded(env, s, cfg, mapping, items.legs, items.target, close_to_flat, now, late_entry, mine);
    if (const Json* placed = reader::member(r, "orders"); placed && placed->is_array())
      for (const Json& o : *placed) orders.push_back(o);
    results.push_back(std::move(r));
  }
}

Json Decider::decide_signal(const Json& env, const Json& seq, const std::string& source, bool replay,
                           const AckBuilder& done) {
  const std::string aid = envelope::alert_id(env);
  const std::string kind = reader::text_or_empty(reader::member(env, "kind"));
  const DateTime now = clock.now();
  const EnvIds ids = env_ids(env, source);
  const std::string& sid = ids.sid;
  const Json& body = reader::object_at(env, "body");
  const Json& strat = reader::object_at(env, "strategy");
  const std::string name = reader::text_or_empty(reader::member(strat, "name"));
  const Json none = Json::object();
  Json results = Json::array();
  Json orders = Json::array();

  // The alert's row is written once, with its outcome: the decision is one
  // transaction, so no one could ever see it pending in between.
  const std::string received_at = stamp();
  auto outcome = [&](const std::string& result, const std::string& reason, const Json& detail) {
    _record(env, seq, source, replay, result, reason, detail, received_at);
  };
  try {
    if (single(sid)) remember_target(sid, env, seq);

    std::optional<DateTime> expires;
    try {
      expires = envelope::time_field(env, "expires_at");
    } catch (const envelope::BadAlert&) {
      outcome("refused", "no_expiry", Json::object());
      return done("refused", "no_expiry", none);
    }
    std::optional<double> late_entry;
    if (now > *expires) {
      Json restart = Json::object();
      if (single(sid)) restart = reader::object_at(strategy(sid, name, source, ids.client, ids.remote).settings, "restart");
      late_entry = late_band(restart, env, kind, replay, now);
      if (!late_entry) {
        const std::string why = kind == "exit" ? "missed" : "expired";
        Json diff = single(sid) ? _difference(sid, body) : Json::array();
        Json detail{{"difference", diff}};
        if (kind == "exit")
          if (std::string text = closed_contract_text(body, now); !text.empty()) detail["text"] = text;
        outcome("expired", why, detail);
        return done("expired", why, none);
      }
    }

    const std::string trade_id = reader::text_or_empty(reader::member(body, "trade_id"));
    if (kind == "entry" && !trade_id.empty() &&
        OpenedTrades(store).has(sid, trade_id)) {
      outcome("duplicate", "trade_id_opened", Json::object());
      return done("duplicate", "trade_id_opened", none);
    }

    const std::vector<std::string> sids = sid == "*" ? source_strategies(source, ids.client) : std::vector{sid};
    const envelope::Items items = envelope::read_items(body);

    const std::string why = reader::text_or_empty(reader::member(body, "reason"));
    const bool close_to_flat = kind == "exit" && (why == "kill_switch" || why == "exit_all");

    for (const std::string& id : sids) {
      Strategy s = id == sid ? strategy(id, name, source, ids.client, ids.remote) : strategy(id, "", source);
      plan_strategy(env, s, items, close_to_flat, now, late_entry, results, orders);
    }

    // After the plans, which read no alert price: whether any account
    // planned on the alert decides whether its prices are kept. The groups
    // start after the decision commits, so their quotes find them.
    remember_prices(items, received_at, results);
    if ((kind == "exit" || kind == "adjust") && !replay) _warn_out_of_step(kind, results);

    const auto [result, reason] = overall_outcome(results);
    if (result == "traded" && kind == "entry" && !trade_id.empty())
      OpenedTrades(store).add(sid, trade_id, stamp());
    Json diff = single(sid) && result != "traded" ? _difference(sid, body) : Json::array();
    Json acked_accounts = envelope::ack_accounts(results);
    // Moved, not copied; given back should the record fail.
    Json detail = object_of("accounts", std::move(results), "difference", std::move(diff));
    // A refusal that an account's failing disk caused answers in its words.
    if (result == "refused") {
      std::string text;
      for (const Json& r : detail["accounts"])
        if (text.empty()) text = reader::text_or_empty(reader::member(r, "text"));
      if (!text.empty()) detail["text"] = std::move(text);
    }
    try {
      outcome(result, reason, detail);
    } catch (...) {
      results = std::move(detail["accounts"]);
      throw;
    }
    return done(result, reason, object_of("orders", std::move(orders), "accounts", std::move(acked_accounts)));
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    return record_failure(env, seq, source, replay, done, e, Json{{"orders", orders}, {"accounts", results}});
  }
}

Json Decider::plan_guarded(const Json& env, const Strategy& s, const Json& cfg, const Json& mapping,
                          const std::vector<Leg>& legs, const Target& target, bool close_to_flat, const DateTime& now,
                          std::optional<double> late_entry,
                          const std::map<std::string, StrategyHolding>* holdings) {
  try {
    // No savepoint: a plan writes its orders last, all or none, and once
    // they are written their group is started whatever follows.
    return _plan_account(env, s, cfg, mapping, legs, target, close_to_flat, now, late_entry, holdings);
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    const std::string ref = reader::text_or_empty(reader::member(mapping, "account_ref"));
    const Failure failed = failure_of(e, store, disk_failure_);
    if (failed.disk) disk_failure_ = failed.text;
    const std::string& why = failed.text;
    LOG_ERROR(log::get("executor.engine"), "plan of {} on {} failed: {}", s.id, ref.empty() ? "?" : ref, why);
    notify("error", fmt::format("An alert's plan for account {} failed: {}", ref.empty() ? "(none named)" : ref, why),
           Json{{"alert", envelope::alert_id(env)}}, std::nullopt, s.id, ref);
    Json r{{"strategy", s.id}, {"account", ref}, {"result", "refused"}, {"reason", "error"}, {"error", why}};
    if (failed.disk) r["text"] = disk_refusal_text(why);
    return r;
  }
}

Json Decider::record_failure(const Json& env, const Json& seq, const std::string& source, bool replay,
                            const AckBuilder& done, const std::exception& e, const Json& partial) {
  const std::string aid = envelope::alert_id(env);
  const std::string kind = reader::text_or_empty(reader::member(env, "kind"));
  const bool bad = dynamic_cast<const envelope::BadAlert*>(&e) != nullptr;
  const Failure failed = failure_of(e, store, disk_failure_);
  const std::string& why = failed.text;
  LOG_ERROR(log::get("executor.engine"), "alert {} failed: {}", aid.empty() ? "(no id)" : aid, e.what());
  const Json* accounts_so_far = reader::member(partial, "accounts");
  bool traded = false;
  if (accounts_so_far)
    for (const Json& r : *accounts_so_far) traded = traded || word_of(r, "result") == "traded";
  const std::string result = traded ? "traded" : "refused";
  const std::string reason = bad ? "bad_alert" : "error";
  if (kind != "snapshot" && !aid.empty()) {
    Json detail = {{"error", why}};
    if (accounts_so_far) detail["accounts"] = *accounts_so_far;
    if (!traded && failed.disk) detail["text"] = disk_refusal_text(why);
    if (Alerts(store).seen(aid))
      update_alert(aid, result, reason, detail);
    else
      _record(env, seq, source, replay, result, reason, detail);
  }
  if (!accounts_so_far || accounts_so_far->empty()) return done(result, reason, Json::object());
  return done(result, reason,
              Json{{"orders", reader::member(partial, "orders") ? *reader::member(partial, "orders") : Json::array()},
                   {"accounts", envelope::ack_accounts(*accounts_so_far)}});
}

std::string Decider::closed_contract_text(const Json& body, const DateTime& now) {
  std::vector<Instrument> insts;
  try {
    envelope::Items items = envelope::read_items(body);
    for (Leg& l : items.legs) insts.push_back(std::move(l.inst));
    for (envelope::TargetItem& t : items.target_list) insts.push_back(std::move(t.inst));
  } catch (const std::exception&) {
    return "";  // an exit whose items cannot be read names no contract
  }
  for (const Instrument& inst : insts)
    if (std::optional<std::string> over = desk_.placement.contract_over(inst))
      return fmt::format("{}; this exit came at {} IST.", *over,
                         TimeOfDay{now.astimezone(IST).time_of_day().to_duration()}.text().substr(0, 5));
  return "";
}

void Decider::start_group(const std::string& group_id, std::optional<double> late_entry) {
  if (deferred_groups_)
    deferred_groups_->emplace_back(group_id, late_entry);
  else
    desk_.placement.spawn(desk_.placement.execute_group(group_id, late_entry));
}

}  // namespace executor
