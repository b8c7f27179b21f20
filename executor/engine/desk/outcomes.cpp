// What became of orders just journalled, told once they have gone out or
// been refused: a decision hands its orders to tasks of their own, so its
// acknowledgement alone cannot say whether any order left the executor.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "executor/core/json_reader.h"
#include "executor/engine/desk/tracking.h"
#include "executor/engine/records/envelope.h"
#include "executor/ledger/marks.h"
#include "executor/net/loop.h"

namespace executor {

namespace {

// The longest a waiting answer goes without looking again, should a change
// come by a way that wakes nobody.
constexpr double POLL_S = 0.05;

// Still with the executor: not yet handed to the broker, or the call under way.
bool unsent(OrderStatus s) { return s == OrderStatus::new_ || s == OrderStatus::sent; }
bool refused(OrderStatus s) { return s == OrderStatus::rejected || s == OrderStatus::failed; }

// "not placed: <why>" as the order rows keep it, without the lead.
std::string cause_of(const std::string& message) {
  constexpr std::string_view lead = "not placed: ";
  return message.starts_with(lead) ? message.substr(lead.size()) : message;
}

}  // namespace

bool OrderTracking::placement_over(const std::vector<std::string>& order_refs) {
  for (const std::string& ref : order_refs) {
    const std::optional<OrderRow> row = orders_.status_and_group(ref);
    if (!row) continue;
    if (unsent(row->status)) return false;
    // A group whose orders have all ended is handled at once, and its
    // handling may correct the alert's outcome: that is waited for too.
    if (!is_working(row->status) && !orders_.any_working({.group_id = row->group_id}) &&
        !Marks(store).group_done(row->group_id))
      return false;
  }
  return true;
}

boost::asio::awaitable<void> OrderTracking::wait_placed(std::vector<std::string> order_refs, double limit_s) {
  // Woken by each order or fill told, so an answer follows its placement
  // rather than the next look.
  // Real time, not the desk's clock, which tests hold still.
  const auto start = std::chrono::steady_clock::now();
  for (double waited = 0; waited < limit_s && !placement_over(order_refs);
       waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count())
    co_await placed_->wait(std::min(POLL_S, limit_s - waited));
}

Json OrderTracking::stored_detail(const std::string& alert_id, std::optional<AlertOutcome>& stored) {
  stored = alerts_.outcome(alert_id);
  if (!stored || stored->detail.empty()) return Json::object();
  try {
    Json detail = loads(stored->detail);
    return detail.is_object() ? detail : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

boost::asio::awaitable<Json> OrderTracking::placed_answer(Json ack, double limit_s) {
  const std::string id = reader::text_or_empty(reader::member(ack, "id"));
  std::optional<AlertOutcome> stored;
  if (reader::text_or_empty(reader::member(ack, "result")) != "traded") {
    // A refusal's own sentence, when the decision wrote one.
    if (std::string text = reader::text_or_empty(reader::member(stored_detail(id, stored), "text")); !text.empty())
      ack["text"] = text;
    co_return ack;
  }
  std::vector<std::string> refs;
  for (const Json& o : reader::list_at(ack, "orders"))
    if (std::string ref = reader::text_or_empty(reader::member(o, "order_ref")); !ref.empty()) refs.push_back(ref);
  co_await wait_placed(refs, limit_s);

  int out = 0, going = 0, not_placed = 0, unsent_failures = 0;
  std::string cause;
  for (Json& o : ack["orders"]) {
    const std::optional<OrderRow> row = orders_.get(reader::text_or_empty(reader::member(o, "order_ref")));
    if (!row) continue;
    o["status"] = std::string(text(row->status));
    if (unsent(row->status)) {
      ++going;
    } else if (refused(row->status) && row->filled_qty == 0) {
      ++not_placed;
      if (row->status == OrderStatus::failed && row->broker_order_id.empty()) ++unsent_failures;
      // A message still holding the journal's own record is no words of anyone.
      if (cause.empty() && !row->message.starts_with('{')) cause = cause_of(row->message);
    } else {
      ++out;
    }
  }
  const Json detail = stored_detail(id, stored);
  if (stored && stored->result != "pending") {
    ack["result"] = stored->result;
    ack["reason"] = stored->reason;
    const Json accounts = reader::list_at(detail, "accounts");
    if (!accounts.empty()) ack["accounts"] = envelope::ack_accounts(accounts);
    for (const Json& a : accounts)
      if (std::string t = reader::text_or_empty(reader::member(a, "text")); !t.empty()) {
        ack["text"] = t;
        break;
      }
  }
  // Every order refused, and the group's outcome not stored yet (the wait
  // ended first, or its handling failed): the orders tell, as the outcome
  // will. Nothing went out, so "traded" would be wrong.
  if (ack["result"] == "traded" && out == 0 && going == 0 && not_placed > 0) {
    ack["result"] = "rejected";
    ack["reason"] = unsent_failures == not_placed ? "not_sent" : "broker_rejected";
    if (!cause.empty()) ack["text"] = cause;
  }
  // Still being sent when the wait ended: what is known, and nothing more.
  if (ack["result"] == "traded" && out == 0 && going > 0) {
    ack["result"] = "sending";
    ack["reason"] = "";
    ack["text"] = fmt::format("{} order{} going out", going, going == 1 ? "" : "s");
  }
  co_return ack;
}

boost::asio::awaitable<Json> OrderTracking::placement_report(std::vector<std::string> order_refs, double limit_s) {
  co_await wait_placed(order_refs, limit_s);
  int placed = 0, not_placed = 0, going = 0;
  std::string cause;
  Json still_open = Json::array(), stale = Json::array();
  for (const std::string& ref : order_refs) {
    const std::optional<OrderRow> row = orders_.get(ref);
    if (!row) continue;
    if (unsent(row->status)) {
      ++going;
    } else if (refused(row->status)) {
      ++not_placed;
      if (cause.empty()) cause = cause_of(row->message);
      const std::string label = row->instrument().label();
      if (std::find(still_open.begin(), still_open.end(), Json(label)) == still_open.end()) still_open.push_back(label);
    } else {
      ++placed;
      // A close priced from the leg's mark of an earlier day says so, once
      // per account and contract however many strategies closed it there.
      if (auto f = Marks(store).fallback_price(row->strategy, row->account_ref, row->inst_key); f && f->ref == ref) {
        Json said = account_label(row->account_ref) + ": " + row->instrument().label() + " at " + fallback_words(*f);
        if (std::find(stale.begin(), stale.end(), said) == stale.end()) stale.push_back(std::move(said));
      }
    }
  }
  co_return Json{{"orders", static_cast<int>(order_refs.size())},
                 {"placed", placed},
                 {"not_placed", not_placed},
                 {"going_out", going},
                 {"cause", cause},
                 {"still_open", std::move(still_open)},
                 {"stale_prices", std::move(stale)}};
}

}  // namespace executor
