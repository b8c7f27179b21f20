// What blocks deleting or logging out an account and unmapping or deleting
// a strategy; a position with its pending quantity.
#include <fmt/format.h>

#include <map>
#include <set>

#include "executor/accounts/account_rows.h"
#include "executor/core/json_reader.h"
#include "executor/engine/notices/notices.h"
#include "executor/engine/records/errors.h"
#include "executor/engine/registry/deleted_systems.h"
#include "executor/engine/registry/registry.h"
#include "executor/ledger/positions.h"
#include "executor/ledger/marks.h"
#include "executor/ledger/orders.h"
#include "executor/ledger/plans.h"
#include "executor/ledger/strategies.h"
#include "executor/store/store.h"

namespace executor {

namespace {

// "s" / "" and "them" / "it" for a count.
struct Plural {
  explicit Plural(std::size_t n) : many(n != 1) {}
  bool many;
  const char* s() const { return many ? "s" : ""; }
  const char* them() const { return many ? "them" : "it"; }
};

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

std::string still_working(std::size_t n, std::string_view then) {
  Plural p(n);
  return fmt::format(
      "This account has {} order{} still working with the broker. Wait for {} to finish or cancel {}, then {}.", n,
      p.s(), p.them(), p.them(), then);
}

}  // namespace

std::string StrategyRegistry::account_delete_block(const std::string& ref) {
  const std::vector<std::string> held = Positions(store_).open_strategies(ref);
  if (!held.empty()) {
    std::vector<std::string> names;
    for (const std::string& sid : held) {
      std::string name = Strategies(store_).name_of(sid);
      names.push_back(name.empty() ? sid : name);
    }
    return fmt::format("This account still has open positions ({}). Close them first, then delete the account.",
                       joined(names));
  }
  auto working = Orders(store_).working_refs({.account_ref = ref});
  return working.empty() ? "" : still_working(working.size(), "delete");
}

std::string StrategyRegistry::unmap_block(const std::string& sid, const std::vector<std::string>& refs) {
  std::vector<std::string> labels;
  for (const std::string& ref : refs) {
    bool blocked = Positions(store_).holds(sid, ref) || Orders(store_).any_working({.strategy = sid, .account_ref = ref});
    if (!blocked) continue;
    auto row = account_rows_.get(ref);
    std::string label = row ? row->label : "";
    labels.push_back(label.empty() ? ref : label);
  }
  if (labels.empty()) return "";
  bool one = labels.size() == 1;
  return fmt::format(
      "{} still {} open positions or working orders for this strategy. Close them first (Close positions in this "
      "strategy's row on the Strategies page), then untick {}.",
      joined(labels), one ? "has" : "have", one ? "it" : "them");
}

std::string StrategyRegistry::account_logout_block(const std::string& ref) {
  auto working = Orders(store_).working_refs({.account_ref = ref});
  return working.empty() ? "" : still_working(working.size(), "log out");
}

Json StrategyRegistry::delete_strategy(const std::string& sid, const std::function<std::string()>& pair_block) {
  std::optional<Strategy> row = Strategies(store_).identity(sid);
  if (!row) throw NotFoundError("No such strategy.");
  if (sid == "manual") throw RefusedError("Manual orders can't be deleted.");
  Json name = row->name ? Json(*row->name) : Json(nullptr);
  Json source = row->source ? Json(*row->source) : Json(nullptr);
  std::string source_text = row->source.value_or("");
  if (!source_text.empty() && pair_block().starts_with("this executor is on standby"))
    throw RefusedError(
        "This is the standby executor. Delete the strategy on the active one; the change reaches this one by "
        "itself.");
  std::string shown = reader::text_or_empty(&name);
  if (auto open = Positions(store_).rows({.strategy = sid, .open = true}); !open.empty()) {
    Plural p(open.size());
    throw RefusedError(
        fmt::format("{} still has {} open position{}. Close {} first (Close positions in its row), then delete.", shown,
                    open.size(), p.s(), p.them()));
  }
  if (auto working = Orders(store_).working_refs({.strategy = sid});
      !working.empty()) {
    Plural p(working.size());
    throw RefusedError(
        fmt::format("{} has {} order{} still working with the broker. Wait for {} to finish or cancel {}, then "
                    "delete.",
                    shown, working.size(), p.s(), p.them(), p.them()));
  }
  // One transaction: a failure half-way must not leave a strategy that the
  // service's next list brings back without its state.
  store_.transaction([&] {
    Strategies(store_).remove(sid);
    Plans(store_).drop_of(sid);
    Marks(store_).drop_strategy(sid);
    if (source_kind(source_text) == SourceKind::zentrovia) DeletedSystems(store_).mark(sid, stamp());
  });
  store_.audit("ui", "strategy_deleted", Json{{"strategy", sid}, {"name", name}, {"source", source}});
  return Json{{"ok", true}, {"name", name}, {"source", source}};
}

namespace {

// The signed quantity a working order has yet to apply to the book.
std::int64_t still_to_apply(const OrderRow& o) {
  const std::int64_t left = o.qty - o.applied_qty;
  return o.side == Side::buy ? left : -left;
}

}  // namespace

std::pair<std::int64_t, std::int64_t> StrategyRegistry::book_qty(const std::string& sid, const std::string& acct,
                                                                 const std::string& inst_key) {
  auto b = Positions(store_).position(sid, acct, inst_key);
  std::int64_t held = b ? b->qty : 0;
  std::int64_t pending = 0;
  for (const OrderRow& o : Orders(store_).working({.strategy = sid, .account_ref = acct, .inst_key = inst_key})) pending += still_to_apply(o);
  return {held, pending};
}

std::map<std::string, StrategyRegistry::Holding> StrategyRegistry::holdings(const std::string& sid,
                                                                            const std::string& acct) {
  std::map<std::string, Holding> out;
  Positions(store_).holdings(sid, acct, [&](const Cells& c) {
    PositionRow b = PositionRow::holding(c);
    Holding& h = out[b.inst_key];
    h.held = b.qty;
    h.inst = std::move(b.inst);
  });
  for (const OrderRow& o : Orders(store_).working({.strategy = sid, .account_ref = acct})) out[o.inst_key].pending += still_to_apply(o);
  return out;
}

StrategyRegistry::AccountHoldings StrategyRegistry::holdings(const std::string& sid) {
  AccountHoldings out;
  Positions(store_).holdings(sid, [&](const Cells& c) {
    PositionRow b = PositionRow::holding(c);
    Holding& h = out[std::string(c.text(3))][b.inst_key];
    h.held = b.qty;
    h.inst = std::move(b.inst);
  });
  for (const OrderRow& o : Orders(store_).working({.strategy = sid})) out[o.account_ref][o.inst_key].pending += still_to_apply(o);
  return out;
}

}  // namespace executor
