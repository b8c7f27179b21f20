// The Kotak Neo order-update websocket: where it is, the connect frame and
// ping it wants, and what each of its messages means for the order sync.
#include <algorithm>
#include <array>

#include "executor/brokers/kit/fields.h"
#include "executor/brokers/kit/origin.h"
#include "executor/brokers/kit/stream_text.h"
#include "executor/brokers/kotak/kotak.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"

namespace executor::brokers {

using namespace kotak;

namespace {

constexpr std::array<std::string_view, 4> HEARTBEAT_WORDS = {"heartbeat", "hb", "ping", "pong"};
constexpr std::array<std::string_view, 4> REFUSAL_WORDS = {"invalid", "expired", "unauthori", "not authori"};
constexpr std::array<std::string_view, 4> SESSION_WORDS = {"token", "session", "sid", "auth"};
constexpr std::array<std::string_view, 6> NEGATIVE_ACKS = {"nk", "nok", "notok", "not_ok", "fail", "failed"};
constexpr std::array<std::string_view, 6> STREAM_CONTROL_TYPES = {"cn", "fcn", "hb", "ping", "pong", "heartbeat"};

template <std::size_t N>
bool is_one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The acknowledgement of a frame: "ak", else "stat" when "ak" says nothing.
std::string acknowledgement(const Json& frame) {
  for (std::string_view key : {"ak", "stat"})
    if (std::optional<std::string> word = kit::given_text(frame, key)) return to_lower(*word);
  return "";
}

}  // namespace

std::optional<StreamSpec> Kotak::stream_spec(const Account& acct) const {
  const std::string token = trim(acct.creds.get("access_token"));
  const std::string sid = trim(acct.creds.get("session_id"));
  const std::string base = trim(acct.creds.get("base_url"));
  // The connect frame carries the session: it goes to Kotak's own hosts only.
  if (!_kotak_base(base)) return std::nullopt;
  const std::string host = kit::https_origin(base).substr(std::string_view("https://").size());
  if (token.empty() || sid.empty() || host.empty()) return std::nullopt;
  StreamSpec spec;
  spec.url = "wss://" + host + std::string(STREAM_PATH);
  spec.on_open = {"{type:cn,Authorization:" + token + ",Sid:" + sid + ",src:WEB}"};
  spec.ping_text = R"({"type":"hb"})";
  spec.ping_every = 10.0;
  spec.secrets = {token, sid};
  return spec;
}

std::string Kotak::stream_event(const StreamMessage& message, const std::optional<std::string>&) const {
  const std::string text = kit::stream_text(message);
  const std::string lower = to_lower(text);
  if (text.empty() || is_one_of(lower, HEARTBEAT_WORDS)) return "heartbeat";
  const bool auth = kit::holds_any(lower, REFUSAL_WORDS) && kit::holds_any(lower, SESSION_WORDS);
  const Json frame = loads_or_discarded(text);
  if (frame.is_discarded()) return auth ? "auth_failed" : "other";
  const bool nak = frame.is_object() && is_one_of(acknowledgement(frame), NEGATIVE_ACKS);
  const bool control = frame.is_object() && is_one_of(to_lower(reader::text_at(frame, "type")), STREAM_CONTROL_TYPES);
  if (control) return auth || nak ? "auth_failed" : "heartbeat";
  if (!nak) return "order";
  return auth ? "auth_failed" : "other";
}

}  // namespace executor::brokers
