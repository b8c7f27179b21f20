#include "executor/brokers/kit/errors.h"

#include <algorithm>

#include "executor/brokers/kit/read_rules.h"

#include "executor/brokers/base.h"
#include "executor/brokers/session_words.h"
#include "executor/brokers/unknown_statuses.h"
#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/core/text.h"

namespace executor::brokers::kit {

using reader::first_of;
using reader::member;
using reader::text;
using reader::text_or_empty;

std::string error_text(const Response& resp, std::initializer_list<std::string_view> message_keys,
                       std::initializer_list<std::string_view> code_keys, reader::Present rule) {
  const Json& data = body(resp);
  std::string message = text_or_empty(first_of(data, message_keys, rule));
  std::string code = code_keys.size() ? text_or_empty(first_of(data, code_keys, rule)) : "";
  if (!message.empty() && !code.empty()) return message + " (" + code + ")";
  if (!message.empty()) return message;
  if (!code.empty()) return code;
  if (!resp.text.empty()) return cut_utf8(resp.text, 200);
  return "HTTP " + std::to_string(resp.status);
}

bool field_is(const Json& body, std::string_view field, std::string_view word, Case rule, std::string_view missing) {
  const Json* v = member(body, field);
  std::string got = v == nullptr ? std::string(missing) : trim(text_or_empty(v));
  return rule == Case::fold ? iequals(got, word) : got == word;
}

bool reply_is(const Response& resp, int status, std::string_view field, std::string_view word, Case rule,
              std::string_view missing) {
  return resp.status == status && field_is(body(resp), field, word, rule, missing);
}

bool reply_is(const Response& resp, std::initializer_list<int> statuses, std::string_view field, std::string_view word,
              Case rule, std::string_view missing) {
  return std::find(statuses.begin(), statuses.end(), resp.status) != statuses.end() &&
         field_is(body(resp), field, word, rule, missing);
}

const Json& read_success(const Response& resp, std::string_view label, std::string_view what, std::string_view field,
                         std::string_view word, std::initializer_list<std::string_view> message_keys) {
  ReadRule rule;
  rule.field = field;
  rule.word = word;
  rule.reason = [message_keys](const Response& r) { return text_or_empty(first_of(body(r), message_keys)); };
  return read_success(resp, label, what, rule);
}

const Json& read_success(const Response& resp, std::string_view label, std::string_view what, const ReadRule& rule) {
  return read_success(resp, label, what, rule, ReadExtras{});
}

const Json& read_success(const Response& resp, std::string_view label, std::string_view what, const ReadRule& rule,
                         const ReadExtras& extras) {
  const Json& data = body(resp);
  const bool status_ok = rule.only_200 ? resp.status == 200 : resp.status >= 200 && resp.status < 300;
  if (status_ok && field_is(data, rule.field, rule.word, rule.rule)) return data;
  if (status_ok && !extras.rows_without_field.empty() && reader::blank(member(data, rule.field))) {
    const Json* rows = member(data, extras.rows_without_field);
    if (rows && rows->is_array()) return data;
  }
  std::string why = rule.reason ? rule.reason(resp) : text_or_empty(member(data, "message"));
  if (extras.empty_when && extras.empty_when(why)) return reader::empty_map();
  if (rule.session && speaks_of_session(why))
    throw BrokerError(std::string(label) + ": " + std::string(what) + " refused (session expired): log in again");
  why = cut_utf8(why, 200);
  throw BrokerError(std::string(label) + ": " + std::string(what) + " could not be read (HTTP " +
                    std::to_string(resp.status) + ")" + (why.empty() ? "" : ": " + why));
}

StatusWords::StatusWords(std::initializer_list<std::pair<std::string_view, BrokerStatus>> table, Case rule,
                         Unknown unknown)
    : rule_(rule), unknown_(unknown) {
  for (const auto& [word, status] : table) table_[key(word)] = status;
}

std::string StatusWords::key(std::string_view word) const {
  std::string k = trim(word);
  return rule_ == Case::fold ? to_lower(k) : k;
}

void say_unknown_once(std::string_view label, std::string_view word) {
  if (note_unknown_status(label, word))
    LOG_WARN(log::get("executor.brokers"), "{}: unknown order status \"{}\", read as working", label,
             cut_utf8(trim(word), 40));
}

BrokerStatus StatusWords::operator()(std::string_view word, std::string_view label) const {
  auto it = table_.find(key(word));
  if (it != table_.end()) return it->second;
  if (unknown_ == Unknown::pending) {
    // A row without a word is on its way to the exchange: nothing to say.
    if (!trim_view(word).empty()) say_unknown_once(label, word);
    return BrokerStatus::pending;
  }
  throw BrokerError(std::string(label) + ": unknown order status \"" + cut_utf8(word, 40) + "\"");
}

std::optional<BrokerStatus> StatusWords::find(std::string_view word) const {
  auto it = table_.find(key(word));
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

const StatusWords& oms_statuses() {
  static const StatusWords words = {{"complete", BrokerStatus::complete},
                                    {"cancelled", BrokerStatus::cancelled},
                                    {"cancelled after market order", BrokerStatus::cancelled},
                                    {"rejected", BrokerStatus::rejected},
                                    {"open", BrokerStatus::open},
                                    {"trigger pending", BrokerStatus::open},
                                    {"not modified", BrokerStatus::open},
                                    {"amo submitted", BrokerStatus::open},
                                    {"amo req received", BrokerStatus::open},
                                    {"after market order req received", BrokerStatus::open},
                                    {"modify after market order req received", BrokerStatus::open},
                                    {"modified", BrokerStatus::pending},
                                    {"put order req received", BrokerStatus::pending},
                                    {"validation pending", BrokerStatus::pending},
                                    {"open pending", BrokerStatus::pending},
                                    {"modify validation pending", BrokerStatus::pending},
                                    {"modify pending", BrokerStatus::pending},
                                    {"cancel pending", BrokerStatus::pending},
                                    {"pending", BrokerStatus::pending}};
  return words;
}

const StatusWords& noren_statuses() {
  static const StatusWords words = {{"complete", BrokerStatus::complete},
                                    {"cancelled", BrokerStatus::cancelled},
                                    {"canceled", BrokerStatus::cancelled},
                                    {"rejected", BrokerStatus::rejected},
                                    // A published order book writes a refusal so.
                                    {"reject", BrokerStatus::rejected},
                                    {"open", BrokerStatus::open},
                                    {"trigger pending", BrokerStatus::open},
                                    {"trigger_pending", BrokerStatus::open},
                                    {"pending", BrokerStatus::pending},
                                    {"pendingcancel", BrokerStatus::pending},
                                    {"modack", BrokerStatus::pending},
                                    {"newack", BrokerStatus::pending}};
  return words;
}

BrokerStatus StatusWords::operator()(const Json* word, std::string_view label) const {
  return (*this)(word == nullptr || word->is_null() ? std::string() : text(*word), label);
}

std::string StatusWords::message_for(BrokerStatus status, std::string message) {
  return status == BrokerStatus::rejected || status == BrokerStatus::cancelled ? message : std::string();
}

SideWords::SideWords(std::initializer_list<std::pair<std::string_view, Side>> table) {
  for (const auto& [word, side] : table) table_.emplace_back(to_lower(trim(word)), side);
}

Side SideWords::operator()(std::string_view word, std::string_view label) const {
  const auto w = trim_view(word);
  for (const auto& [known, side] : table_)
    if (iequals(w, known)) return side;
  throw BrokerError(std::string(label) + ": unknown order side \"" + cut_utf8(word, 40) + "\"");
}

std::optional<Side> row_side(const SideWords& words, std::string_view word, std::string_view label,
                             std::string_view order_id) {
  try {
    return words(word, label);
  } catch (const BrokerError& e) {
    log_refused_row(std::string(e.what()) + " (order " + std::string(order_id) + ")");
    return std::nullopt;
  }
}

std::string unsupported_exchange(std::string_view label, std::string_view exch) {
  return std::string(label) + ": exchange " + std::string(exch) + " is not supported";
}

void log_refused_row(const std::string& sentence) { LOG_WARN(log::get("executor.brokers"), "{}", sentence); }

OrderAck ack_ok(std::string broker_order_id, std::string message) {
  return OrderAck{true, std::move(broker_order_id), std::move(message), false};
}

OrderAck ack_rejected(std::string message) { return OrderAck{false, std::nullopt, std::move(message), false}; }

OrderAck ack_lost(std::string message) { return OrderAck{false, std::nullopt, std::move(message), true}; }

OrderAck ack_accepted(std::optional<std::string> broker_order_id, std::string_view label, NoId policy) {
  if (broker_order_id && !trim(*broker_order_id).empty()) return ack_ok(*broker_order_id);
  std::string why = std::string(label) + ": the order was accepted without an order id";
  switch (policy) {
    case NoId::ok: return OrderAck{true, std::nullopt, why, false};
    case NoId::rejected: return ack_rejected(why);
    case NoId::lost: break;
  }
  return ack_lost(why);
}

OrderAck place_outcome(OrderAck parsed, const Response& resp, bool accepted, std::string_view label) {
  if (parsed.ok || parsed.lost) return parsed;
  if (accepted) return ack_accepted(std::nullopt, label, NoId::lost);
  if (resp.status >= 500) parsed.lost = true;
  return parsed;
}

}  // namespace executor::brokers::kit

namespace executor::brokers::kit {

const Json* rows_or_none(const Json& obj, std::string_view key) {
  static const Json none = Json::array();
  const Json* v = member(obj, key);
  if (v && v->is_array()) return v;
  return reader::counts(v) ? nullptr : &none;
}

const Json& rows_at(const Json& obj, std::string_view key, std::string_view label, std::string_view what) {
  if (const Json* rows = rows_or_none(obj, key)) return *rows;
  throw BrokerError(std::string(label) + ": " + std::string(what) + " could not be read (its " + std::string(key) +
                    " is no list)");
}

}  // namespace executor::brokers::kit

namespace executor::brokers::kit {

awaitable<OrderAck> place_and_read(const BrokerDriver& driver, Account acct, Order order, MasterRow sym, Send send,
                                   std::function<bool(const Response&)> accepted) {
  Request req = driver.place(acct, order, sym);
  Response resp = co_await send(std::move(req));
  co_return place_outcome(driver.parse_place(resp), resp, accepted(resp), driver.label);
}

}  // namespace executor::brokers::kit
