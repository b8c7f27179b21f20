// Logins by time-based one-time codes (RFC 6238): the two methods, the code
// to send, and the codes themselves.
#include "executor/brokers/base.h"

#ifndef _WIN32
#include <liboath/oath.h>
#endif
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "executor/core/json_reader.h"
#include "executor/core/text.h"

namespace executor::brokers {

// The automatic method comes first and asks for the broker's own fields plus "totp_secret", the
// name totp_now looks up. The typed method saves no secret and asks for "totp" at each login.
std::vector<LoginMethod> totp_methods(const std::vector<std::string>& fields, const std::string& broker) {
  std::vector<std::string> with_secret = fields;
  with_secret.push_back("totp_secret");
  LoginMethod automatic{"totp_auto",
                        "TOTP, automatic",
                        "Save your " + broker + " TOTP secret once (the text under the QR code). Each login then needs nothing typed.",
                        with_secret,
                        with_secret,
                        {},
                        true,
                        true};
  LoginMethod typed{"totp_code", "TOTP, type the code", "Type the 6-digit code from your authenticator app at each login.",
                    fields,      fields,                {"totp"},
                    false,       false};
  return {automatic, typed};
}

namespace {
std::string without_spaces(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}
}  // namespace

std::string totp_now(const Account& acct, const Json& params, const std::string& broker, std::optional<std::time_t> now) {
  // A typed code wins over a saved secret. Spaces are dropped, so "123 456" becomes "123456"; its
  // length and digits are not checked here.
  std::string typed = trim(without_spaces(reader::text_or_empty(reader::member(params, "totp"))));
  if (!typed.empty()) return typed;
  std::string secret = to_upper(without_spaces(acct.creds.get("totp_secret")));
  // The requested field is named "totp", the key read above, so the user's answer is found on the
  // next call.
  if (secret.empty())
    throw NeedInput("Enter the 6-digit code from your " + broker + " authenticator app",
                    {TextMap{{"name", "totp"}, {"label", "TOTP code"}, {"secret", "0"}}});
  std::optional<std::string> code = totp_code(std::move(secret), now.value_or(std::time(nullptr)));
  if (!code) throw BrokerError(broker + ": the TOTP secret is not valid, copy it again");
  return *code;
}

namespace {

// RFC 4648 base32 of whole 8-character groups, as liboath reads it: a group
// holds 2, 4, 5, 7 or 8 letters of A-Z (either case) and 2-7, the rest "=";
// a padded group may be followed by more groups.
std::optional<std::string> base32_groups(std::string_view text) {
  if (text.empty() || text.size() % 8 != 0) return std::nullopt;
  std::string out;
  for (size_t g = 0; g < text.size(); g += 8) {
    std::string_view group = text.substr(g, 8);
    size_t letters = group.find('=');
    if (letters == std::string_view::npos) letters = 8;
    // After the first "=" only more "=" may follow within the group.
    if (group.find_first_not_of('=', letters) != std::string_view::npos) return std::nullopt;
    // Groups of 1, 3 or 6 letters, or of padding alone, never result from encoding whole bytes.
    if (letters != 2 && letters != 4 && letters != 5 && letters != 7 && letters != 8) return std::nullopt;
    std::uint64_t bits = 0;
    for (size_t i = 0; i < 8; ++i) {
      unsigned v = 0;
      if (i < letters) {
        const char c = group[i];
        if (c >= 'A' && c <= 'Z') v = static_cast<unsigned>(c - 'A');
        else if (c >= 'a' && c <= 'z') v = static_cast<unsigned>(c - 'a');
        else if (c >= '2' && c <= '7') v = static_cast<unsigned>(c - '2' + 26);
        else return std::nullopt;
      }
      // Padding adds zero bits, so a group always fills 40 bits and its first byte sits at shift
      // 32.
      bits = (bits << 5) | v;
    }
    // Leftover bits are dropped: "MY======" has two letters, ten bits, and yields the single byte
    // "f".
    const size_t bytes = letters * 5 / 8;
    for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>((bits >> (32 - 8 * i)) & 0xFF));
  }
  return out;
}

std::string hotp(std::string_view key, std::uint64_t counter) {
  unsigned char msg[8];
  // The counter is written with its highest byte first, as HOTP requires.
  for (int i = 7; i >= 0; --i, counter >>= 8) msg[i] = static_cast<unsigned char>(counter & 0xFF);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, sizeof msg, mac, &len);
  // The last byte's low four bits pick an offset from 0 to 15. A SHA-1 result has 20 bytes, so the
  // four bytes read from there stay inside it.
  const unsigned off = mac[len - 1] & 0x0F;
  // The top bit is masked off, leaving a 31-bit number with no sign to misread.
  const std::uint32_t bin = (static_cast<std::uint32_t>(mac[off] & 0x7F) << 24) |
                            (static_cast<std::uint32_t>(mac[off + 1]) << 16) |
                            (static_cast<std::uint32_t>(mac[off + 2]) << 8) | mac[off + 3];
  OPENSSL_cleanse(mac, sizeof mac);
  std::string code = std::to_string(bin % 1000000);
  // Restores leading zeros: 4821 becomes "004821".
  return std::string(6 - code.size(), '0') + code;
}

}  // namespace

std::optional<std::string> totp_code_hmac(std::string secret, std::time_t now) {
  // Pads to a multiple of eight: 26 letters get six "=", while 32 get none because of the outer
  // remainder.
  secret.append((8 - secret.size() % 8) % 8, '=');
  std::optional<std::string> key = base32_groups(secret);
  if (!key || key->empty() || now < 0) return std::nullopt;
  // A code covers 30 seconds: times 30 to 59 all give counter 1.
  std::string code = hotp(*key, static_cast<std::uint64_t>(now) / 30);
  OPENSSL_cleanse(key->data(), key->size());
  return code;
}

#ifdef _WIN32
// This build does not include liboath, so the code is computed with OpenSSL alone.
std::optional<std::string> totp_code(std::string secret, std::time_t now) {
  return totp_code_hmac(std::move(secret), now);
}
#else
std::optional<std::string> totp_code(std::string secret, std::time_t now) {
  static std::once_flag once;
  // Runs the library's initialisation once, even when several threads log in together.
  std::call_once(once, [] { oath_init(); });
  secret.append((8 - secret.size() % 8) % 8, '=');
  char* key = nullptr;
  size_t key_len = 0;
  // An empty decoded key counts as a failure, as in totp_code_hmac.
  bool ok = oath_base32_decode(secret.data(), secret.size(), &key, &key_len) == OATH_OK && key_len > 0;
  char code[16] = {};
  if (ok) {
    ok = oath_totp_generate(key, key_len, now, OATH_TOTP_DEFAULT_TIME_STEP_SIZE, OATH_TOTP_DEFAULT_START_TIME, 6,
                            code) == OATH_OK;
  }
  // The library allocates the key, so it is released here whether or not a code was made.
  if (key) {
    std::fill(key, key + key_len, '\0');
    free(key);
  }
  if (!ok) return std::nullopt;
  return std::string(code);
}

#endif

}  // namespace executor::brokers
