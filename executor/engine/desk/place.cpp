// Placing a journalled order: price it, mark it sent, hand it to the broker
// and record the answer on the row.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "executor/accounts/driver_accounts.h"
#include "executor/accounts/gateway.h"
#include "executor/accounts/reads.h"
#include "executor/brokers/base.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/engine/desk/failed_exits.h"
#include "executor/engine/desk/placement.h"
#include "executor/ledger/marks.h"
#include "executor/store/settings.h"

namespace executor {

namespace {

// A band as notices write it: at least one digit after the point.
std::string band_text(double band) {
  std::string t = fmt::format("{}", band);
  return t.find_first_of(".eEn") == std::string::npos ? t + ".0" : t;
}

double setting_number(const Json* v, double fallback) {
  auto d = v ? dec(*v) : std::nullopt;
  return d && d->is_finite() ? d->to_double() : fallback;
}

// What a close says of a contract that stopped trading.
std::string settles(const std::string& over) { return over + "; it settles with the broker"; }

// The row's columns after the broker's answer to the place call.
OrderChange ack_change(const OrderAck& ack) {
  if (ack.ok) return OrderChange{.status = OrderStatus::open, .broker_order_id = ack.broker_order_id};
  OrderChange change = ack.lost
                           ? OrderChange{.status = OrderStatus::unknown, .message = "no clear reply: " + ack.message}
                           : OrderChange{.status = OrderStatus::rejected, .message = ack.message};
  if (ack.broker_order_id) change.broker_order_id = *ack.broker_order_id;
  return change;
}

}  // namespace

Json row_ref(const OrderRow& row) {
  Json msg;
  try {
    msg = row.message.empty() ? Json::object() : loads(row.message);
  } catch (const std::exception&) {
    return Json::object();
  }
  const Json& ref = reader::object_at(msg, "ref");
  return ref.is_object() ? ref : Json::object();
}

bool OrderPlacement::expired(const Instrument& inst) {
  return inst.expiry() && !inst.expiry()->empty() && *inst.expiry() < clock.local_now().date_str();
}

std::optional<std::string> OrderPlacement::trading_over(const Instrument& inst) {
  if (expired(inst)) return fmt::format("{} expired on {}", inst.label(), *inst.expiry());
  return contract_over(inst);
}

std::optional<std::string> OrderPlacement::paper_contract_over(const std::string& ref, const Instrument& inst) {
  if (!contract_over_) return std::nullopt;
  return paper_contract_over(known_driver(ref), inst);
}

std::optional<std::string> OrderPlacement::paper_contract_over(const brokers::BrokerDriver* d, const Instrument& inst) {
  if (!contract_over_ || !d || d->name != std::string_view("paper")) return std::nullopt;
  return contract_over_(inst);
}

const brokers::BrokerDriver* OrderPlacement::known_driver(const std::string& ref) {
  try {
    return &accounts.drivers.order_driver(ref);
  } catch (const brokers::BrokerError&) {
    return nullptr;  // the account's own failure is told when it is priced
  }
}

void OrderPlacement::_after_failure(const OrderRow& row) {
  if (row.purpose != Purpose::close || trading_over(row.instrument())) return;
  FailedExits(store).add(clock.local_now().date_str(), row.account_ref, row.strategy, row.instrument().symbol());
}

std::string OrderPlacement::with_settling(const OrderRow& row, std::string text) {
  if (row.purpose != Purpose::close) return text;
  if (std::optional<std::string> over = trading_over(row.instrument())) text += "; " + settles(*over);
  return text;
}

brokers::Send OrderPlacement::order_sender(const std::string& ref, bool urgent) {
  return [this, ref, urgent](Request req) -> boost::asio::awaitable<Response> {
    co_return co_await accounts.gateway.send(ref, std::move(req), true, urgent);
  };
}

boost::asio::awaitable<void> OrderPlacement::send_new(OrderRow row, std::optional<double> late_entry) {
  const Instrument inst = row.instrument();
  const std::string ref = row.account_ref;
  const std::string label = inst.label();
  // A row cancelled while it was being priced stays cancelled: false then,
  // and nothing is written or said.
  auto fail = [&](const std::string& message, const std::string& level, const std::string& text,
                  const std::string& problem) {
    if (!mark_failed(row.order_ref, message)) return false;
    notify_order(row, level, text, problem);
    return true;
  };

  if (expired(inst)) {
    fail("contract expired on " + *inst.expiry(), "warn",
         fmt::format("Not placed: {} expired on {}; it is settled, not traded", label, *inst.expiry()), "order_failed");
    co_return;
  }
  // An exchange takes no order for a contract past its own last close; the
  // paper exchange would fill it.
  // The account's driver, looked up once for the whole order.
  const brokers::BrokerDriver* known = known_driver(ref);
  if (std::optional<std::string> over = paper_contract_over(known, inst)) {
    // Each account's order gets its own sentence: a strategy on two accounts
    // would otherwise say the same words twice. An exit says, as a close
    // does, that the leg settles with the broker.
    const std::string why = row.purpose == Purpose::close ? settles(*over) : *over;
    if (fail(why, "warn", fmt::format("Not placed on {}: {}", account_label(ref), why), "order_failed"))
      _after_failure(row);
    co_return;
  }
  const Json alert_ref = row_ref(row);

  // Pricing: any broker error here fails the row before anything is sent.
  Order order;
  brokers::MasterRow sym;
  brokers::Account acct;
  const brokers::BrokerDriver* od = nullptr;
  std::optional<std::string> priced_error;
  try {
    od = known ? known : &accounts.drivers.order_driver(ref);
    if (row.purpose == Purpose::open && od->paper) refuse_impossible(accounts, inst, alert_ref);
    Quote q = co_await quote(ref, inst, alert_ref, row.purpose == Purpose::close, od, row.created_at);
    if (row.purpose == Purpose::close) mark_stale_close(row, q);
    const Json* price_v = reader::member(alert_ref, "price");
    std::optional<Decimal> alert_price = price_v ? dec(*price_v) : std::nullopt;
    const Json pricing = *setting("pricing");
    double band = late_entry ? *late_entry : setting_number(reader::member(pricing, "ref_band_pct"), 10.0);
    std::optional<Decimal> mid = q.mid();
    if (row.purpose == Purpose::open && alert_price && alert_price->is_finite() && !alert_price->is_zero() && mid &&
        mid->is_finite() && !mid->is_zero()) {
      Decimal dist = (*mid - *alert_price).abs() / *alert_price * Decimal(100);
      if (dist > *dec(fmt::format("{}", band))) {
        fail(fmt::format("ref_price_off: market {} vs alert {}", dec_str(*mid), dec_str(*alert_price)), "warn",
             fmt::format("Not placed: {} market price {} is more than {}% from the alert's {}", label, dec_str(*mid),
                         band_text(band), dec_str(*alert_price)),
             "price_moved");
        co_return;
      }
    }
    double pct = _buffer(inst);
    if (row.purpose == Purpose::close) {
      Json steps = reader::list_at(*setting("timing"), "exit_steps_pct");
      pct = steps.empty() ? 2.0 : setting_number(&steps[0], 2.0);
    }
    Decimal price = _limit(inst, row.side, q, pct);
    sym = co_await accounts.reads.symbol(ref, inst, od);
    order = order_of(row, inst, price);
    acct = accounts.drivers.account(ref);
  } catch (const brokers::BrokerError& e) {
    priced_error = e.what();
  }
  if (priced_error) {
    if (fail(*priced_error, "error", with_settling(row, fmt::format("Order not placed ({}): {}", label, *priced_error)),
             "order_failed"))
      _after_failure(row);
    co_return;
  }

  // The paper book is read in memory: no look for working rows first, the
  // one just placed being one.
  if (co_await place_marked(row, *od, std::move(acct), std::move(order), std::move(sym), false))
    co_await tracking().read_and_apply(ref, od->paper);
}

void OrderPlacement::mark_stale_close(const OrderRow& row, const Quote& q) {
  if (!q.src.starts_with(LAST_MARK)) return;
  const std::string day = q.src.substr(LAST_MARK.size());
  if (day == clock.local_now().date_str()) return;
  const std::optional<Decimal>& px = row.side == Side::buy ? q.ask : q.bid;
  // Only a note beside the order: its loss in a power cut costs the words,
  // never the order, so it adds no disk sync to the close.
  store.unsynced([&] {
    Marks(store).set_fallback_price(FallbackPrice{row.strategy, row.account_ref, row.inst_key, row.order_ref, stamp(),
                                                  px ? dec_str(px) : std::nullopt, day});
  });
}

bool OrderPlacement::mark_failed(const std::string& order_ref, const std::string& message) {
  auto event = orders_.mark_failed(order_ref, message, stamp());
  if (!event) return false;
  emit("order", *event);
  return true;
}

boost::asio::awaitable<bool> OrderPlacement::place_marked(OrderRow row, const brokers::BrokerDriver& od,
                                                          brokers::Account acct, Order order, brokers::MasterRow sym,
                                                          bool quiet) {
  const std::string ref = row.account_ref;
  const std::string label = row.instrument().label();
  // The one way a row reaches a broker: only a row still "new" is marked
  // sent, and the mark is committed before the call. On disk before it too,
  // except for paper: the paper exchange keeps its book in this same log,
  // after the mark, so no cut leaves its order without the mark, and the
  // sync the fill's commit waits for makes both durable.
  std::optional<Json> sent;
  auto mark = [&] { sent = orders_.mark_sent(row.order_ref, dec_str(order.price), stamp()); };
  if (od.name == std::string_view("paper"))
    store.unsynced(mark);
  else
    mark();
  if (!sent) co_return false;
  emit("order", *sent);

  OrderAck ack;
  std::optional<std::string> call_error;
  enum class CallFail { none, blocked, broker, other } kind = CallFail::none;
  try {
    ack = co_await od.fetch_place(std::move(acct), std::move(order), std::move(sym),
                                  order_sender(ref, row.purpose == Purpose::close));
  } catch (const brokers::LiveBlocked& e) {
    kind = CallFail::blocked;
    call_error = e.what();
  } catch (const brokers::NotImplemented& e) {
    kind = CallFail::blocked;
    call_error = e.what();
  } catch (const brokers::BrokerError& e) {
    kind = CallFail::broker;
    call_error = e.what();
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    kind = CallFail::other;
    call_error = e.what();
  }
  switch (kind) {
    case CallFail::blocked:
      place_blocked(row, od, *call_error, quiet);
      co_return false;
    case CallFail::broker:
      place_refused(row, label, *call_error, quiet);
      co_return false;
    case CallFail::other:
      // The broker may hold the order: the book reads look for it by tag.
      update(row.order_ref,
             [&] { return OrderChange{.status = OrderStatus::unknown, .message = "no reply: " + *call_error}; }());
      co_return false;
    case CallFail::none:
      break;
  }
  record_answer(row, label, ack, quiet);
  co_return true;
}

void OrderPlacement::place_blocked(const OrderRow& row, const brokers::BrokerDriver& od, const std::string& error,
                                   bool quiet) {
  update(row.order_ref, [&] {
    return OrderChange{.status = OrderStatus::failed,
                       .message = error.empty() ? std::string("this broker can't place orders yet") : error};
  }());
  if (!quiet)
    notify_order(row, "error", error.empty() ? od.label + std::string(": placing orders isn't supported yet") : error,
                 "order_failed");
}

void OrderPlacement::place_refused(const OrderRow& row, const std::string& label, const std::string& error,
                                   bool quiet) {
  if (mark_failed(row.order_ref, error) && !quiet)
    notify_order(row, "error", with_settling(row, fmt::format("Order not placed ({}): {}", label, error)),
                 "order_failed");
  if (!quiet) _after_failure(row);
}

void OrderPlacement::record_answer(const OrderRow& row, const std::string& label, const OrderAck& ack, bool quiet) {
  OrderChange change = ack_change(ack);
  // A manual order has no alert reference to keep in its message.
  if (quiet && ack.ok) change.message = order_message(Json(ack.message));
  // Unsynced: should a cut take it, the row is still "sent" after the
  // restart, and the book reads find the order by its tag. What the
  // listeners write of it is synced as usual.
  Json event;
  store.unsynced([&] { event = orders_.apply(row.order_ref, change, stamp()); });
  emit("order", event);
  if (ack.ok || quiet) return;
  if (ack.lost) {
    notify("warn",
           fmt::format("No clear reply from the broker for {} ({}); looking for it in the broker's order book", label,
                       ack.message),
           nullptr, std::nullopt, row.strategy, row.account_ref);
  } else {
    notify_order(row, "error", with_settling(row, fmt::format("Rejected by broker ({}): {}", label, ack.message)),
                 "broker_rejected");
    _after_failure(row);
  }
}

}  // namespace executor
