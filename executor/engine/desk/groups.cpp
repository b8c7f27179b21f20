// Group completion: a group whose orders are all final is handled once; an
// entry refused on the account is reported and acknowledged, a partly
// filled entry is warned about, unwound or trimmed.
#include <fmt/format.h>

#include <numeric>

#include "executor/accounts/account_rows.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/engine/desk/tracking.h"
#include "executor/engine/registry/registry.h"
#include "executor/ledger/marks.h"

namespace executor {

namespace {

struct Tally {
  std::string inst_key;
  const OrderRow* first = nullptr;
  std::int64_t ordered = 0, filled = 0;
};

std::vector<Tally> tally_of(const std::vector<OrderRow>& entries) {
  std::vector<Tally> out;
  for (const OrderRow& e : entries) {
    auto it = std::find_if(out.begin(), out.end(), [&](const Tally& t) { return t.inst_key == e.inst_key; });
    if (it == out.end()) it = out.insert(out.end(), Tally{e.inst_key, &e});
    it->ordered += e.qty;
    it->filled += e.filled_qty;
  }
  return out;
}

Side opposite(Side s) { return s == Side::buy ? Side::sell : Side::buy; }

// The closing orders of a partly filled entry: all of it ("unwind"), or what
// keeps, per instrument, the least-filled instrument's fraction ("trim").
std::vector<Planned> closes_of(const std::vector<Tally>& tally, const std::string& mode) {
  std::vector<Planned> planned;
  const Tally* least = &tally.front();
  for (const Tally& t : tally)
    if (static_cast<__int128>(t.filled) * least->ordered < static_cast<__int128>(least->filled) * t.ordered) least = &t;
  for (const Tally& t : tally) {
    const Instrument inst = t.first->instrument();
    std::int64_t close = t.filled;
    if (mode != "unwind") {
      const std::int64_t lot = std::max<std::int64_t>(1, inst.lot_size());
      const auto keep = static_cast<std::int64_t>(static_cast<__int128>(t.ordered) * least->filled / least->ordered);
      close = t.filled - (keep / lot) * lot;
    }
    if (close > 0) planned.push_back(Planned{inst, opposite(t.first->side), close, Purpose::close, Json::object()});
  }
  return planned;
}

// The journal's {"ref": ...} is still there when the broker said nothing.
bool journal_ref(const std::string& message) {
  if (message.empty() || message.front() != '{') return false;
  try {
    Json j = loads(message);
    return j.is_object() && j.contains("ref");
  } catch (const std::exception&) {
    return false;
  }
}

// Runs of white space as one blank, ends trimmed.
std::string single_spaced(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = s.find_first_not_of(" \t\n\r\f\v", i);
    if (start == std::string::npos) break;
    const std::size_t end = std::min(s.find_first_of(" \t\n\r\f\v", start), s.size());
    if (!out.empty()) out += ' ';
    out.append(s, start, end - start);
    i = end;
  }
  return out;
}

// The first order message that is the broker's (or the executor's) own
// words, single-spaced and cut to 200 characters; empty when none is. The
// executor's "not placed: " lead goes: the outcome already says so.
std::string refusal_text(const std::vector<OrderRow>& rows) {
  constexpr std::string_view lead = "not placed: ";
  for (const OrderRow& e : rows) {
    if (e.message.empty() || journal_ref(e.message)) continue;
    std::string text = single_spaced(e.message);
    if (text.starts_with(lead) && text.size() > lead.size()) text.erase(0, lead.size());
    return cut_utf8(text, 200);
  }
  return "";
}

// A clause inside a sentence of its own: no full stop of its own at the end.
std::string clause(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

boost::asio::awaitable<void> OrderTracking::_group_maybe_done(std::string group_id) {
  // Most often asked of a group the book read has handled already (a
  // group's task asks once more at its end): the mark alone answers then.
  if (Marks(store).group_done(group_id)) co_return;
  auto rows = _mark_group_done(group_id);
  if (rows) co_await _group_done(std::move(*rows));
}

OrderTracking::GroupEnd OrderTracking::_end_of(const std::vector<OrderRow>& rows) {
  std::vector<OrderRow> entries;
  for (const OrderRow& r : rows)
    if (r.purpose == Purpose::open) entries.push_back(r);
  auto user_cancel = [&](const OrderRow& e) { return Marks(store).user_cancelled(e.order_ref); };
  auto all_refused = [&](const std::vector<OrderRow>& list) {
    return std::all_of(list.begin(), list.end(),
                       [](const OrderRow& e) {
                         return (e.status == OrderStatus::rejected || e.status == OrderStatus::failed) &&
                                e.filled_qty == 0;
                       }) &&
           std::none_of(list.begin(), list.end(), user_cancel);
  };
  // A group of closing orders none of which went anywhere did not trade
  // either: the alert says so (each order's failure has its own notice).
  if (entries.empty()) return all_refused(rows) ? GroupEnd::closes_refused : GroupEnd::nothing;
  if (all_refused(entries)) return GroupEnd::entry_rejected;
  const std::vector<Tally> tally = tally_of(entries);
  if (std::all_of(tally.begin(), tally.end(), [](const Tally& t) { return t.filled == t.ordered; }))
    return GroupEnd::nothing;
  if (std::all_of(entries.begin(), entries.end(),
                  [&](const OrderRow& e) { return e.filled_qty >= e.qty || user_cancel(e); }))
    return GroupEnd::nothing;
  return GroupEnd::partial;
}

std::optional<std::vector<OrderRow>> OrderTracking::_mark_group_done(const std::string& group_id) {
  // Asked after every order of a group that ends: while one still works, the
  // index answers without reading the group's rows.
  if (orders_.any_working({.group_id = group_id})) return std::nullopt;
  std::vector<OrderRow> rows = orders_.group(group_id);
  if (rows.empty()) return std::nullopt;
  for (const OrderRow& r : rows)
    if (is_working(r.status)) return std::nullopt;
  // An end that tells or writes something is noted as owed with the mark,
  // and the note goes with the end's own writes: whatever happens to the
  // commit's sync or the process in between, it runs once.
  bool marked = false;
  if (_end_of(rows) == GroupEnd::nothing) {
    marked = Marks(store).mark_group_done(group_id);
  } else {
    store.transaction([&] {
      marked = Marks(store).mark_group_done(group_id);
      if (marked) Marks(store).owe_group_end(group_id);
    });
  }
  if (!marked) return std::nullopt;
  placed_->notify_all();
  return rows;
}

void OrderTracking::resume_group_ends() {
  for (const std::string& g : Marks(store).group_ends_owed()) {
    std::vector<OrderRow> rows = orders_.group(g);
    if (rows.empty()) {
      Marks(store).settle_group_end(g);
      continue;
    }
    placement_.spawn(_group_done(std::move(rows)));
  }
}

boost::asio::awaitable<void> OrderTracking::_group_done(std::vector<OrderRow> rows) {
  const GroupEnd end = _end_of(rows);
  if (end == GroupEnd::nothing) co_return;
  const std::string group_id = rows.front().group_id;
  std::vector<OrderRow> entries;
  for (const OrderRow& r : rows)
    if (r.purpose == Purpose::open) entries.push_back(r);
  if (end == GroupEnd::closes_refused) {
    store.transaction([&] {
      if (Marks(store).settle_group_end(group_id)) _refused_outcome(rows);
    });
    co_return;
  }
  if (end == GroupEnd::entry_rejected) {
    co_await _entry_rejected(entries);
    co_return;
  }
  _partial_entry(rows, entries);
}

void OrderTracking::_partial_entry(const std::vector<OrderRow>& rows, const std::vector<OrderRow>& entries) {
  const std::string& group_id = rows.front().group_id;
  const std::vector<Tally> tally = tally_of(entries);
  const Strategy s = strategy(rows.front().strategy);
  const Json* pv = reader::member(s.settings, "partial");
  const std::string mode = pv && pv->is_string() ? pv->get<std::string>() : "alert";
  std::string summary;
  for (const Tally& t : tally)
    summary += fmt::format("{}{} {}/{}", summary.empty() ? "" : ", ", Instrument::from_key(t.inst_key).label(),
                           t.filled, t.ordered);
  const std::string name = s.name.value_or("");
  const bool warn_only =
      mode == "alert" || std::all_of(tally.begin(), tally.end(), [](const Tally& t) { return t.filled == 0; });
  const std::vector<Planned> planned = warn_only ? std::vector<Planned>{} : closes_of(tally, mode);
  std::vector<OrderRow> fresh;
  store.transaction([&] {
    if (!Marks(store).settle_group_end(group_id)) return;
    if (warn_only) {
      notify("warn", fmt::format("Partial entry for {}: {}", name, summary));
    } else if (!planned.empty()) {
      notify("warn", fmt::format("Partial entry for {} ({}): {} - placing {} order(s)", name, summary, mode,
                                 planned.size()));
      fresh = placement_.journal(rows.front().alert_id + ":" + mode, s, rows.front().account_ref, planned,
                                 rows.front().product);
    }
  });
  if (!fresh.empty()) placement_.spawn(placement_.execute_group(fresh.front().group_id));
}

boost::asio::awaitable<void> OrderTracking::_entry_rejected(std::vector<OrderRow> entries) {
  const OrderRow& first = entries.front();
  const std::string account = first.account_ref, sid = first.strategy;
  const std::string label = account_label(account);
  const std::string reason = refusal_text(entries);
  // The notice and the outcome commit with the end's settling, so a second
  // run (after a failed sync, or a restart's) finds it settled and tells
  // nothing again; the acknowledgement goes out once they are on disk.
  bool settled = false;
  std::optional<AlertOutcome> alert;
  store.transaction([&] {
    if (!Marks(store).settle_group_end(first.group_id)) return;
    settled = true;
    notify("error",
           fmt::format("Entry rejected on {}: {}. Nothing was bought or sold there, so the strategy is flat on {}.",
                       label, reason.empty() ? std::string("the broker refused the orders") : clause(reason), label),
           nullptr, "entry_rejected", sid, account);
    alert = _refused_outcome(entries);
  });
  if (!settled || !alert) co_return;
  const Json* seq = &alert->seq;
  if (seq->is_null()) co_return;
  Json update = Json::object();
  update["t"] = "ack_update";
  update["seq"] = *seq;
  update["id"] = first.alert_id;
  update["account"] = account;
  update["result"] = "rejected";
  update["reason"] = "broker_rejected";
  update["text"] = reason;
  update["alert_result"] = alert->result;
  co_await notices_.ack(alert->source, std::move(update));
}

std::optional<AlertOutcome> OrderTracking::_refused_outcome(const std::vector<OrderRow>& refused) {
  const OrderRow& first = refused.front();
  const std::string account = first.account_ref, sid = first.strategy, alert_id = first.alert_id;
  const std::string reason = refusal_text(refused);
  // An order that failed before it was sent never reached the broker: the
  // outcome says so rather than blaming the broker.
  const bool unsent = std::all_of(refused.begin(), refused.end(), [](const OrderRow& o) {
    return o.status == OrderStatus::failed && o.broker_order_id.empty();
  });
  const std::string word = unsent ? "not_sent" : "broker_rejected";

  std::optional<AlertOutcome> alert = alerts_.outcome(alert_id);
  if (!alert) return std::nullopt;
  Json detail;
  try {
    const std::string& t = alert->detail;
    detail = t.empty() ? Json::object() : loads(t);
  } catch (const std::exception&) {
    detail = Json::object();
  }
  if (!detail.is_object()) detail = Json::object();
  Json list = reader::list_at(detail, "accounts");
  bool still_traded = false;
  for (Json& a : list) {
    if (!a.is_object()) continue;
    std::string st = reader::text_or_empty(reader::member(a, "strategy"));
    if (reader::text_or_empty(reader::member(a, "account")) == account && (st.empty() || st == sid) &&
        reader::text_or_empty(reader::member(a, "result")) == "traded") {
      a["result"] = "rejected";
      a["reason"] = word;
      a["text"] = reason;
    }
  }
  for (const Json& a : list)
    if (a.is_object() && reader::text_or_empty(reader::member(a, "result")) == "traded") still_traded = true;
  detail["accounts"] = list;
  if (alert->result == "traded" && !still_traded) {
    alert->result = "rejected";
    alert->reason = word;
  }
  alerts_.set_outcome(alert_id, alert->result, alert->reason, dumps(detail));
  return alert;
}

}  // namespace executor
