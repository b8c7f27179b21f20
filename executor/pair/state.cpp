// The trading state the active executor hands to the standby: built from the
// store, sealed under the pair secret and offered as "pair_state" frames.
#include <openssl/evp.h>
#include <zlib.h>

#include <memory>

#include "executor/accounts/account_rows.h"
#include "executor/core/cipher.h"
#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/core/signing.h"
#include "executor/core/util.h"
#include "executor/ledger/day_state.h"
#include "executor/ledger/marks.h"
#include "executor/pair/kept.h"
#include "executor/pair/pair.h"
#include "executor/store/store.h"

namespace executor {

namespace {

// Turns the trading state into one base64 text and back: compact JSON is deflated, then encrypted
// with AES-256-GCM under a key derived from the pair secret, and open_state undoes the steps in
// reverse. The document is built from parts cached in parts_, each read again when its tables'
// versions change or, for some, the day. state_frame hashes the parts first, and assembles and
// seals a document only if the hash changed, a resend is due or the caller forces it. seal_state
// and open_state must agree on the byte layout, the key label and the pair id, or nothing opens.
constexpr std::size_t NONCE_BYTES = 12;
constexpr std::size_t TAG_BYTES = 16;
// Names this state format in its key; exactly 22 ASCII bytes.
constexpr std::string_view STATE_KEY_LABEL = "zentrovia pair state 1";
static_assert(STATE_KEY_LABEL.size() == 22);
constexpr const char* CANNOT_OPEN = "the other executor's state can't be opened with this pair code";
struct CipherCtx {
  // Null when the allocation fails, which is why both cipher chains test it first;
  // EVP_CIPHER_CTX_free accepts null.
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
// A non-const string picks this writable overload, for output buffers; const strings and views get
// the read-only one.
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

std::string state_key(const std::string& secret) {
  try {
    return hkdf_sha256(unb64u_code(secret), STATE_KEY_LABEL);
  } catch (const std::runtime_error&) {
    throw std::runtime_error("pair state key: HKDF failed");
  }
}

std::string deflate_text(const std::string& text) {
  // compressBound gives the worst-case length for the buffer. compress2 then overwrites size with
  // the length really written, and the resize below cuts the unused tail, so no padding gets
  // encrypted.
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(size, '\0');
  if (compress2(bytes(out), &size, bytes(text), static_cast<uLong>(text.size()), 6) != Z_OK)
    throw std::runtime_error("pair state: zlib failed");
  out.resize(size);
  return out;
}

// The inflated stream; absent when it is no complete zlib stream.
std::optional<std::string> inflate_text(std::string_view z) {
  z_stream s{};
  if (inflateInit(&s) != Z_OK) return std::nullopt;
  s.next_in = const_cast<Bytef*>(bytes(z));
  s.avail_in = static_cast<uInt>(z.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  // Runs until zlib reports something other than Z_OK. A stream cut short uses up its input and
  // then yields Z_BUF_ERROR, not Z_STREAM_END, so it ends as absent and its partial output is
  // dropped.
  while (rc == Z_OK) {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(buf, sizeof buf - s.avail_out);
    if (rc == Z_BUF_ERROR && s.avail_in == 0) break;
  }
  inflateEnd(&s);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// Gives equal content equal text whatever order its keys were inserted in, so part() can hash it.
// Only object keys are sorted, at every depth; arrays keep their order, so the same rows in
// another order hash differently.
Json sorted_copy(const Json& v) {
  if (v.is_object()) {
    std::vector<std::pair<std::string, const Json*>> items;
    items.reserve(v.size());
    for (const auto& [k, x] : v.items()) items.emplace_back(k, &x);
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::object();
    for (const auto& [k, x] : items) out.get_ref<Json::object_t&>().emplace_back(k, sorted_copy(*x));
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(v.size());
    for (const auto& x : v) out.push_back(sorted_copy(x));
    return out;
  }
  return v;
}

}  // namespace

std::string seal_state(const Json& state, const std::string& pair_id, const std::string& secret) {
  const std::string plain = deflate_text(compact_ascii(state));
  const std::string key = state_key(secret);
  // Drawn anew for each seal because the key stays the same for a given secret, and GCM loses its
  // protection when a nonce repeats under one key.
  const std::string nonce = random_bytes(NONCE_BYTES);
  std::string out = nonce;
  // The layout is nonce, ciphertext, tag. GCM keeps the length, so 100 deflated bytes make 12 +
  // 100 + 16 = 128, with the ciphertext at offset 12 and the tag at 112.
  out.resize(NONCE_BYTES + plain.size() + TAG_BYTES);
  CipherCtx c;
  int n = 0, fin = 0;
  // The first init only selects the cipher, so that the nonce length can be set before key and
  // nonce are given. The update with a null output feeds pair_id as associated data: it is not
  // stored in the blob, but the tag covers it, so opening needs the same id. The tag can be
  // fetched only after the final call.
  if (!c.p || EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, NONCE_BYTES, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.p, nullptr, nullptr, bytes(key), bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(c.p, nullptr, &n, bytes(pair_id), static_cast<int>(pair_id.size())) != 1 ||
      EVP_EncryptUpdate(c.p, bytes(out) + NONCE_BYTES, &n, bytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.p, bytes(out) + NONCE_BYTES + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, TAG_BYTES, bytes(out) + NONCE_BYTES + plain.size()) != 1)
    throw std::runtime_error("pair state: AES-GCM failed");
  return b64_std(out);
}

Json open_state(const std::string& blob, const std::string& pair_id, const std::string& secret) {
  Json doc;
  try {
    const std::string raw = b64_std_dec(blob);
    // Keeps the length subtraction below from wrapping around: 27 bytes would give a huge body
    // length. Exactly 28 bytes pass with an empty body, which inflate_text later turns down.
    if (raw.size() < NONCE_BYTES + TAG_BYTES) throw PairError(CANNOT_OPEN);
    const std::string key = state_key(secret);
    const std::string_view nonce = std::string_view(raw).substr(0, NONCE_BYTES);
    const std::string_view body = std::string_view(raw).substr(NONCE_BYTES, raw.size() - NONCE_BYTES - TAG_BYTES);
    // A copy and not a view, because the OpenSSL control call takes a non-const pointer.
    std::string tag(raw.substr(raw.size() - TAG_BYTES));
    std::string plain(body.size(), '\0');
    CipherCtx c;
    int n = 0, fin = 0;
    // Decrypted bytes land in plain before the tag is checked. Only the final call compares the
    // tag, so nothing may read plain until the whole chain has succeeded. A wrong secret, another
    // pair_id or a changed byte all fail there.
    if (!c.p || EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, NONCE_BYTES, nullptr) != 1 ||
        EVP_DecryptInit_ex(c.p, nullptr, nullptr, bytes(key), bytes(nonce)) != 1 ||
        EVP_DecryptUpdate(c.p, nullptr, &n, bytes(pair_id), static_cast<int>(pair_id.size())) != 1 ||
        EVP_DecryptUpdate(c.p, bytes(plain), &n, bytes(body), static_cast<int>(body.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, TAG_BYTES, bytes(tag)) != 1 ||
        EVP_DecryptFinal_ex(c.p, bytes(plain) + n, &fin) != 1)
      throw PairError(CANNOT_OPEN);
    const auto text = inflate_text(plain);
    if (!text) throw PairError(CANNOT_OPEN);
    doc = loads(*text);
  } catch (const PairError&) {
    throw;
  } catch (const std::exception&) {
    // Failures in decoding, key derivation or JSON parsing get the same text as a failed tag. The
    // format check further down stands outside the try, so its own message reaches the caller.
    throw PairError(CANNOT_OPEN);
  }
  // Only a map can be a state; anything else is no state of this pair.
  if (!doc.is_object()) throw PairError(CANNOT_OPEN);
  const Json& v = reader::member_or_null(doc, "v");
  // Compared as a double, so a whole number and the same value written with a fraction point both
  // match.
  if (!(v.is_number() && !v.is_boolean() && v.get<double>() == STATE_V))
    throw PairError("the other executor sends state format " + reader::text(v) + "; update both to the same version");
  return doc;
}

std::string Pair::_today() { return now_ist().date_str(); }

namespace {

// The tables a part is read from: a change to any of them reads it again.
std::vector<std::string> sources_of(const std::string& part) {
  if (part == "accounts") return {"accounts"};
  if (part == "kv") return {"kv"};
  if (part == "alerts") return {"alerts", "pending_confirm"};
  return {part};
}

}  // namespace

// Reads one part straight from the store, without the cache. The day matters only for the tables
// in DAY_TABLES; a name that is neither one of those nor accounts or kv throws.
Json Pair::read_part(const std::string& name, const std::string& day) {
  if (name == "accounts") {
    Json out = Json::array();
    for (const AccountRow& row :
         accounts.rows.rows({.settled_only = true, .with_roles = false, .without_texts = true})) {
      const Json& mult = row.multiplier;
      // A blank or zero multiplier is sent as 1, while any other value, such as 2, goes out
      // unchanged.
      const bool no_mult = reader::blank(mult) || (mult.is_number() && mult.get<double>() == 0);
      out.push_back(object_of("ref", row.account_ref, "broker", row.broker, "client_code", row.client_code, "label",
                              row.label, "multiplier", no_mult ? Json(1) : mult));
    }
    return out;
  }
  if (name == "kv") {
    return Marks(store).targets();
  }
  for (const DayTable& t : DAY_TABLES)
    if (name == t.name) return DayState(store).rows(t, day);
  throw std::logic_error("no state part " + name);
}

const Pair::StatePart& Pair::part(const std::string& name, const std::string& day) {
  std::vector<std::uint64_t> versions;
  // Taken before the rows are read, so a write landing in between leaves an older version on
  // record and the next call reads the part again.
  for (const auto& table : sources_of(name)) versions.push_back(store.version(table));
  StatePart& p = parts_[name];
  const bool by_day = name == "orders" || name == "fills" || name == "alerts";
  // An empty hash marks an entry that was never filled. Orders, fills and alerts are also read
  // again when the day changes, even if no table was written. If read_part throws, the entry keeps
  // its old versions, so the next call tries again.
  if (p.hash.empty() || p.versions != versions || (by_day && p.day != day)) {
    p.value = read_part(name, day);
    p.hash = sha256_hex(dumps(sorted_copy(p.value)));
    p.versions = std::move(versions);
    p.day = day;
  }
  return p;
}

std::string Pair::change_hash(const std::string& day) {
  // Everything of the document but its building time, part by part.
  std::string text = dumps(object_of("v", STATE_V, "from", install_id, "role", role(), "day", day));
  // Each part adds a hex SHA-256 of fixed length in a fixed order, so the joined text can't be
  // split in two ways.
  text += part("accounts", day).hash;
  for (const DayTable& t : DAY_TABLES) text += part(t.name, day).hash;
  text += part("kv", day).hash;
  return sha256_hex(text);
}

// Takes the values from the same cache that change_hash has just filled, so an unchanged store is
// not read a second time.
Json Pair::build_state() {
  const std::string day = _today();
  Json rows = Json::object();
  for (const DayTable& t : DAY_TABLES) rows[t.name] = part(t.name, day).value;
  return object_of("v", STATE_V, "from", install_id, "role", role(), "at", iso(), "day", day, "accounts",
                   part("accounts", day).value, "rows", std::move(rows), "kv", part("kv", day).value);
}

// Gives null when there is nothing to send. force skips only the comparison with the last frame,
// not the need to be paired, active and outside a takeover.
Json Pair::state_frame(bool force) {
  if (!paired() || !active || phase == "taking_over") return nullptr;
  // The look every 2 s reads only the parts whose tables changed; the
  // document is put together only for a frame.
  std::string hash = change_hash(_today());
  // An unchanged state is still sent again once SEND_EVERY_S has passed since the last frame.
  if (!force && hash == sent_hash_ && now_mono() - sent_at_ < SEND_EVERY_S) return nullptr;
  Json state = build_state();
  std::string blob = seal_state(state, reader::text_at(cfg(), "id"), secret());
  // Returns before the number, hash and time are touched, so an oversized state is not recorded as
  // sent.
  if (!blob_fits(blob.size())) {
    log::get("executor.pair")->warn("pair state is {} bytes, over {}; not sent", blob.size(), MAX_BLOB);
    return nullptr;
  }
  ++state_seq;
  sent_hash_ = std::move(hash);
  sent_at_ = now_mono();
  PairKept(store).note_sent(state_seq);
  return object_of("t", "pair_state", "seq", state_seq, "blob", std::move(blob));
}

}  // namespace executor
