// Strategy close and the daily square-off: a strategy's open positions
// become closing orders, one group per account, through the normal journal.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/engine/calendar/calendar.h"
#include "executor/engine/decider/decider.h"
#include "executor/engine/desk/desk.h"
#include "executor/engine/desk/desk_port.h"
#include "executor/engine/notices/notices.h"
#include "executor/engine/operations/operations.h"
#include "executor/engine/records/ids.h"
#include "executor/engine/registry/registry.h"
#include "executor/ledger/positions.h"
#include "executor/ledger/marks.h"
#include "executor/ledger/orders.h"
#include "executor/ledger/strategies.h"
#include "executor/net/loop.h"
#include "executor/store/settings.h"

namespace executor {

// The quantity the order has yet to move its position by, plus for a buy and minus for a sell. A
// sell of 50 with 20 applied gives -30, so several orders can simply be added up.
std::int64_t still_to_fill(const OrderRow& o) {
  const std::int64_t left = o.qty - o.applied_qty;
  return o.side == Side::buy ? left : -left;
}

// `closing` is the signed sum of the closing orders still working, so it runs against `held`: long
// 100 with -60 on its way leaves 40. With -120 on its way the clamp gives 0, not -20, because a
// surplus of closing orders must not become an order on the other side.
std::int64_t left_to_close(std::int64_t held, std::int64_t closing) {
  const std::int64_t q = held + closing;
  if (held > 0) return std::max<std::int64_t>(0, q);
  if (held < 0) return std::min<std::int64_t>(0, q);
  return 0;
}

// Groups the legs by their text in order of first appearance. `at` keeps each entry's index rather
// than a reference, since a push_back may move the entries. The same text from two accounts gives
// one entry with two accounts and `legs` 2; a repeated account raises `legs` alone.
Json Operations::CloseReport::settles_with_broker() const {
  Json out = Json::array();
  std::map<std::string, std::size_t> at;
  for (const Settling& s : settling) {
    auto [it, fresh] = at.try_emplace(s.leg, out.size());
    if (fresh) out.push_back(Json{{"accounts", Json::array()}, {"text", s.leg}, {"legs", 0}});
    Json& entry = out[it->second];
    Json& accounts = entry["accounts"];
    if (std::find(accounts.begin(), accounts.end(), Json(s.account)) == accounts.end()) accounts.push_back(s.account);
    entry["legs"] = entry["legs"].get<int>() + 1;
  }
  return out;
}

// The open positions' keys that the stored target does not ask for. No stored target gives
// nullopt, while a stored one with no entries gives every open key. An entry with no qty, or a qty
// of 0, does not count as wanted, so a position still open in it is returned.
std::optional<std::set<std::string>> Operations::unheld_keys(const std::string& sid) {
  const std::optional<TargetMark> stored = Marks(store).target(sid);
  if (!stored) return std::nullopt;
  std::set<std::string> wanted;
  for (const Json& entry : stored->entries()) {
    const Json* qty = reader::member(entry, "qty");
    if (!qty || reader::to_int(qty) == 0) continue;
    // An entry that cannot be read stops the close: guessing it away would
    // close a position the strategy still holds.
    try {
      wanted.insert(Instrument::from_dict(reader::object_at(entry, "inst")).key());
    } catch (const std::invalid_argument& e) {
      throw std::runtime_error(
          fmt::format("The stored target of {} holds an entry that cannot be read ({}).", sid, e.what()));
    }
  }
  std::set<std::string> out;
  for (PositionRow& b : Positions(store).rows({.strategy = sid, .open = true}))
    if (!wanted.contains(b.inst_key)) out.insert(std::move(b.inst_key));
  return out;
}

// Goes account by account: nets each position against the closes already working, journals the
// rest, then spawns the group's execution without waiting for it. The result counts orders
// journalled, not filled, and `report`, when given, collects their references and the legs left to
// the broker.
boost::asio::awaitable<int> Operations::close_strategy(std::string sid, std::optional<std::string> account_ref,
                                                   std::string why, bool only_unheld,
                                                   std::optional<std::set<std::string>> only_keys,
                                                   std::string user, CloseReport* report) {
  const Strategy st = registry_.strategy(sid);
  // The new word still begins with "ui", which the audit at the end relies on to name the user as
  // the actor.
  if (only_unheld && why == "ui") why = "ui_unheld";
  std::optional<std::set<std::string>> keys;
  if (only_unheld) {
    keys = unheld_keys(sid);
    // No stored target and nothing unheld both end here, before the lock is taken and without an
    // audit row.
    if (!keys || keys->empty()) co_return 0;
  }
  // Both filters must let a key through, and an absent one lets every key through. Positions and
  // working orders are tested alike, so a partial close leaves the entries of other instruments
  // working.
  auto closing = [&](const std::string& key) {
    return (!keys || keys->contains(key)) && (!only_keys || only_keys->contains(key));
  };

  int n = 0;
  {
    // Held from reading the positions until the closing orders are journalled. A second close that
    // waits here then finds those orders working and nets them off instead of selling the same
    // position twice.
    auto guard = co_await decisions_.lock.scoped();
    std::set<std::string> accts;
    for (PositionRow& b : Positions(store).rows({.strategy = sid, .open = true})) accts.insert(std::move(b.account_ref));
    // An account may hold nothing yet and still have an entry working. Without this it would be
    // passed over, and the entry could fill after the close.
    for (std::string& ref : Orders(store).working_accounts({.strategy = sid, .purpose = Purpose::open})) accts.insert(std::move(ref));

    for (const std::string& acct : accts) {
      if (account_ref && *account_ref != acct) continue;
      std::map<std::string, std::int64_t> closing_qty;
      std::vector<OrderRow> openings;
      for (OrderRow& o : Orders(store).working({.strategy = sid, .account_ref = acct, .order = OrderFilter::Order::journalled})) {
        if (!closing(o.inst_key)) continue;
        if (o.purpose == Purpose::close) {
          closing_qty[o.inst_key] += still_to_fill(o);
        } else {
          openings.push_back(std::move(o));
        }
      }
      std::vector<Planned> list;
      std::vector<std::string> settling;
      const std::string label = account_label(acct);
      for (const PositionRow& b :
           Positions(store).rows({.strategy = sid, .account_ref = acct, .open = true, .order = PositionFilter::Order::made})) {
        if (!closing(b.inst_key)) continue;
        // A key with no closing order reads as 0 from the map, which leaves the whole position to
        // close. A position already covered drops out here, before it could be reported as
        // settling.
        const std::int64_t q = left_to_close(b.qty, closing_qty[b.inst_key]);
        if (q == 0) continue;
        Instrument inst = Instrument::from_dict(loads(b.inst));
        // No exchange takes an order for it any more: the broker settles it.
        if (std::optional<std::string> over = placement_.trading_over(inst)) {
          settling.push_back(std::move(*over));
          continue;
        }
        // The order's quantity is always positive and its side carries the sign: 40 left becomes a
        // sell of 40, -40 a buy of 40.
        list.push_back(Planned{std::move(inst), q > 0 ? Side::sell : Side::buy, q > 0 ? q : -q, Purpose::close});
      }
      if (!settling.empty()) {
        // The texts must be joined here first, as the loop below moves them into the report.
        notify("info",
               fmt::format("{} on {}: {}; {} with the broker, so no closing order was sent.", st.display_name(),
                           label, fmt::join(settling, "; "), settling.size() == 1 ? "it settles" : "they settle"),
               nullptr, std::nullopt, sid, acct);
        if (report)
          for (std::string& leg : settling) report->settling.push_back({acct, label, std::move(leg)});
      }
      // Entries still working would open what this close takes away.
      for (OrderRow& o : openings) placement_.spawn(placement_.cancel(std::move(o), "close"));
      // Tested only after the cancels: an account with entries working but nothing to close still
      // needs them cancelled.
      if (list.empty()) continue;
      std::string product = Orders(store).last_filled_product(sid, acct);
      if (product.empty()) product = placement_.product(nullptr, st.settings);
      // The fresh id gives each account's orders a source of their own, even within one close. The
      // rows are journalled before the group is started, since execute_group is handed nothing but
      // the group's id.
      const std::vector<OrderRow> rows = placement_.journal(why + ":" + new_id(), st, acct, list, product);
      if (rows.empty()) continue;
      placement_.spawn(placement_.execute_group(rows.front().group_id));
      n += static_cast<int>(rows.size());
      if (report)
        for (const OrderRow& o : rows) report->journalled.push_back(o.order_ref);
    }
  }
  store.audit(why.starts_with("ui") ? ui_actor(user) : "executor", "close_strategy",
              Json{{"strategy", sid}, {"why", why}, {"orders", n}, {"only_unheld", only_unheld}});
  co_return n;
}

boost::asio::awaitable<void> Operations::_square_off_check(DateTime now) {
  const std::string day = now.astimezone(IST).date_str();
  const TimeOfDay time{now.astimezone(IST).time_of_day().to_duration()};
  for (const Strategy& s : Strategies(store).settings_in_order()) {
    const std::string& sid = s.id;
    const Json* at = reader::member(s.settings, "square_off_at");
    // A value that is not a string is taken as its JSON text, so a number or a list goes through
    // the same parsing as a typed time instead of throwing here.
    const std::string text = !at || at->is_null() ? "" : at->is_string() ? at->get<std::string>() : dumps(*at);
    if (text.empty()) continue;
    TimeOfDay due;
    try {
      due = parse_hm(text);
    } catch (const std::invalid_argument&) {
      // One bad setting must not stop the other strategies' square-off.
      if (_square_off_warned.insert(day + ":" + sid).second)
        notify("warn",
               fmt::format("The square-off time \"{}\" is not a time of day HH:MM, so this strategy is not squared "
                           "off automatically; correct it in the strategy's settings.",
                           text),
               nullptr, std::nullopt, sid);
      continue;
    }
    // Any check at or after the due time passes, not just the first: with 15:20 set, one at
    // 15:19:59 skips and one at 15:47 still squares off.
    if (time < due) continue;
    // Marked before the close is awaited, so a later check of the same day finds the mark and does
    // not start another close.
    if (!Marks(store).mark_squared(day, sid)) continue;
    co_await close_strategy(sid, std::nullopt, "square_off_time");
  }
}

}  // namespace executor
