// Reading broker verdicts: error sentences from failed replies, success
// tests, the broker's order status words, and order acknowledgements.
#pragma once
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "executor/core/json.h"
#include "executor/core/models.h"

namespace executor::brokers::kit {

// The broker's reason for a failed reply: the first non-blank of
// `message_keys` in the body; with `code_keys` as well, "message (code)" when
// both are there, else whichever is; else the first 200 characters of the
// reply text; else "HTTP <status>".
std::string error_text(const Response& resp, std::initializer_list<std::string_view> message_keys,
                       std::initializer_list<std::string_view> code_keys = {});

enum class Case { exact, fold };

// The reply has HTTP status `status` and its body's `field`, as text and
// trimmed, equals `word` (compared as `rule` says). A missing field reads
// as `missing`.
bool reply_is(const Response& resp, int status, std::string_view field, std::string_view word, Case rule = Case::fold,
              std::string_view missing = "");
// The same test on a body alone.
bool field_is(const Json& body, std::string_view field, std::string_view word, Case rule = Case::fold,
              std::string_view missing = "");

// A broker's order status words mapped to the five of the order book:
// "open", "pending", "complete", "cancelled", "rejected". Words are trimmed
// and, unless told otherwise, compared without case; an unknown word is
// "pending".
class StatusWords {
 public:
  StatusWords(std::initializer_list<std::pair<std::string_view, std::string_view>> table, Case rule = Case::fold);
  std::string operator()(std::string_view word) const;
  std::string operator()(const Json* word) const;
  // The broker's message is worth showing only for refused or cancelled orders.
  static std::string message_for(std::string_view status, std::string message);

 private:
  std::string key(std::string_view word) const;
  std::unordered_map<std::string, std::string> table_;
  Case rule_;
};

// A read reply that must say it succeeded (order book, positions), so that a
// refusal never reads as an empty book: a 2xx whose body's `field` is exactly
// `word`. Anything else raises BrokerError "<label>: <what> could not be read
// (HTTP <status>)", with ": " and the broker's message when the body has one.
// Returns the body.
const Json& read_success(const Response& resp, std::string_view label, std::string_view what,
                         std::string_view field = "status", std::string_view word = "success",
                         std::initializer_list<std::string_view> message_keys = {"message"});

// Acknowledgements.
OrderAck ack_ok(std::string broker_order_id, std::string message = "");
OrderAck ack_rejected(std::string message);
OrderAck ack_lost(std::string message);

// What an acceptance without an order id means for this broker.
enum class NoId { lost, ok, rejected };
// An acceptance: ok with the id; without one, as `policy` says, with the
// sentence "<label>: the order was accepted without an order id".
OrderAck ack_accepted(std::optional<std::string> broker_order_id, std::string_view label, NoId policy = NoId::lost);

}  // namespace executor::brokers::kit
