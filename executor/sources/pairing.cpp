#include "executor/sources/pairing.h"

#include <cstdlib>
#include <map>

#include "executor/core/signing.h"
#include "executor/core/text.h"
#include "executor/sources/link_text.h"

namespace executor::pairing {

namespace {

[[noreturn]] void fail(std::string_view message) { throw InvalidValueError(std::string(message)); }

// A value as the key document's fields are read: empty for anything that
// does not count as given.
std::string text_of(const Json* v) { return reader::counts(v) ? reader::text(*v) : ""; }

Json document(std::string_view body) {
  try {
    std::string padded(body);
    while (padded.size() % 4 != 0) padded += '=';
    std::string bytes = b64u_dec(padded);
    Utf8Step step{};
    for (std::string_view rest = bytes; !rest.empty(); rest.remove_prefix(step.size))
      if (!(step = decode_utf8(rest)).valid) fail(BAD);
    return loads(bytes);
  } catch (const std::exception&) {
    fail(BAD);
  }
}

// (scheme, host) of an address, both in lower case; a host without its user
// information, port and IPv6 brackets.
std::pair<std::string, std::string> split_url(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return {"", ""};
  std::string scheme = to_lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return {scheme, ""};
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) throw InvalidValueError("This key's address cannot be read.");
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  return {scheme, to_lower(host)};
}

bool acceptable(const std::string& address) {
  auto [scheme, host] = split_url(address);
  if (dev_mode()) return (scheme == "http" || scheme == "https") && !host.empty();
  std::string domain(SERVICE_DOMAIN);
  return scheme == "https" && (host == domain || host.ends_with("." + domain));
}

}  // namespace

bool dev_mode() {
  const char* v = std::getenv("EXECUTOR_DEV");
  return v != nullptr && std::string_view(v) == "1";
}

std::string make(const std::string& addr, const std::string& key_id, const std::string& client,
                 const std::string& secret, const Json& keys) {
  // Members in code point order at every level.
  Json doc = Json::object();
  doc["addr"] = addr;
  doc["client"] = client;
  doc["key"] = key_id;
  if (keys.is_object() && !keys.empty()) {
    std::map<std::string, Json> sorted;
    for (auto& [kid, pub] : keys.items()) sorted.emplace(kid, pub);
    Json k = Json::object();
    for (auto& [kid, pub] : sorted) k[kid] = pub;
    doc["keys"] = k;
  }
  doc["secret"] = secret;
  doc["v"] = 2;
  return std::string(PREFIX) + b64u(doc.dump(-1, ' ', true));
}

Json parse(std::string_view key) {
  std::string text = squeeze_spaces(key, "");
  if (!text.starts_with(PREFIX)) fail(BAD);
  Json doc = document(std::string_view(text).substr(PREFIX.size()));
  if (!doc.is_object()) fail(BAD);
  const Json* keys = reader::member(doc, "keys");
  bool keys_given = reader::counts(keys);
  if (keys_given && !keys->is_object()) fail(BAD);
  const Json* v = reader::member(doc, "v");
  if (v && v->is_number() && *v == 1) fail(OLD_SETUP);
  if (!v || !v->is_number() || v->get<double>() != 2) fail(NEWER);

  std::string addr = text_of(reader::member(doc, "addr"));
  Json out{{"address", std::string(trim_end_view(trim_view(addr), "/"))},
           {"key", text_of(reader::member(doc, "key"))},
           {"client", text_of(reader::member(doc, "client"))},
           {"secret", text_of(reader::member(doc, "secret"))},
           {"keys", Json::object()}};
  if (keys_given)
    for (auto& [kid, pub] : keys->items()) out["keys"][kid] = text_of(&pub);
  for (const char* field : {"address", "key", "client", "secret"})
    if (out[field].get<std::string>().empty()) fail(BAD);
  for (auto& [kid, pub] : out["keys"].items()) {
    try {
      Ed25519Key::from_public_raw(b64u_dec(pub.get<std::string>()));
    } catch (const std::exception&) {
      fail(BAD);
    }
  }
  if (!acceptable(out["address"].get<std::string>())) fail(ELSEWHERE);
  return out;
}

Json trusted_keys(const Json& parsed, const Json& built_in) {
  if (!dev_mode() && built_in.is_object() && !built_in.empty()) return Json::object();
  const Json& keys = reader::object_at(parsed, "keys");
  return keys;
}

}  // namespace executor::pairing
