// Breeze's order stream: socket.io over Engine.IO 4, logged in with the user
// and stream token that the day's session token carries in Base64. It only
// says that something happened to an order; the book read tells what.
#include <cctype>

#include "executor/brokers/icici/icici.h"
#include "executor/brokers/kit/address.h"
#include "executor/brokers/kit/crypto.h"
#include "executor/brokers/kit/stream_text.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"

namespace executor::brokers {

using namespace icici;

namespace {
bool ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c > 0x7F) return false;
  return true;
}

// The user and stream token of a session token, or absent when it is no
// Base64 of "user:token".
std::optional<std::pair<std::string, std::string>> stream_login(const std::string& token) {
  if (token.empty() || !ascii(token)) return std::nullopt;
  // Characters outside the Base64 alphabet are passed over, as Breeze's own
  // client does.
  std::string padded;
  for (char c : token)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/') padded += c;
  padded.append((4 - padded.size() % 4) % 4, '=');
  std::string decoded;
  try {
    decoded = kit::b64decode_strict(padded);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  const std::size_t colon = decoded.find(':');
  if (!ascii(decoded) || colon == std::string::npos || colon == 0 || colon + 1 == decoded.size()) return std::nullopt;
  return std::pair(decoded.substr(0, colon), decoded.substr(colon + 1));
}

bool empty_payload(const StreamMessage& m) {
  if (!m) return true;
  if (const auto* t = std::get_if<std::string>(&*m)) {
    if (t->empty()) return true;
    // Order sync hands over the event's argument as its JSON text.
    const Json v = loads_or_discarded(*t);
    return !v.is_discarded() && (v.is_null() || ((v.is_object() || v.is_array() || v.is_string()) && v.empty()));
  }
  return std::get<std::vector<std::uint8_t>>(*m).empty();
}
}  // namespace

std::optional<StreamSpec> Icici::stream_spec(const Account& acct) const {
  const std::string token = trim(acct.creds.get("access_token"));
  const auto login = stream_login(token);
  if (!login) return std::nullopt;
  StreamSpec spec;
  spec.url = kit::address(acct, label, {STREAM_SETTING, STREAM});
  // The live feed serves clients that present themselves as socket.io ones.
  spec.headers = {{"User-Agent", "socket.io-client/websocket"}};
  spec.ping_every = 10.0;
  spec.protocol = "engineio4";
  spec.sio_auth = object_of("user", login->first, "token", login->second);
  spec.secrets = {token, login->second};
  return spec;
}

std::string Icici::stream_event(const StreamMessage& message, const std::optional<std::string>& event) const {
  const std::string name = to_lower(trim(event.value_or("")));
  if (name == "order") return empty_payload(message) ? "heartbeat" : "order";
  if (name.find("error") == std::string::npos && name != "disconnect" && name != "logout") return "heartbeat";
  // Words of a refused login in an error, logout or disconnect event.
  const std::string text = to_lower(kit::stream_text(message));
  return kit::holds_any(text, {"invalid", "expired", "unauthori", "not authori", "authentication"}) ? "auth_failed"
                                                                                                 : "other";
}

}  // namespace executor::brokers
