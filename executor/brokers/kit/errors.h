// Reading broker verdicts: error sentences from failed replies, success
// tests, the broker's order status words, and order acknowledgements.
#pragma once
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "executor/brokers/base.h"
#include "executor/core/json.h"
#include "executor/core/json_reader.h"
#include "executor/core/models.h"

namespace executor::brokers::kit {

// The broker's reason for a failed reply: the first non-blank of
// `message_keys` in the body; with `code_keys` as well, "message (code)" when
// both are there, else whichever is; else the first 200 characters of the
// reply text; else "HTTP <status>".
// `rule` says which values count as given (`counting` also passes over zero
// and false, for brokers that send "code": 0 on a refusal).
std::string error_text(const Response& resp, std::initializer_list<std::string_view> message_keys,
                       std::initializer_list<std::string_view> code_keys = {},
                       reader::Present rule = reader::Present::not_blank);

enum class Case { exact, fold };

// The reply has HTTP status `status` and its body's `field`, as text and
// trimmed, equals `word` (compared as `rule` says). A missing field reads
// as `missing`.
bool reply_is(const Response& resp, int status, std::string_view field, std::string_view word, Case rule = Case::fold,
              std::string_view missing = "");
// As `reply_is`, for brokers that answer with any of `statuses` (200 or 201).
bool reply_is(const Response& resp, std::initializer_list<int> statuses, std::string_view field, std::string_view word,
              Case rule = Case::fold, std::string_view missing = "");
// The same test on a body alone.
bool field_is(const Json& body, std::string_view field, std::string_view word, Case rule = Case::fold,
              std::string_view missing = "");

// Says an unknown status word of `label` once per broker and word: logged,
// and kept for the trader's notice (see unknown_statuses.h).
void say_unknown_once(std::string_view label, std::string_view word);

// What a status table does with a word it does not hold.
enum class Unknown { pending, refuse };

// A broker's order status words mapped to the five of the order book. Words
// are trimmed and, unless told otherwise, compared without case. A word the
// table does not hold is "pending" (the broker's passing states are many and
// an order in one of them is still working), or, for `Unknown::refuse`,
// raises BrokerError "<label>: unknown order status "<word>"".
class StatusWords {
 public:
  StatusWords(std::initializer_list<std::pair<std::string_view, BrokerStatus>> table, Case rule = Case::fold,
              Unknown unknown = Unknown::pending);
  BrokerStatus operator()(std::string_view word, std::string_view label) const;
  BrokerStatus operator()(const Json* word, std::string_view label) const;
  // The status of a word the table holds; absent for any other.
  std::optional<BrokerStatus> find(std::string_view word) const;
  // The words the table holds (as it compares them), with their statuses.
  std::vector<std::pair<std::string, BrokerStatus>> words() const { return {table_.begin(), table_.end()}; }
  // The broker's message is worth showing only for refused or cancelled orders.
  static std::string message_for(BrokerStatus status, std::string message);

 private:
  std::string key(std::string_view word) const;
  std::unordered_map<std::string, BrokerStatus> table_;
  Case rule_;
  Unknown unknown_;
};

// The status words of the brokers on the common exchange order system
// ("trigger pending", "after market order req received", ...): one table
// for all of them, so that a word one of them learns is known to each.
const StatusWords& oms_statuses();
// The same for the brokers on the Noren order system (their books' ids are
// "norenordno"): "trigger_pending", "modack", "REJECT", ...
const StatusWords& noren_statuses();

// A broker's side words ("buy" and "sell" in any case unless given others).
// A word it does not hold raises BrokerError "<label>: unknown order side
// "<word>"": a guessed side would book fills with the wrong sign.
class SideWords {
 public:
  SideWords(std::initializer_list<std::pair<std::string_view, Side>> table = {{"buy", Side::buy},
                                                                             {"sell", Side::sell}});
  Side operator()(std::string_view word, std::string_view label) const;
  // A word that says `side`; "" when the table has none.
  std::string_view word_for(Side side) const {
    for (const auto& [word, s] : table_)
      if (s == side) return word;
    return {};
  }

 private:
  // A handful of words, read once per book row: a scan compares them in
  // place, where a map would need a lowered copy of every word.
  std::vector<std::pair<std::string, Side>> table_;
};

// Logs the sentence of a row a book read left out or read in part.
void log_refused_row(const std::string& sentence);

// The rows of a book reply read one by one: `read` is called with each map
// row (rows that are no map are passed over). A row `read` refuses with
// BrokerError is logged with its sentence and left out, so one broken row
// never hides the others. (An unknown side leaves the row in, without a
// side: see `row_side`.)
template <typename Read>
void each_map_row(const Json& rows, Read&& read) {
  if (!rows.is_array()) return;
  for (const Json& r : rows) {
    if (!r.is_object()) continue;
    try {
      read(r);
    } catch (const BrokerError& e) {
      log_refused_row(e.what());
    }
  }
}
// The record `read` gives of each row, as `each_map_row` reads them.
template <typename Rec, typename Read>
std::vector<Rec> read_rows(const Json& rows, Read&& read) {
  std::vector<Rec> out;
  if (rows.is_array()) out.reserve(rows.size());
  each_map_row(rows, [&](const Json& r) { out.push_back(read(r)); });
  return out;
}

// The side of a row, or absent with the sentence logged.
std::optional<Side> row_side(const SideWords& words, std::string_view word, std::string_view label,
                             std::string_view order_id);

// A read reply that must say it succeeded (order book, positions), so that a
// refusal never reads as an empty book: a 2xx whose body's `field` is exactly
// `word`. Anything else raises BrokerError "<label>: <what> could not be read
// (HTTP <status>)", with ": " and the broker's message when the body has one.
// Returns the body.
const Json& read_success(const Response& resp, std::string_view label, std::string_view what,
                         std::string_view field = "status", std::string_view word = "success",
                         std::initializer_list<std::string_view> message_keys = {"message"});

// The broker's entry for an exchange in its table of the exchanges it
// takes; BrokerError "<label>: exchange <exch> is not supported" for any other.
std::string unsupported_exchange(std::string_view label, std::string_view exch);
template <typename Table>
const auto& exchange_entry(const Table& table, std::string_view exch, std::string_view label) {
  auto it = table.find(exch);
  if (it == table.end()) throw BrokerError(unsupported_exchange(label, exch));
  return it->second;
}

// Acknowledgements.
OrderAck ack_ok(std::string broker_order_id, std::string message = "");
OrderAck ack_rejected(std::string message);
OrderAck ack_lost(std::string message);

// What an acceptance without an order id means for this broker.
enum class NoId { lost, ok, rejected };
// An acceptance: ok with the id; without one, as `policy` says, with the
// sentence "<label>: the order was accepted without an order id".
OrderAck ack_accepted(std::optional<std::string> broker_order_id, std::string_view label, NoId policy = NoId::lost);

// How a broker says that a read succeeded, for the `read_success` below.
struct ReadRule {
  std::string_view field = "status";
  std::string_view word = "success";
  Case rule = Case::exact;
  // Only HTTP 200 counts, not every 2xx.
  bool only_200 = false;
  // The broker's reason for a refusal, "" for none; unset: the first 200
  // characters of the body's `message`.
  std::function<std::string(const Response&)> reason;
  // A reason that speaks of the login (`speaks_of_session`) raises the
  // contract's "<label>: <what> refused (session expired): log in again", so
  // that the account is asked to log in again instead of being retried.
  bool session = false;
};
const Json& read_success(const Response& resp, std::string_view label, std::string_view what, const ReadRule& rule);

// The outcome of a placement from its parsed reply, for brokers whose reader
// refuses an acceptance that names no order: such an order may be live, so
// when `accepted` (the broker said yes) it is lost with the sentence of
// `ack_accepted`, for the engine to find by its tag instead of sending it
// again. A refusal with a server failure (HTTP 500 or more) is lost too.
OrderAck place_outcome(OrderAck parsed, const Response& resp, bool accepted, std::string_view label);

}  // namespace executor::brokers::kit

namespace executor::brokers::kit {

// The rows under `key` of a read's body: a list, or none for a missing,
// null or empty value. Any other shape is no book the engine may take as
// empty: BrokerError "<label>: <what> could not be read (its <key> is no list)".
const Json& rows_at(const Json& obj, std::string_view key, std::string_view label, std::string_view what);
// The same rows, for brokers that say the refusal in words of their own:
// nullptr for a value of any other shape.
const Json* rows_or_none(const Json& obj, std::string_view key);

}  // namespace executor::brokers::kit

namespace executor::brokers::kit {

// As `read_rows`, for books whose lists hold rows that are no order (totals,
// headings): `read` gives no record for such a row, which is passed over
// without a word.
template <typename Rec, typename Read>
std::vector<Rec> read_some_rows(const Json& rows, Read&& read) {
  std::vector<Rec> out;
  if (rows.is_array()) out.reserve(rows.size());
  each_map_row(rows, [&](const Json& r) {
    if (std::optional<Rec> rec = read(r)) out.push_back(std::move(*rec));
  });
  return out;
}

// Places an order through `send` and reads the reply as `place_outcome`
// does, for the drivers whose `parse_place` refuses an acceptance that names
// no order: `accepted` tells whether the broker said yes.
awaitable<OrderAck> place_and_read(const BrokerDriver& driver, Account acct, Order order, MasterRow sym, Send send,
                                   std::function<bool(const Response&)> accepted);

}  // namespace executor::brokers::kit
