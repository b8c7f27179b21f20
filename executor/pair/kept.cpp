#include "executor/pair/kept.h"

#include "executor/core/json_reader.h"
#include "executor/core/util.h"
#include "executor/store/kv/kv.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"

namespace executor {

namespace {

constexpr const char* STATE_IN = "pair_in";
constexpr const char* STATE_OUT = "pair_out";
constexpr const char* LAST_ROLE = "pair_last_role";
constexpr const char* SECRET = "pair_secret";
constexpr const char* PEER_INFO = "pair_peer_info";
constexpr const char* NONCES = "peer_nonces";

}  // namespace

Json PairKept::state_in() {
  Json in = store_.kv().get(STATE_IN);
  return in.is_object() ? in : Json::object();
}

void PairKept::set_state_in(const Json& record) { store_.kv().put(STATE_IN, record); }

void PairKept::forget_state_in() { store_.kv().put(STATE_IN, nullptr); }

std::int64_t PairKept::sent_seq() { return reader::to_int(reader::member(store_.kv().get(STATE_OUT), "seq")); }

void PairKept::note_sent(std::int64_t seq) { store_.kv().put(STATE_OUT, object_of("seq", seq, "at", iso())); }

void PairKept::note_role(const RoleNote& note) {
  store_.kv().put(LAST_ROLE,
             object_of("active", note.active, "reason", note.reason, "takeover", note.takeover, "at", iso()));
}

PairKept::ForStatus PairKept::for_status() {
  return ForStatus{store_.kv().get(STATE_IN), store_.kv().get(STATE_OUT), store_.kv().get(LAST_ROLE)};
}

std::string PairKept::secret(const Vault& vault) {
  const Json token = store_.kv().get(SECRET);
  if (!token.is_string() || token.get_ref<const std::string&>().empty()) return "";
  return reader::text_at(vault.open(token.get<std::string>(), "pair secret"), "secret");
}

void PairKept::set_secret(const Vault& vault, const std::string& secret) {
  store_.kv().put(SECRET, vault.seal(Json{{"secret", secret}}));
}

void PairKept::forget_secret() { store_.kv().put(SECRET, nullptr); }

void PairKept::set_peer_info(const Json& info) { store_.kv().put(PEER_INFO, info); }

std::vector<std::string> PairKept::peer_addrs() {
  std::vector<std::string> out;
  for (const Json& a : reader::list_at(reader::first_object(store_.kv().get(PEER_INFO)), "addrs"))
    if (a.is_string()) out.push_back(a.get<std::string>());
  return out;
}

PeerNonces PairKept::nonces() {
  PeerNonces out;
  const Json kept = store_.kv().get(NONCES);
  if (kept.is_object())
    for (const auto& [nonce, at] : kept.items())
      if (at.is_number()) out[nonce] = at.get<double>();
  return out;
}

void PairKept::keep_nonces(const PeerNonces& nonces) {
  Json kept = Json::object();
  for (const auto& [nonce, at] : nonces) kept[nonce] = at;
  store_.kv().put(NONCES, kept);
}

}  // namespace executor
