// Broker postback addresses and the tally of accepted postbacks. A postback
// carries no order state: it only asks for a prompt book read.
#include "executor/core/json_reader.h"
#include "executor/core/signing.h"
#include "executor/core/text.h"
#include "executor/store/store.h"
#include "executor/sync/sync.h"

namespace executor {

namespace {

constexpr std::size_t SECRET_BYTES = 18;  // 24 characters of URL-safe base64
constexpr std::size_t STATUS_CHARS = 20;

// The secret under `key`; a missing, empty or non-text value gets a new one.
// Nothing here waits, so two requests can't make two secrets.
std::string secret_at(Store& store, const std::string& key) {
  const Json kept = store.get(key);
  if (kept.is_string() && !kept.get_ref<const std::string&>().empty()) return kept.get<std::string>();
  std::string secret = b64u(random_bytes(SECRET_BYTES));
  store.put(key, secret);
  return secret;
}

}  // namespace

std::string BookSync::postback_path(const std::string& broker) {
  return "/postback/" + broker + "/" + secret_at(store_, "postback:broker:" + broker);
}

std::string BookSync::postback_secret(const std::string& ref) { return secret_at(store_, "postback:" + ref); }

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
  store_.put("postback_seen:" + ref, tally["last_at"]);
}

}  // namespace executor
