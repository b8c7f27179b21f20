// The INDstocks order-update websocket: how to open it for one login, and
// the kind of each message that arrives on it.
#include "executor/brokers/indstocks/indstocks.h"

#include "executor/brokers/kit/address.h"
#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/stream_text.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"

namespace executor::brokers {

using namespace indstocks;

namespace {

// Words of a refused login, anywhere in a message.
constexpr std::string_view REFUSALS[] = {"unauthor", "invalid token", "token expired", "forbidden"};
// Whole messages that only say the stream is alive.
constexpr std::string_view HEARTBEATS[] = {"", "ping", "pong", "heartbeat"};

bool refuses(std::string_view lower) { return kit::holds_any(lower, REFUSALS); }

// The message read as JSON at most twice, so that JSON sent inside a JSON
// string is unwrapped once; a reading that fails keeps what came before it.
Json decoded(const std::string& text) {
  Json value = text;
  for (int readings = 0; readings < 2 && value.is_string(); ++readings) {
    Json next = loads_or_discarded(value.get_ref<const std::string&>());
    if (next.is_discarded()) break;
    value = std::move(next);
  }
  return value;
}

}  // namespace

std::optional<StreamSpec> IndStocks::stream_spec(const Account& acct) const {
  const std::string token = trim(acct.creds.get("access_token"));
  if (token.empty()) return std::nullopt;
  StreamSpec spec;
  spec.url = kit::address(acct, label, {STREAM_SETTING, STREAM});
  spec.headers = _tok_headers(token);
  spec.on_open = {dumps(object_of("action", "subscribe", "mode", "order_updates"))};
  spec.secrets = {token};
  return spec;
}

std::string IndStocks::stream_event(const StreamMessage& message, const std::optional<std::string>&) const {
  const std::string text = kit::stream_text(message);
  const Json value = decoded(text);
  if (!value.is_object()) {
    const std::string lower = to_lower(text);
    if (refuses(lower)) return "auth_failed";
    for (std::string_view w : HEARTBEATS)
      if (lower == w) return "heartbeat";
    return "other";
  }
  // An order update ({"type": "order", "order_id": ...}) stays one whatever
  // words it carries; "mode" marks the earlier form of the same update.
  if (to_lower(kit::counted_text(value, "type")) == "order") return "order";
  if (to_lower(kit::counted_text(value, "mode")) == "order_update") return "order";
  return refuses(to_lower(dumps(value))) ? "auth_failed" : "heartbeat";
}

}  // namespace executor::brokers
