/*
 * Turns JSON values into one exact byte form and signs, checks and authenticates bytes. The write_
 * functions call each other recursively to append to a single string, which canonical returns.
 * sign and KeyRing::verify both run an envelope without its "sig" through canonical, so a change
 * in the output for a value breaks signatures already made over it. OpenSSL holds keys and signs,
 * libsodium verifies. Input that cannot be encoded or decoded raises InvalidValueError, which the
 * key ring turns into a plain false.
 */
#include "executor/core/signing.h"

#include "executor/core/text.h"
#include "executor/core/util.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

namespace executor {
namespace {

// ---- UTF-8 ---------------------------------------------------------------

[[noreturn]] void bad_text() {
  throw InvalidValueError("The text cannot be encoded: it is not valid UTF-8 or holds a lone surrogate.");
}

// The code point at s[i], advancing i; any text that is not strict UTF-8
// cannot be signed.
char32_t strict_code_point(std::string_view s, size_t& i) {
  const Utf8Step step = decode_utf8(s.substr(i));
  if (!step.valid) bad_text();
  i += step.size;
  return step.code_point;
}

// Serves only as a sort key for member names. Code points above U+FFFF become a surrogate pair:
// U+1F600 less 0x10000 is 0xF600, whose top bits 0x3D give D83D and whose low ten bits 0x200 give
// DE00.
std::u16string utf16_units(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const char32_t cp = strict_code_point(s, i);
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Escapes only what JSON demands: the quote, the backslash and control characters below 0x20.
// Everything else, "/" and non-ASCII text included, is copied as its original UTF-8 bytes, since
// another spelling of the same text would change the signed bytes.
void write_text(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    const char32_t cp = strict_code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (cp < 0x20) {
          out += "\\u00";
          out += hex_digit(cp >> 4);
          out += hex_digit(cp & 0xF);
        } else {
          out.append(s.substr(start, i - start));
        }
    }
  }
  out += '"';
}

// ---- numbers -------------------------------------------------------------

void write_integral_double(std::string& out, double d) {
  // Below 1e21 the magnitude fits 70 bits, so the cast is exact.
  auto m = static_cast<unsigned __int128>(std::fabs(d));
  // Negative zero ends here too and loses its sign, as the minus is written only further down.
  if (m == 0) {
    out += '0';
    return;
  }
  // The remainders come out lowest digit first, so they are appended in reverse.
  std::string digits;
  while (m > 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  }
  if (d < 0) out += '-';
  out.append(digits.rbegin(), digits.rend());
}

// Splits the number into its significant digits and a decimal exponent x, then lays them out as
// plain decimals or with an exponent. The thresholds and the "e+" spelling are those JavaScript
// uses when it prints numbers.
void write_double(std::string& out, double d) {
  if (!std::isfinite(d)) throw InvalidValueError("NaN/Infinity not allowed in canonical JSON");
  // Whole values take the integer path, so 100.0 is written "100", the same as the integer 100.
  if (d == std::trunc(d) && std::fabs(d) < 1e21) return write_integral_double(out, d);

  // Shortest round-trip digits, nearest the exact value among equals.
  char buf[64];
  // The sign is left out so that the digits can be picked apart; it is written back later. Without
  // a precision argument to_chars gives the fewest digits that read back to the same double.
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  const std::string_view sci(buf, res.ptr - buf);
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int x = 0;
  const auto exp_text = sci.substr(e_pos + 1);
  // from_chars accepts a minus but not a plus, so a leading "+" is stepped over.
  std::from_chars(exp_text.data() + (exp_text[0] == '+'), exp_text.data() + exp_text.size(), x);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  if (d < 0) out += '-';
  const int n = static_cast<int>(digits.size());
  // Plain decimals: 123.45 has digits 12345 and x = 2, so three digits go before the point. A
  // double with a fraction is below 2^52, about 4.5e15, so x does not pass 15 for one.
  if (x >= 0 && x <= 15) {
    if (n > x + 1) {
      out.append(digits, 0, x + 1);
      out += '.';
      out.append(digits, x + 1);
    } else {
      out += digits;
      out.append(x + 1 - n, '0');
    }
  } else if (x < 0 && x >= -4) {
    // Small fractions: 0.00123 has digits 123 and x = -3, so two zeros follow the point.
    out += "0.";
    out.append(-x - 1, '0');
    out += digits;
  } else {
    // Exponent form: 1.5e-7 and 1e+21. Writing x as an int drops the leading zero that to_chars
    // puts in "e-07".
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += x > 0 ? "e+" : "e-";
    out += std::to_string(std::abs(x));
  }
}

// ---- values --------------------------------------------------------------

void write_value(std::string& out, const Json& v);

// Sorting by UTF-16 units differs from sorting by UTF-8 bytes once surrogates appear: U+1F600
// starts with D83D and so comes before U+FF5E, though its bytes sort after. The iterators point
// into obj, which must not change meanwhile.
void write_object(std::string& out, const Json& obj) {
  std::vector<std::pair<std::u16string, Json::const_iterator>> members;
  members.reserve(obj.size());
  for (auto it = obj.begin(); it != obj.end(); ++it) members.emplace_back(utf16_units(it.key()), it);
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  out += '{';
  bool first = true;
  for (const auto& [units, it] : members) {
    if (!first) out += ',';
    first = false;
    write_text(out, it.key());
    out += ':';
    write_value(out, it.value());
  }
  out += '}';
}

// Integers have their own cases so that they never pass through a double: 9007199254740993 (2^53 +
// 1) keeps its last digit. Arrays keep their order; each nested level is one more level of
// recursion.
void write_value(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
    case Json::value_t::number_float: write_double(out, v.get<double>()); return;
    case Json::value_t::string: write_text(out, v.get_ref<const std::string&>()); return;
    case Json::value_t::array: {
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        write_value(out, v[i]);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: write_object(out, v); return;
    // Reached by the kinds the Json type can hold beyond JSON itself, such as binary data.
    default: throw NotJsonError(std::string("not JSON: ") + v.type_name());
  }
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

}  // namespace

std::string canonical(const Json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

// ---- Ed25519 -------------------------------------------------------------

Ed25519Key::Ed25519Key(EVP_PKEY* k) : pkey_(k, EVP_PKEY_free) {
  // The shared pointer already owns k here, so a throw below still frees it. The raw public key is
  // copied out because verify hands it to libsodium; for a private key OpenSSL derives it.
  std::size_t len = public_.size();
  if (EVP_PKEY_get_raw_public_key(k, public_.data(), &len) != 1 || len != public_.size())
    throw std::runtime_error("The Ed25519 public key could not be read.");
}

Ed25519Key Ed25519Key::generate() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!k) throw std::runtime_error("The Ed25519 key could not be generated.");
  return Ed25519Key(k);
}

Ed25519Key Ed25519Key::from_private_raw(std::string_view raw) {
  if (raw.size() != 32) throw InvalidValueError("An Ed25519 private key must be 32 bytes.");
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes_of(raw), raw.size());
  if (!k) throw InvalidValueError("The Ed25519 private key could not be imported.");
  return Ed25519Key(k);
}

Ed25519Key Ed25519Key::from_public_raw(std::string_view raw) {
  // KeyRing::add relies on this exception type to refuse a key of the wrong length.
  if (raw.size() != 32) throw InvalidValueError("An Ed25519 public key must be 32 bytes.");
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(raw), raw.size());
  if (!k) throw InvalidValueError("The Ed25519 public key could not be imported.");
  return Ed25519Key(k);
}

std::string Ed25519Key::public_raw() const {
  std::string out(32, '\0');
  size_t len = out.size();
  if (!pkey_ || EVP_PKEY_get_raw_public_key(pkey_.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1)
    throw std::runtime_error("The Ed25519 public key could not be read.");
  out.resize(len);
  return out;
}

// Throws for a default-made key and for one made from public bytes alone.
std::string Ed25519Key::private_raw() const {
  std::string out(32, '\0');
  size_t len = out.size();
  if (!pkey_ || EVP_PKEY_get_raw_private_key(pkey_.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1)
    throw std::runtime_error("The key holds no Ed25519 private key.");
  out.resize(len);
  return out;
}

// Ed25519 does its own hashing, so no digest is named and the whole message goes in one call;
// OpenSSL offers no piecewise update for it.
std::string Ed25519Key::sign(std::string_view message) const {
  MdCtx ctx(EVP_MD_CTX_new());
  std::string sig(64, '\0');
  size_t len = sig.size();
  if (!pkey_ || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytes_of(message),
                     message.size()) != 1)
    throw std::runtime_error("The Ed25519 signature could not be made.");
  sig.resize(len);
  return sig;
}

bool Ed25519Key::verify(std::string_view message, std::string_view signature) const {
  // sodium_init picks the fastest code for this processor; it is safe to
  // call from several threads and only its first call does anything.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium could not be initialised.");
  // libsodium takes no signature length and reads 64 bytes, so the size must be checked before the
  // call.
  if (!pkey_ || signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(bytes_of(signature), bytes_of(message), message.size(), public_.data()) == 0;
}

Json sign(const Json& envelope, const Ed25519Key& priv, const std::string& kid) {
  Json copy = envelope;
  // An old signature must go before signing, as KeyRing::verify removes "sig" before it checks.
  // The kid is set first so that the signature covers it.
  copy.erase("sig");
  copy["kid"] = kid;
  const std::string sig = priv.sign(canonical(copy));
  copy["sig"] = b64u(sig);
  return copy;
}

std::pair<Ed25519Key, std::string> new_keypair() {
  auto key = Ed25519Key::generate();
  // Must come before the return, which moves the key away.
  auto pub = b64u(key.public_raw());
  return {std::move(key), std::move(pub)};
}

// ---- key ring ------------------------------------------------------------

KeyRing::KeyRing(const Json& pinned) {
  // The default null value gives an empty ring.
  if (!pinned.is_object()) return;
  for (auto it = pinned.begin(); it != pinned.end(); ++it) add(it.key(), it.value(), true);
}

bool KeyRing::add(const std::string& kid, const Json& pub_b64u, bool pinned) {
  // Tested first, so a pinned id refuses even its own key given again. An id that is not pinned
  // takes the newest key, and adding it with pinned set fixes it from then on.
  if (pinned_.count(kid)) return false;
  if (!pub_b64u.is_string()) return false;
  Ed25519Key key;
  try {
    // Decoded into a local first, so a refused key leaves the ring as it was.
    key = Ed25519Key::from_public_raw(b64u_dec(pub_b64u.get_ref<const std::string&>()));
  } catch (const InvalidValueError&) {
    return false;
  }
  keys_[kid] = std::move(key);
  if (pinned) pinned_.insert(kid);
  return true;
}

bool KeyRing::verify(const Json& envelope) const {
  if (!envelope.is_object()) return false;
  const auto kid = envelope.find("kid");
  if (kid == envelope.end() || !kid->is_string()) return false;
  const auto key = keys_.find(kid->get_ref<const std::string&>());
  if (key == keys_.end()) return false;
  const auto sig = envelope.find("sig");
  if (sig == envelope.end() || !sig->is_string()) return false;

  // Only "sig" is removed: the kid and members this code does not know stay under the signature,
  // so changing or adding one makes the check fail.
  Json body = envelope;
  body.erase("sig");
  try {
    const std::string raw_sig = b64u_dec(sig->get_ref<const std::string&>());
    return key->second.verify(canonical(body), raw_sig);
  } catch (const InvalidValueError&) {
    return false;
  }
}

// ---- proofs --------------------------------------------------------------

std::string hmac_auth(std::string_view secret, std::string_view method, std::string_view path_q,
                      std::string_view body, std::string_view ts, std::string_view nonce) {
  // Five parts joined by line feeds, with none at the end; both sides must build exactly this
  // text. The body enters as its digest, so line feeds in it cannot shift the later parts.
  std::string msg;
  // Upper-cases ASCII letters only, whatever the locale: "get" becomes "GET".
  for (char c : method) msg += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  msg += '\n';
  msg += path_q;
  msg += '\n';
  msg += sha256_hex(body);
  msg += '\n';
  msg += ts;
  msg += '\n';
  msg += nonce;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty key must still produce a proof; OpenSSL wants a non-null pointer.
  static const unsigned char empty = 0;
  const unsigned char* key = secret.empty() ? &empty : bytes_of(secret);
  if (!HMAC(EVP_sha256(), key, static_cast<int>(secret.size()), bytes_of(msg), msg.size(), mac, &len))
    throw std::runtime_error("The HMAC proof could not be computed.");
  return to_hex(std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
  // HMAC built on the digest directly: OpenSSL 3's one-shot HMAC() looks the
  // algorithm up and builds a MAC context on every call, several times the
  // cost of the hashing itself for the short messages of a signing-key chain.
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  const EVP_MD* md = fetched ? fetched : EVP_sha256();
  // One context for each thread, reused without a lock; every hash starts by initialising it
  // afresh.
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  constexpr size_t BLOCK = 64;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Hashes pad and data as one message. The result is returned as a copy because the next call
  // overwrites digest.
  auto hash = [&](std::string_view pad, std::string_view data) {
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 || EVP_DigestUpdate(ctx.get(), pad.data(), pad.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1)
      throw std::runtime_error("HMAC-SHA256 failed");
    return std::string(reinterpret_cast<const char*>(digest), len);
  };
  // A key of up to 64 bytes is used as it is; one of 65 is first hashed down to 32. Both are then
  // filled with zeros to a whole block.
  std::string k = key.size() > BLOCK ? hash("", key) : std::string(key);
  k.resize(BLOCK, '\0');
  std::string inner_pad(BLOCK, '\0'), outer_pad(BLOCK, '\0');
  for (size_t i = 0; i < BLOCK; ++i) {
    inner_pad[i] = static_cast<char>(k[i] ^ 0x36);
    outer_pad[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  // The outer hash runs over the inner digest, so the inner one must be finished first.
  const std::string inner = hash(inner_pad, message);
  return hash(outer_pad, inner);
}

bool equal_ct(std::string_view a, std::string_view b) {
  // The lengths are compared first because CRYPTO_memcmp reads a.size() bytes from both. Two empty
  // texts are equal.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace executor
