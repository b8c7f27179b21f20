// One account's order plan: the signal's target scaled to the account in
// whole lots, against its book plus what its working orders still add; each
// covered difference becomes an order (two where the position changes sign,
// the closing one first), then the gates, then the journal.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

#include "executor/accounts/account_rows.h"
#include "executor/accounts/account_sessions.h"
#include "executor/accounts/reads.h"
#include "executor/core/features.h"
#include "executor/core/json_reader.h"
#include "executor/core/multiplier.h"
#include "executor/engine/decider/decider.h"
#include "executor/engine/desk/desk_port.h"
#include "executor/engine/desk/desk.h"
#include "executor/engine/reads/reads.h"
#include "executor/engine/records/envelope.h"
#include "executor/engine/records/ids.h"
#include "executor/engine/registry/registry.h"
#include "executor/ledger/positions.h"
#include "executor/ledger/marks.h"
#include "executor/ledger/plans.h"
#include "executor/store/settings.h"

namespace executor {

namespace {

// A multiplier as a real number; none when missing, null or 0. One that
// breaks the records' rule (a value the forms refuse, stored before they
// did or written past them) fails the plan with its words, as one that is
// no number always has.
std::optional<double> factor(const Json* v, std::string_view what) {
  const MultiplierReading r = read_multiplier(v);
  // Only not_a_number leaves the switch, for the throw after it; the other listed cases return or
  // throw where they stand.
  switch (r.fault) {
    case MultiplierFault::none: return r.value;
    case MultiplierFault::not_a_number: break;
    case MultiplierFault::negative:
      throw std::invalid_argument(fmt::format("the {} {} is below zero", what, dumps(*v)));
    case MultiplierFault::too_large:
      throw std::invalid_argument(fmt::format("the {} {} is above {}", what, dumps(*v), MULTIPLIER_MAX));
  }
  throw std::invalid_argument(fmt::format("the {} {} is not a number", what, dumps(*v)));
}

bool is_open(const Planned& p) { return p.purpose == Purpose::open; }

void drop_opening(std::vector<Planned>& planned) { std::erase_if(planned, is_open); }

}  // namespace

bool Decider::logged_in(const std::optional<AccountRow>& acct) { return !acct || logged_in(*acct); }

bool Decider::logged_in(const AccountRow& acct) {
  if (acct.paper() || !acct.live()) return true;
  try {
    return accounts.sessions.may_trade(acct);
  } catch (const std::exception& e) {
    // A cancellation has to travel on, or a stopped task would be taken for a logged-out account.
    // Other errors from the session check count as not logged in, which blocks entries and leaves
    // exits alone.
    if (net::is_cancellation(e)) throw;
    return false;
  }
}

namespace {

// The account's multiplier: the mapping's replaces the account's; the
// strategy's multiplies whichever applies.
double account_multiplier(const Json& cfg, const Json& mapping, const AccountRow& row) {
  // A mapping multiplier of 0 reads as none, so the account's own applies then. The account's
  // value is read only in that case, so a broken one does not fail a plan whose mapping sets its
  // own. With mapping 2, account 3 and strategy 0.5 the result is 1.0; without the mapping's it is
  // 1.5.
  std::optional<double> own = factor(reader::member(mapping, "multiplier"), "mapping multiplier");
  if (!own) own = factor(&row.multiplier, "account multiplier");
  return factor(reader::member(cfg, "multiplier"), "strategy multiplier").value_or(1.0) * own.value_or(1.0);
}

// The orders that take one instrument from `have` to the target by `trade`
// units: two where the position changes sign, the closing one first.
void add_orders(std::vector<Planned>& planned, const Instrument& inst, std::int64_t have, std::int64_t want,
                std::int64_t trade, const Json& ref_map) {
  // `want` is the signed difference still to trade, not the target position, and gives only the
  // direction here; `trade` is an unsigned size that may be smaller than it.
  const Side side = want > 0 ? Side::buy : Side::sell;
  const std::int64_t signed_qty = side == Side::buy ? trade : -trade;
  const std::int64_t after = have + signed_qty;
  // Both positions must be non-zero for a change of sign. From 50 long to 100 short, `trade` is
  // 150 and `after` is -100: a sell of 50 closes, then a sell of 100 opens. The split lets a gate
  // drop the opening half and still let the exit through.
  if (have != 0 && after != 0 && (have < 0) != (after < 0)) {
    planned.push_back(Planned{inst, side, std::abs(have), Purpose::close, ref_map});
    planned.push_back(Planned{inst, side, trade - std::abs(have), Purpose::open, ref_map});
  } else {
    // Without a change of sign the size of the position decides the purpose: 100 to 150 opens,
    // while 100 to 50 or to 0 closes. The same holds for shorts, as magnitudes are compared.
    planned.push_back(
        Planned{inst, side, trade, std::abs(after) > std::abs(have) ? Purpose::open : Purpose::close, ref_map});
  }
}

}  // namespace

Decider::PlanDraft Decider::draft_orders(const Strategy& s, const std::string& ref, const std::vector<Leg>& legs,
                                       const Target& target, bool close_to_flat, double mult,
                                       const std::map<std::string, StrategyHolding>* holdings) {
  // The set merges the instruments named by the target, the legs and the book, so each is planned
  // once and the orders come out in key order.
  std::set<std::string> keys;
  for (const auto& [k, _] : target) keys.insert(k);
  std::map<std::string, const Leg*> leg_by_key;
  // Two legs on the same instrument do not add up: the later one replaces the earlier. The
  // pointers refer into `legs`, which has to outlive the map.
  for (const Leg& leg : legs) leg_by_key[leg.inst.key()] = &leg;
  for (const auto& [k, _] : leg_by_key) keys.insert(k);
  const std::map<std::string, StrategyRegistry::Holding> holding = holdings ? *holdings : registry_.holdings(s.id, ref);
  for (const auto& [k, h] : holding)
    if (h.held != 0) keys.insert(k);

  PlanDraft draft;
  draft.diffs = Json::array();
  for (const std::string& key : keys) {
    auto lit = leg_by_key.find(key);
    const Leg* leg = lit == leg_by_key.end() ? nullptr : lit->second;
    auto tit = target.find(key);
    static const StrategyRegistry::Holding none;
    auto hit = holding.find(key);
    const StrategyRegistry::Holding& h = hit == holding.end() ? none : hit->second;
    // The book's stored text is the last choice, needed only for a held instrument that neither
    // the target nor a leg names.
    const Instrument inst = tit != target.end() ? tit->second.first : leg ? leg->inst : book_instrument(key, h.inst);
    const std::int64_t lot = inst.lot_size();
    const std::int64_t tgt = tit != target.end() ? _scale(tit->second.second, lot, mult) : 0;
    // Counting what working orders still add keeps a signal from ordering the same units twice.
    // With a target of 100 at multiplier 1.5 and lots of 50, `tgt` is 150; 50 held and 50 pending
    // leave 50 to trade.
    const std::int64_t have = h.held + h.pending;
    const std::int64_t want = tgt - have;
    if (want == 0) continue;
    // A leg trades only in its own direction, at most its own size; without
    // one only a close to flat trades.
    std::int64_t trade = 0;
    // The leg's size is scaled like the target, so both stay in the account's whole lots: a `want`
    // of 150 against a scaled leg of 100 trades 100. A leg pointing the other way does not stop a
    // close to flat, which then trades the full difference.
    if (leg && ((leg->side == "buy" && want > 0) || (leg->side != "buy" && want < 0)))
      trade = std::min(std::abs(want), std::abs(_scale(leg->qty, lot, mult)));
    else if (close_to_flat && tgt == 0)
      trade = std::abs(want);
    // Reached when no leg covers the difference, or when the leg scales to less than one lot. The
    // difference is reported instead of ordered.
    if (trade == 0) {
      draft.diffs.push_back(object_of("inst", inst.label(), "target", tgt, "book", have));
      continue;
    }
    add_orders(draft.planned, inst, have, want, trade, leg ? leg->ref : Json::object());
  }
  return draft;
}

std::string Decider::opening_gates(const Strategy& s, const Json& cfg, const std::string& ref, const AccountRow& row,
                                   const DateTime& now, std::vector<Planned>& planned) {
  // Gates 1-4 test the opening orders as planned, whatever an earlier gate
  // dropped; closing orders always go on.
  const bool opening = std::any_of(planned.begin(), planned.end(), is_open);
  const std::string day = now.date_str();
  // The marks are queried only when the reads say such a key may exist for the day. The stop is
  // looked up per strategy and account.
  if (opening && reads_.key_may_exist(Marks::money_stop_prefix(day)) && Marks(store).money_stopped(day, s.id, ref)) {
    drop_opening(planned);
    // Each gate refuses the account only when nothing is left after the drop. A plan that turns a
    // long into a short under a stop thus still sells the long and merely loses its new short.
    if (planned.empty()) return "money_limit_hit";
  }
  // Any one of the three switches is enough: the global one, the account's or the strategy's.
  if (opening && (kill_all_ || row.kill || s.kill != 0)) {
    drop_opening(planned);
    if (planned.empty()) return "kill_switch_on";
  }
  if (opening && reads_.account_role(ref) == "standby") {
    drop_opening(planned);
    if (planned.empty()) return "standby_executor";
  }
  if (opening && !logged_in(row)) {
    drop_opening(planned);
    // The notice goes out even when closing orders remain and the plan carries on, because the
    // entry is lost either way.
    notify("error",
           fmt::format("{}: entry not placed on {}: the account is not logged in. Log in to it on the executor.",
                       s.display_name(), row.label),
           nullptr, "not_logged_in", s.id, ref);
    if (planned.empty()) return "not_logged_in";
  }
  // Only a row stored as paper has the paper account's window.
  const AccountMode mode = mode_of(row.mode_word).value_or(AccountMode::live);
  // Closing orders are tested here too, and one order outside its window refuses the account's
  // whole plan, so no part of it is placed alone.
  for (const Planned& p : planned)
    if (!reads_.in_window(mode, text(p.purpose), now, p.inst)) return "outside_window";
  // Collected afresh from `planned`, so the risk limits weigh only the opening orders that the
  // earlier gates left.
  std::vector<Planned> opens;
  std::copy_if(planned.begin(), planned.end(), std::back_inserter(opens), is_open);
  if (!opens.empty()) {
    const std::string why = _risk_check(s, cfg, ref, opens);
    if (!why.empty()) {
      drop_opening(planned);
      if (planned.empty()) return why;
    }
  }
  // An empty word means go on, with `planned` possibly shorter than it came in; the caller must
  // use the trimmed list.
  return "";
}

void Decider::hold_for_confirm(const Json& env, const Strategy& s, const Json& cfg, const std::string& ref,
                              const std::string& label, const std::vector<Planned>& planned,
                              std::optional<double> late_entry) {
  Json items = Json::array();
  for (const Planned& p : planned)
    items.push_back(Json{{"inst", p.inst.to_dict()},
                         {"side", text(p.side)},
                         {"qty", p.qty},
                         {"purpose", text(p.purpose)},
                         {"ref", p.ref}});
  const Json* expires = reader::member(env, "expires_at");
  // The product and the lateness are settled now and stored with the orders, so the held plan
  // carries what was decided for this alert.
  const Json plan = {{"strategy", s.id},
                     {"account", ref},
                     {"product", desk_.placement.product(env, cfg)},
                     {"late", late_entry ? Json(*late_entry) : Json(nullptr)},
                     {"plan", items}};
  // The account is part of the stored id, because one alert can leave a plan waiting on several
  // accounts.
  Plans(store).hold(PlanRow{.alert_id = envelope::alert_id(env) + ":" + ref,
                            .expires_at = expires ? *expires : Json(nullptr),
                            .plan = dumps(plan)});
  // An expiry that is missing or not a string leaves the time blank in the notice. In
  // YYYY-MM-DDTHH:MM:SS form the clock time starts at position 11 and is 8 characters long; the
  // length test also keeps substr from throwing on a short text.
  const std::string exp_text = expires && expires->is_string() ? expires->get<std::string>() : "";
  const std::size_t n = items.size();
  notify("warn", fmt::format("Confirm needed: {} on {} ({} order{}) before {}", s.display_name(), label, n,
                             n > 1 ? "s" : "", exp_text.size() > 11 ? exp_text.substr(11, 8) : std::string()));
}

bool Decider::above_freeze(const Strategy& s, const std::string& ref, const std::string& label,
                          const std::vector<Planned>& planned) {
  const std::shared_ptr<const Json> orders_section = reads_.setting("orders");
  const Json* slice = reader::member(*orders_section, "slice_above_freeze");
  // A missing or null setting counts as splitting switched on, so the freeze test is made only
  // when the setting is there and off.
  if (!slice || slice->is_null() || reader::counts(slice)) return false;
  for (const Planned& p : planned) {
    const std::int64_t limit = desk_.placement.freeze_limit(p.inst);
    // A limit of 0 means none is known and lets the order pass, as does a quantity exactly at the
    // limit.
    if (limit == 0 || p.qty <= limit) continue;
    notify("warn",
           fmt::format("{} on {}: not placed, {} {} is above the freeze quantity {} and splitting is off "
                       "(Settings > Orders and prices)",
                       s.display_name(), label, p.qty, p.inst.label(), limit),
           nullptr, "above_freeze_qty", s.id, ref);
    // The first order too large ends the search: the caller refuses the whole plan, closing orders
    // included, with a single notice.
    return true;
  }
  return false;
}

Json Decider::_plan_account(const Json& env, const Strategy& s, const Json& cfg, const Json& mapping,
                           const std::vector<Leg>& legs, const Target& target, bool close_to_flat, const DateTime& now,
                           std::optional<double> late_entry,
                           const std::map<std::string, StrategyHolding>* holdings) {
  const Json* ref_v = reader::member(mapping, "account_ref");
  // A mapping without an account is an error rather than a refusal word, since there is no account
  // to report the result under.
  if (reader::blank(ref_v)) throw std::invalid_argument("the strategy's account mapping names no account_ref");
  const std::string ref = reader::text(*ref_v);
  const std::shared_ptr<const AccountRow> acct_row = reads_.account_row(ref);
  Json out = object_of("strategy", s.id, "account", ref);
  // Copies `out` each time, so the strategy and account stand in each refusal and `out` stays
  // clean for the confirm result.
  auto ended = [&](const std::string& result, const std::string& reason) {
    Json r = out;
    r["result"] = result;
    r["reason"] = reason;
    return r;
  };
  if (!acct_row) return ended("refused", "account_missing");
  // The reference points into `acct_row`, which has to stay alive for the rest of the plan.
  const AccountRow& row = *acct_row;
  if (!row.enabled) return ended("refused", "account_off");

  PlanDraft draft = draft_orders(s, ref, legs, target, close_to_flat, account_multiplier(cfg, mapping, row), holdings);
  std::vector<Planned>& planned = draft.planned;
  // Two reasons for having no orders: with no difference at all the alert is a duplicate, while
  // differences that no leg covers make it a refusal that lists them.
  if (planned.empty()) {
    Json r = draft.diffs.empty() ? ended("duplicate", "book_matches_target")
                                 : ended("refused", "difference_not_in_legs");
    r["difference"] = std::move(draft.diffs);
    return r;
  }
  // The gates shorten `planned` in place, so the steps after this see only what may still trade.
  if (const std::string why = opening_gates(s, cfg, ref, row, now, planned); !why.empty()) return ended("refused", why);

  const std::string label = row.label;
  // Tested after the gates, so a plan reduced to closing orders goes straight to the journal:
  // exits do not wait for the user.
  const bool held = reader::text_or_empty(reader::member(cfg, "mode")) == "confirm" && features::enabled("confirm_mode") &&
                    std::any_of(planned.begin(), planned.end(), is_open);
  if (held) {
    hold_for_confirm(env, s, cfg, ref, label, planned, late_entry);
    Json r = out;
    r["result"] = "queued_confirm";
    return r;
  }
  if (above_freeze(s, ref, label, planned)) return ended("refused", "above_freeze_qty");

  // The rows are written before the group is started, so each order is on record before a broker
  // hears of it.
  const std::vector<OrderRow> rows =
      desk_.placement.journal(envelope::alert_id(env), s, ref, planned, desk_.placement.product(env, cfg));
  // The rows belong to one group, so the first one's id stands for all. `planned` is not empty
  // here, as the empty cases have returned above. Inside a decision the start waits for the
  // commit.
  start_group(rows.front().group_id, late_entry);
  // The answer shows the orders as journalled: no price yet and status "new", because nothing has
  // been sent at this point.
  Json placed = Json::array();
  for (const OrderRow& o : rows)
    placed.push_back(object_of("account", ref, "order_ref", o.order_ref, "inst_key", o.inst_key, "side", text(o.side),
                               "qty", o.qty, "price", nullptr, "status", "new"));
  return object_of("strategy", s.id, "account", ref, "result", "traded", "orders", std::move(placed), "difference",
                   std::move(draft.diffs));
}

Instrument Decider::_inst_from_book(const std::string& sid, const std::string& ref, const std::string& key) {
  // With no position row the text is empty, and the instrument is then built from its key.
  auto b = Positions(store).position(sid, ref, key);
  return book_instrument(key, b ? b->inst : std::string());
}

Instrument Decider::book_instrument(const std::string& key, const std::string& stored) {
  if (stored.empty()) return Instrument::from_key(key);
  // The cache is keyed by the stored text and not by the instrument key, so a row whose text
  // changes is parsed anew instead of getting the old instrument.
  if (auto known = book_instruments_.find(stored); known != book_instruments_.end()) return known->second;
  Instrument inst = Instrument::from_dict(loads(stored));
  // Emptying the whole cache at 4096 entries bounds its memory at the price of parsing again.
  // Callers receive copies, so clearing it leaves none of them with a dangling instrument.
  if (book_instruments_.size() >= 4096) book_instruments_.clear();
  book_instruments_.emplace(stored, inst);
  return inst;
}

Json Decider::_difference(const std::string& sid, const Json& body) {
  // Body order, a later item replacing the pair but keeping its place.
  std::vector<std::string> order;
  std::map<std::string, std::pair<Instrument, std::int64_t>> tgt;
  Json only_target = Json::object();
  // Only the target is handed to the reader, so the body's legs and other members play no part in
  // the comparison.
  if (const Json* t = reader::member(body, "target")) only_target["target"] = *t;
  for (const envelope::TargetItem& t : envelope::read_items(only_target).target_list) {
    const std::string key = t.inst.key();
    if (!tgt.contains(key)) order.push_back(key);
    tgt.insert_or_assign(key, std::pair(t.inst, t.qty));
  }
  const std::vector<PositionRow> books = Positions(store).rows({.strategy = sid});
  Json out = Json::array();
  for (const std::string& key : order) {
    // Quantities are signed and summed over the accounts, so 50 long on one and 100 long on
    // another make 150. The target beside it is the signal's own, before any multiplier.
    std::int64_t have = 0;
    for (const PositionRow& b : books)
      if (b.inst_key == key) have += b.qty;
    // Written even when both numbers agree, so each target instrument has its line.
    out.push_back(
        object_of("inst", tgt.at(key).first.label(), "target", tgt.at(key).second, "book_all_accounts", have));
  }
  // Positions the target does not name are listed per account and not summed, each with a target
  // of 0 and the account that holds it. Flat rows are left out.
  for (const PositionRow& b : books)
    if (!tgt.contains(b.inst_key) && b.qty != 0)
      out.push_back(object_of("inst", Instrument::from_key(b.inst_key).label(), "target", 0, "book_all_accounts", b.qty,
                              "account", b.account_ref));
  return out;
}

}  // namespace executor
