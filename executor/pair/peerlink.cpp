// The peer link's keys, sealed bodies and signatures, what it carries and
// how a received payload is merged, and the address announcement.
#include "executor/pair/peerlink.h"

#include <algorithm>

#include "executor/accounts/account_form.h"
#include "executor/accounts/account_sessions.h"
#include "executor/accounts/driver_accounts.h"
#include "executor/brokers/registry.h"
#include "executor/core/cipher.h"
#include "executor/core/json_reader.h"
#include "executor/core/signing.h"
#include "executor/core/text.h"
#include "executor/core/version.h"
#include "executor/pair/kept.h"
#include "executor/pair/pair.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"

namespace executor {

namespace peerlink {

namespace {

constexpr std::size_t NONCE_BYTES = 12;

}  // namespace

Keys keys(const std::string& secret) {
  const std::string ikm = b64u_dec(secret);
  return {hkdf_sha256(ikm, ENC_LABEL), hkdf_sha256(ikm, MAC_LABEL)};
}

std::string seal(const Json& value, const std::string& secret, std::string_view aad) {
  const std::string nonce = random_bytes(NONCE_BYTES);
  const GcmSealed s = aes256_gcm_seal(keys(secret).enc, nonce, dumps(value), aad);
  return b64_std(nonce + s.ciphertext + s.tag);
}

Json unseal(std::string_view body, const std::string& secret, std::string_view aad) {
  std::string raw;
  try {
    raw = b64u_dec(body);
  } catch (const InvalidValueError& e) {
    throw PeerSealError(std::string("not base64: ") + e.what());
  }
  if (raw.size() < NONCE_BYTES + GCM_TAG_BYTES) throw PeerSealError("too short to be sealed");
  const std::string_view r(raw);
  const auto plain = aes256_gcm_open(keys(secret).enc, r.substr(0, NONCE_BYTES),
                                     r.substr(NONCE_BYTES, r.size() - NONCE_BYTES - GCM_TAG_BYTES),
                                     r.substr(r.size() - GCM_TAG_BYTES), aad);
  if (!plain) throw PeerSealError("not authentic");
  try {
    return loads(*plain);
  } catch (const JsonError& e) {
    throw PeerSealError(std::string("not JSON: ") + e.what());
  }
}

std::string sign(const std::string& secret, std::string_view method, std::string_view path, std::string_view ts,
                 std::string_view nonce, std::string_view body) {
  std::string text;
  text.append(method).append("\n").append(path).append("\n").append(ts).append("\n").append(nonce).append("\n");
  text += sha256_hex(body);
  return to_hex(hmac_sha256(keys(secret).mac, text));
}

std::string reply_aad(std::string_view request_aad, std::string_view nonce) {
  std::string out(request_aad);
  out.append(REPLY_LABEL).append(nonce);
  return out;
}

}  // namespace peerlink

namespace {

bool no_share(std::string_view field) {
  return std::find(std::begin(NO_SHARE_CREDS), std::end(NO_SHARE_CREDS), field) != std::end(NO_SHARE_CREDS);
}

// A switch of the pair section; only a stored false turns it off.
bool switch_on(const Json& cfg, std::string_view key) {
  const Json* v = reader::member(cfg, key);
  return !(v && v->is_boolean() && !v->get<bool>());
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A key the other executor changed is held to the account form's rules,
// one by one, so that a key this executor's form refuses is left out and
// the rest still come. A paired executor's change carries no user, so it is
// no admin's: a typed address, which every key of the account is sent to,
// stays as it is here. The form reads a blank value as "keep what is
// stored", so a blank address from the peer, which would clear this one's,
// is held here.
bool key_taken(const brokers::BrokerDriver& d, const std::string& ref, const std::string& key, const Json& value,
               const Json& here) {
  auto kept = [&](std::string_view why) {
    log::get("executor.pair")->warn("peer sync: kept this executor's {} of {}: {}", key, ref, why);
    return false;
  };
  if (reader::blank(value) && typed_address_key(d, key) && !reader::blank(reader::member(here, key)))
    return kept("a paired executor does not clear a typed address");
  try {
    check_given_keys(d, Json{{key, value}}, here, false);
    return true;
  } catch (const brokers::BrokerError& e) {
    return kept(e.what());
  }
}

std::string client_code_key(const Json& v) { return to_upper(reader::blank(v) ? "" : reader::text(v)); }

}  // namespace

PeerLink::PeerLink(Pair& pair, AccountRows& rows, AccountSessions& sessions, DriverAccounts& drivers, Store& store,
                   Settings& settings, Notify notify, boost::asio::any_io_executor ex, TimeSource wall)
    : pair(pair),
      account_rows(rows),
      sessions(sessions),
      drivers(drivers),
      store(store),
      settings(settings),
      notify(std::move(notify)),
      tls(env_or_empty("EXECUTOR_TLS") == "1"),
      wall_(std::move(wall)),
      timer_(ex) {}

Json PeerLink::cfg() { return pair.cfg(); }

bool PeerLink::on() { return pair.paired() && switch_on(cfg(), "share_logins"); }

std::string PeerLink::_aad() { return reader::text_at(cfg(), "id") + std::string(peerlink::SYNC_LABEL); }

// ---- payload and merge

Json PeerLink::open_sealed(const AccountRow& row, bool creds) {
  auto open = [&] { return creds ? drivers.creds_of(row) : drivers.session_of(row); };
  const std::optional<std::string>& sealed = creds ? row.creds : row.session;
  if (!keep_opened_ || !sealed) return open();
  const std::string& text = *sealed;
  auto it = opened_.find(text);
  if (it == opened_.end()) it = opened_.emplace(text, open()).first;
  return it->second;
}

// Keys sealed under a vault key this executor no longer has read as empty:
// merged over, they would be sealed again as only the peer's and lost for
// good, so such a row takes no keys until its own key is back.
bool PeerLink::_creds_open(const AccountRow& row) {
  if (!row.creds || row.creds->empty()) return true;
  if (pair.vault.open_if(*row.creds, "broker credentials")) return true;
  log::get("executor.pair")
      ->warn("peer sync: the keys of {} do not open with this vault key: the other executor's keys were not taken",
             row.account_ref);
  return false;
}

bool PeerLink::_shared_session(const std::string& broker) {
  const brokers::BrokerDriver* d = brokers::DRIVERS.find(broker);
  return !(d && d->session_ip_bound);
}

Json PeerLink::payload() {
  const bool details = switch_on(cfg(), "share_details");
  Json accs = Json::object();
  for (const AccountRow& row : account_rows.rows({.brokers_only = true, .with_roles = false, .without_texts = true})) {
    const std::string& broker = row.broker;
    Json entry = object_of("broker", broker, "client_code", row.client_code);
    Json sess = open_sealed(row, false);
    if (!sess.empty() && _shared_session(broker)) {
      entry["session"] = std::move(sess);
      entry["session_day"] = row.session_day ? Json(*row.session_day) : Json();
    }
    if (details) {
      Json creds = open_sealed(row, true);
      for (std::string_view f : NO_SHARE_CREDS) creds.erase(std::string(f));
      const bool has_field = std::any_of(creds.items().begin(), creds.items().end(),
                                         [](const auto& kv) { return kv.key() != "_at"; });
      if (has_field) entry["creds"] = std::move(creds);
    }
    accs[row.account_ref] = std::move(entry);
  }
  return object_of("from", pair.install_id, "role", pair.role(), "active", pair.active, "at", iso(), "accounts",
                   std::move(accs));
}

std::vector<std::string> PeerLink::merge(const Json& p) {
  std::vector<std::string> applied;
  const Json& accs = reader::object_at(p, "accounts");
  const bool details = switch_on(cfg(), "share_details");
  // One read of the rows serves the whole payload: an exchange in step
  // reads and writes nothing else.
  std::map<std::string, AccountRow, std::less<>> rows;
  if (!accs.empty())
    for (AccountRow& r : account_rows.rows({.with_roles = false, .without_texts = true}))
      rows.emplace(r.account_ref, std::move(r));
  for (const auto& [ref, a] : accs.items()) {
    if (!a.is_object()) continue;
    const auto found = rows.find(ref);
    if (found == rows.end()) continue;
    const AccountRow* row = &found->second;
    const Json* broker = reader::member(a, "broker");
    if (!broker || !broker->is_string() || broker->get_ref<const std::string&>() != row->broker) continue;
    if (to_upper(row->client_code) != client_code_key(reader::member_or_null(a, "client_code"))) continue;
    bool changed = false;

    const Json& sess = reader::object_at(a, "session");
    if (!sess.empty() && _shared_session(row->broker)) {
      const std::string theirs = reader::text_at(sess, "_at");
      // The logout mark is read only for a session newer than the one here:
      // in step, nothing else is read.
      if (theirs > reader::text_at(open_sealed(*row, false), "_at") &&
          theirs > sessions.logged_out_at(ref).value_or("")) {
        account_rows.store_session(ref, pair.vault.seal(sess), reader::member_or_null(a, "session_day"));
        sessions.forget_logout(ref);
        changed = true;
      }
    }

    const Json& creds = reader::object_at(a, "creds");
    const brokers::BrokerDriver* d = brokers::DRIVERS.find(row->broker);
    if (!creds.empty() && details && d && _creds_open(*row)) {
      const Json here = open_sealed(*row, true);
      Json cur = here;
      const bool newer = reader::text_at(creds, "_at") > reader::text_at(cur, "_at");
      bool differs = false;
      for (const auto& [k, v] : creds.items()) {
        if (no_share(k) || !(newer || reader::blank(reader::member(cur, k)))) continue;
        if (reader::member_or_null(cur, k) == v || !key_taken(*d, ref, k, v, here)) continue;
        differs = true;
        cur[k] = v;
      }
      if (differs) {
        account_rows.store_creds(ref, pair.vault.seal(cur));
        changed = true;
      }
    }
    if (changed) applied.push_back(ref);
  }
  if (!applied.empty()) {
    store.audit("pair", "peer_logins_in",
                object_of("accounts", Json(applied), "from_role", reader::member_or_null(p, "role")));
    for (const std::string& ref : applied) {
      if (!on_applied) continue;
      try {
        on_applied(ref);
      } catch (const std::exception&) {
        // One account's stream failing to restart must not keep the others on
        // their old sessions.
      }
    }
  }
  return applied;
}

void PeerLink::on_info(const Json& f) {
  const std::string aad = reader::text_at(cfg(), "id") + std::string(peerlink::INFO_LABEL);
  Json info;
  try {
    info = peerlink::unseal(reader::text_at(f, "blob"), pair.secret(), aad);
  } catch (const std::exception&) {
    return;  // another pair's, damaged or of another kind: as if never sent
  }
  if (!info.is_object()) return;
  info["received"] = iso();
  PairKept(store).set_peer_info(info);
  kick();
}

std::vector<std::string> PeerLink::peer_addrs() {
  const std::string fixed = without_trailing_slashes(reader::text_at(cfg(), "peer_address"));
  if (!fixed.empty()) return {fixed};
  return PairKept(store).peer_addrs();
}

// ---- announcement

Json PeerLink::my_info() {
  Json addrs = Json::array();
  const std::string mine = without_trailing_slashes(reader::text_at(cfg(), "my_address"));
  // The host the server really listens on: a --host given at start counts,
  // which the settings alone would not show.
  const std::string bind = bind_host.empty() ? "127.0.0.1" : bind_host;
  if (!mine.empty()) {
    addrs.push_back(mine);
  } else if (bind != "127.0.0.1" && bind != "localhost" && port != 0) {
    const Json m = drivers.machine();
    for (const char* key : {"public_ip", "local_ip"}) {
      const std::string ip = reader::text_at(m, key);
      if (!ip.empty()) addrs.push_back(std::string(tls ? "https" : "http") + "://" + ip + ":" + std::to_string(port));
    }
  }
  return object_of("addrs", std::move(addrs), "version", VERSION, "role", pair.role(), "at", iso());
}

Json PeerLink::info_frame() {
  if (!on()) return nullptr;
  const std::string secret = pair.secret();
  if (secret.empty()) return nullptr;
  const std::string aad = reader::text_at(cfg(), "id") + std::string(peerlink::INFO_LABEL);
  return object_of("t", "pair_info", "blob", peerlink::seal(my_info(), secret, aad));
}

}  // namespace executor
