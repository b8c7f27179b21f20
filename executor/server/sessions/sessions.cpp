#include "executor/server/sessions/sessions.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "executor/core/signing.h"
#include "executor/core/text.h"
#include "executor/store/store.h"
#include "executor/store/sql/sql.h"

namespace executor {

Sessions::Sessions(Store& store, TimeSource now) : store_(store), now_(std::move(now)) {
  own_sql(store_).x("DELETE FROM sessions WHERE expires < ?", {now_()});
}

std::string Sessions::_h(std::string_view tok) { return sha256_hex(tok); }

std::string Sessions::new_(const std::string& user) {
  std::string tok = b64u(random_bytes(32));
  own_sql(store_).x("INSERT INTO sessions (token_hash, user, expires, created) VALUES (?, ?, ?, ?)",
                    {_h(tok), user, now_() + SESSION_S, iso()});
  return tok;
}

const Sessions::Seen& Sessions::seen(const std::string& h) {
  const std::uint64_t version = store_.version("sessions");
  const bool moved = version != seen_version_ || seen_.size() >= SEEN_LIMIT;
  if (!moved)
    if (auto it = seen_.find(h); it != seen_.end()) return it->second;
  Seen s;
  try {
    auto row = own_sql(store_).one("SELECT user, expires FROM sessions WHERE token_hash = ?", {h});
    if (row && (*row)["expires"].is_number()) {
      s.expires = (*row)["expires"].get<double>();
      s.user = (*row)["user"].is_string() ? (*row)["user"].get<std::string>() : "";
    }
  } catch (const DbError& e) {
    // While the disk fails its reads, a session seen before stands, as it
    // does when the disk takes no writes (see user).
    const auto it = seen_.find(h);
    if (it == seen_.end() || !disk_fault(e.code())) throw;
    return it->second;
  }
  if (moved) {
    seen_.clear();
    seen_version_ = version;
  }
  return seen_.insert_or_assign(h, std::move(s)).first->second;
}

std::string Sessions::user(const std::string& tok) {
  if (tok.empty()) return "";
  const std::string h = _h(tok);
  const double now = now_();
  const Seen& s = seen(h);
  if (!s.expires || *s.expires <= now) return "";
  const std::string user = s.user;
  if (*s.expires - now < SESSION_S - SESSION_REFRESH_S) {
    try {
      own_sql(store_).x("UPDATE sessions SET expires = ? WHERE token_hash = ?", {now + SESSION_S, h});
    } catch (const DbError& e) {
      // A disk that takes no writes must not sign the trader out of the
      // dashboard that tells them so: the session counts to its stored end,
      // and a later request moves it.
      if (!disk_fault(e.code())) throw;
    }
  }
  return user;
}

void Sessions::end(const std::string& tok) {
  own_sql(store_).x("DELETE FROM sessions WHERE token_hash = ?", {_h(tok)});
}

void Sessions::end_user(const std::string& user, const std::string& keep_tok) {
  own_sql(store_).x("DELETE FROM sessions WHERE user = ? AND token_hash != ?", {user, _h(keep_tok)});
}

std::string _pw_hash(std::string_view pw, std::string_view salt) {
  unsigned char out[32];
  if (PKCS5_PBKDF2_HMAC(pw.data(), static_cast<int>(pw.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), PW_HASH_ROUNDS, EVP_sha256(), sizeof out, out) != 1)
    throw std::runtime_error("password hash failed");
  return to_hex(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

}  // namespace executor
