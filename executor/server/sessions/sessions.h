// Sign-in sessions of the browser interface and the password hash. A session
// is a random token held by the browser in the cookie "xs"; only the token's
// SHA-256 is stored, so a copy of the database signs nobody in.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "executor/core/util.h"

namespace executor {
class Store;

// A session counts until this long after its last use.
inline constexpr double SESSION_S = 43200;
// Max-Age of the cookie "xs".
inline constexpr long long COOKIE_S = 2592000;
// Use within this long of the last written expiry writes nothing.
inline constexpr double SESSION_REFRESH_S = 300;
inline constexpr int PW_HASH_ROUNDS = 200000;
inline constexpr size_t SALT_BYTES = 16;

class Sessions {
 public:
  // Drops the sessions that have already ended.
  explicit Sessions(Store& store, TimeSource now = system_seconds);

  // SHA-256 of the token as 64 lower-case hex digits.
  static std::string _h(std::string_view tok);

  // Starts a session for `user`; the token (32 secure random bytes, unpadded
  // base64url) is returned and never stored.
  std::string new_(const std::string& user);
  // The user of a session that still counts, else empty. Moves its end to
  // SESSION_S from now when more than SESSION_REFRESH_S have passed since
  // the end was last written.
  std::string user(const std::string& tok);
  void end(const std::string& tok);
  // Ends every session of `user` but the one of `keep_tok` (none when empty).
  void end_user(const std::string& user, const std::string& keep_tok = "");

 private:
  // The session rows read since the table last changed, by token hash, so
  // that a request's check reads nothing while no session was started,
  // refreshed or ended (a write moves the table's version and empties it).
  struct Seen {
    std::string user;
    std::optional<double> expires;  // none: no usable row
  };
  static constexpr std::size_t SEEN_LIMIT = 1024;
  const Seen& seen(const std::string& h);

  Store& store_;
  TimeSource now_;
  std::unordered_map<std::string, Seen> seen_;
  std::uint64_t seen_version_ = 0;
};

// PBKDF2-HMAC-SHA256 of the password's bytes with the salt bytes as they are,
// PW_HASH_ROUNDS rounds, as 64 lower-case hex digits. Slow on purpose: call
// it on the blocking pool, never on the event loop.
std::string _pw_hash(std::string_view pw, std::string_view salt);

}  // namespace executor
