// Broker postback addresses and the tally of accepted postbacks. A postback
// carries no order state: it only asks for a prompt book read.
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/sync/callbacks.h"
#include "executor/sync/sync.h"

namespace executor {

namespace {

constexpr std::size_t STATUS_CHARS = 20;

}  // namespace

std::string BookSync::postback_path(const std::string& broker) {
  return "/postback/" + broker + "/" + CallbackSecrets(store_).of_broker(Callback::postback, broker);
}

std::string BookSync::postback_secret(const std::string& ref) {
  return CallbackSecrets(store_).of_account(Callback::postback, ref);
}

void BookSync::pushed(const std::string& ref, const std::string& status) {
  Json& tally = postbacks_[ref];
  if (!tally.is_object()) tally = Json{{"count", 0}};
  tally["count"] = reader::to_int(reader::member(tally, "count")) + 1;
  tally["last_at"] = iso();
  if (!status.empty()) tally["last_status"] = cut_utf8(status, STATUS_CHARS);
  ++shown_;
  // The nudge comes before the store write, so a failing write can't lose
  // the prompt read; the failure still reaches the caller.
  nudge(ref);
  PostbackMarks(store_).set_seen(ref, tally["last_at"].get<std::string>());
}

}  // namespace executor
