// The other executor's trading state as the standby receives it: kept
// sealed in kv "pair_in" for the takeover, checked, and summarised for the
// user and the readiness report.
#include <set>

#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/core/util.h"
#include "executor/engine/engine.h"
#include "executor/ledger/day_state.h"
#include "executor/ledger/rows.h"
#include "executor/net/loop.h"
#include "executor/pair/kept.h"
#include "executor/pair/pair.h"
#include "executor/store/store.h"

namespace executor {

namespace {

// The statuses of an order the broker is still working on; "new" has not
// reached a broker yet.
bool working_status(const std::string& s) {
  // `order_status` yields no value for text it doesn't know, so an unfamiliar status counts as not
  // working and does not throw.
  const std::optional<OrderStatus> status = order_status(s);
  return status && *status != OrderStatus::new_ && is_working(*status);
}

// A missing or null quantity, a numeric zero and the text "0" mean flat. The sign plays no part: a
// short of -5 is held just as 5 is.
bool holds_qty(const Json& row) {
  const Json& q = reader::member_or_null(row, "qty");
  return !q.is_null() && !(q.is_number() && q.get<double>() == 0) && !(q.is_string() && q.get<std::string>() == "0");
}

// The settings column is JSON inside a text. Missing, non-text or empty settings read as an empty
// map, so only text that fails to parse is refused.
Json settings_of(const Json& strategy) {
  const Json& s = reader::member_or_null(strategy, "settings");
  const std::string text = s.is_string() ? s.get<std::string>() : "";
  try {
    return loads(text.empty() ? "{}" : text);
  } catch (const JsonError&) {
    // Rethrown as PairError because that is the only type `on_state` catches around `check_state`;
    // a JsonError would escape it and leave no error on record.
    throw PairError("the settings of strategy '" + reader::text_at(strategy, "id") +
                    "' in the other executor's state aren't JSON");
  }
}

// Refers into `st`, so the result must not outlive it. A missing table reads as null, which
// callers test before looping.
const Json& table_rows(const Json& st, const char* table) {
  return reader::member_or_null(reader::member_or_null(st, "rows"), table);
}

// Whether `doc` is an older state of the same sender than the kept record:
// a lower number and an earlier build time both.
bool older_than_kept(const Json& kept, const Json& doc, const Json& seq) {
  // Numbers compare only within one sender; with no sender on record, or another one, the new
  // state is never older.
  if (reader::text_at(kept, "from").empty() || reader::text_at(kept, "from") != reader::text_at(doc, "from")) return false;
  const Json& kept_seq = reader::member_or_null(kept, "seq");
  if (!seq.is_number_integer() || !kept_seq.is_number_integer()) return false;
  // Both must be lower, so a sender whose count restarted is still heard. With number 40 built at
  // 10:00 kept, number 3 built at 10:05 is taken, while 39 built at 09:59 is dropped. An equal
  // number is not older, so a repeated frame is processed again.
  return seq.get<int64_t>() < kept_seq.get<int64_t>() &&
         reader::text_at(doc, "at") < reader::text_at(kept, "state_at");
}

}  // namespace

// Throws PairError at the first part whose shape is wrong. Absent tables, targets and accounts
// pass; only `rows` itself is required.
void check_state(const Json& st) {
  const Json& rows = reader::member_or_null(st, "rows");
  if (!rows.is_object()) throw PairError("the other executor's state has no rows");
  for (const DayTable& t : DAY_TABLES) {
    const Json& list = reader::member_or_null(rows, t.name);
    if (list.is_null()) continue;
    if (!list.is_array())
      throw PairError(std::string("the other executor's state holds ") + t.name + " as something other than a list");
    for (const Json& row : list) {
      if (!row.is_object())
        throw PairError(std::string("a row of ") + t.name + " in the other executor's state is not a map");
      for (const auto& [k, v] : row.items())
        if (v.is_structured())
          throw PairError(std::string("column ") + k + " of " + t.name +
                          " in the other executor's state holds a map or a list");
    }
  }
  const Json& strategies = reader::member_or_null(rows, "strategies");
  // Parsed for the exception alone; the result is discarded.
  if (strategies.is_array())
    for (const Json& s : strategies) settings_of(s);
  const Json& kv = reader::member_or_null(st, "kv");
  if (!kv.is_null() && !kv.is_object()) throw PairError("the other executor's state holds its targets in another form");
  const Json& accounts = reader::member_or_null(st, "accounts");
  if (!accounts.is_null() && !accounts.is_array())
    throw PairError("the other executor's state lists its accounts in a form this executor can't read");
}

// Counts what the sender holds and lists the accounts it uses that have no match here. An
// unmatched account with neither an open position nor a strategy naming it raises no problem.
Json Pair::summary(const Json& st) {
  const AccountMap m = account_map(st);
  std::set<std::string> in_use;
  int64_t open = 0, working = 0, strategies = 0;
  for (const Json& r : reader::list_at(reader::member_or_null(st, "rows"), "book"))
    if (holds_qty(r)) {
      ++open;
      in_use.insert(reader::text_at(r, "account_ref"));
    }
  for (const Json& s : reader::list_at(reader::member_or_null(st, "rows"), "strategies")) {
    ++strategies;
    for (const Json& a : reader::list_at(settings_of(s), "accounts")) in_use.insert(reader::text_at(a, "account_ref"));
  }
  const Json& orders = table_rows(st, "orders");
  if (orders.is_array())
    for (const Json& o : orders)
      if (working_status(reader::text_at(o, "status"))) ++working;
  Json problems = Json::array();
  for (const Json& e : m.unmatched) {
    if (!in_use.contains(reader::text_at(e, "ref"))) continue;
    std::string label = reader::text_at(e, "label");
    const std::string broker = reader::text_at(e, "broker");
    if (label.empty()) label = broker;
    problems.push_back(label + " (" + broker + " " + reader::text_at(e, "client_code") +
                       ") is used there but isn't on this executor: add the same account here");
  }
  return object_of("at", reader::member_or_null(st, "at"), "from_role", reader::member_or_null(st, "role"),
                   "strategies", strategies, "open_positions", open, "working_orders", working, "problems", problems);
}

// Opens and checks the state, drops it if older, adopts the sender's account references where
// allowed, then stores it. Errors other than PairError while opening or checking pass to the
// caller.
void Pair::on_state(const Json& f) {
  const Json seq = reader::member_or_null(f, "seq");
  const std::string blob = reader::text_at(f, "blob");
  const Json kept = PairKept(store).state_in();
  Json doc;
  std::string error;
  try {
    doc = open_state(blob, reader::text_at(cfg(), "id"), secret());
    check_state(doc);
  } catch (const PairError& e) {
    error = e.what();
  }
  if (!error.empty()) {
    // A frame that cannot be used leaves the last good state in place for
    // the takeover; its error stands beside it until a good frame comes.
    Json rec = reader::text_at(kept, "blob").empty() ? Json::object() : kept;
    rec["error"] = error;
    rec["error_seq"] = seq;
    rec["error_at"] = iso();
    PairKept(store).set_state_in(rec);
    log::get("executor.pair")->warn("pair state {} not kept: {}", reader::text(seq), error);
    return;
  }
  if (older_than_kept(kept, doc, seq)) {
    log::get("executor.pair")->info("pair state {} is older than the one kept; dropped", reader::text(seq));
    return;
  }
  // Built afresh, so an error left by an earlier bad frame disappears. The blob stays sealed as
  // received; "at" is this side's time of receipt, "state_at" the sender's build time.
  Json rec = object_of("seq", seq, "blob", blob, "at", iso(), "from", reader::member_or_null(doc, "from"), "state_at",
                       reader::member_or_null(doc, "at"));
  int n = 0;
  // Outside this condition the state is still stored, but without a summary and with no reference
  // renamed.
  if (!active && phase.empty()) {
    // A refused rename is kept with the state, not thrown at the service
    // link: the same frame comes again and would end it every time.
    try {
      // Runs before `summary`, which matches the accounts again. `n` is filled by reference, so
      // the count survives if `summary` then throws and the user is still told.
      adopt_counted(doc, n);
      rec["summary"] = summary(doc);
    } catch (const std::exception& e) {
      // A cancellation leaves before the record is written, so the previous one stays.
      if (net::is_cancellation(e)) throw;
      rec["error"] = e.what();
      log::get("executor.pair")->warn("pair state {}: {}", reader::text(seq), e.what());
    }
  }
  // Stored before `restart` is called, so the new state is already in the store when the restart
  // begins.
  PairKept(store).set_state_in(rec);
  if (n == 0) return;
  // An unset callback is not called; it then counts as not restarting, and the notice asks the
  // user to do it.
  const bool restarting = restart && restart();
  engine.notices().notify("info", std::to_string(n) + " account" + (n > 1 ? "s" : "") +
                            " now use the same reference as on the other executor of the pair" +
                            (restarting ? ", restarting to load them." : ". Restart this executor to load them."));
}

}  // namespace executor
