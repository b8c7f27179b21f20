/*
 * Wraps OpenSSL and the core's signing and cipher functions into the text forms broker calls use.
 * Input that comes from outside is handled in two ways: jwt_claims and gcm_open_text turn
 * malformed text into an empty object or an absent value, while the base64 readers and the RSA
 * wrapping throw std::invalid_argument. gcm_seal_text and gcm_open_text are a pair and must agree
 * on the order of their three pieces.
 */
#include "executor/brokers/kit/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "executor/core/signing.h"
#include "executor/core/text.h"

namespace executor::brokers::kit {

std::string b64encode(std::string_view data) { return b64_std(data); }

std::string b64decode(std::string_view text) {
  std::string s;
  s.reserve(text.size() + 3);
  for (char c : text) {
    // Padding is dropped wherever it stands and worked out afresh below, so padded and unpadded
    // text take the same path.
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '=') continue;
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) throw std::invalid_argument("not base64 text");
    s += c;
  }
  // One character beyond a multiple of four carries only 6 bits, less than a byte, so no padding
  // can complete it.
  if (s.size() % 4 == 1) throw std::invalid_argument("not base64 text");
  // "YWI" has three characters and gets one "=". The block decoder then reports 3 bytes, and
  // taking off the pad leaves the 2 bytes of "ab".
  std::size_t pad = (4 - s.size() % 4) % 4;
  s.append(pad, '=');
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) throw std::invalid_argument("not base64 text");
  // EVP_DecodeBlock counts the padding as zero bytes; drop them.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

Json jwt_claims(std::string_view token) {
  auto a = token.find('.');
  if (a == std::string_view::npos) return Json::object();
  auto b = token.find('.', a + 1);
  // A second point is not required: with only one, the payload runs to the end of the token.
  auto part = token.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1);
  try {
    Json j = loads(b64decode(part));
    return j.is_object() ? j : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

std::string aes_cbc_encrypt(std::string_view key, std::string_view iv, std::string_view plain) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                             : key.size() == 24 ? EVP_aes_192_cbc()
                             : key.size() == 32 ? EVP_aes_256_cbc()
                                                : nullptr;
  if (cipher == nullptr || iv.size() != 16)
    throw std::invalid_argument("AES-CBC needs a 16, 24 or 32-byte key and a 16-byte IV");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // PKCS#7 adds 1 to 16 bytes, a whole block when the text already fills its last one: 5 bytes
  // become 16, and 16 become 32. The spare 16 cover the worst case, and the final resize cuts to
  // what was written.
  std::string out(plain.size() + 16, '\0');
  int n = 0, tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The order matters: `||` stops at the first failure, and the final step writes its last block
  // at `o + n`, where the update ended.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + n, &tail) != 1)
    throw std::runtime_error("AES-CBC encryption failed");
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}


std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  return to_hex(hmac_sha256(key, message));
}

std::string b64decode_strict(std::string_view text) { return b64_std_dec(text); }

namespace {

constexpr std::size_t SEAL_IV = 16;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
// Chosen for a string that is not const, so OpenSSL can write into it; const strings and views
// take the read-only overload above.
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

std::string gcm_seal_text(std::string_view key, std::string_view plain) {
  const std::string iv = random_bytes(SEAL_IV);
  GcmSealed s = aes256_gcm_seal(key, iv, plain);
  return b64encode(iv) + "." + b64encode(s.tag) + "." + b64encode(s.ciphertext);
}

std::optional<std::string> gcm_open_text(std::string_view key, std::string_view text) {
  const auto a = text.find('.');
  // Without a first point `b` stays npos; searching from `a + 1` would wrap round to 0.
  const auto b = a == std::string_view::npos ? a : text.find('.', a + 1);
  if (b == std::string_view::npos || text.find('.', b + 1) != std::string_view::npos) return std::nullopt;
  try {
    // The tag is the middle piece of the text but the last argument here. Only
    // std::invalid_argument, as for bad base64, becomes absent; other exceptions pass through.
    return aes256_gcm_open(key, b64decode_strict(text.substr(0, a)), b64decode_strict(text.substr(b + 1)),
                           b64decode_strict(text.substr(a + 1, b - a - 1)));
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

std::string rsa_oaep_sha256_encrypt(std::string_view public_key_b64, std::string_view data) {
  // The tolerant reader is used because a key body may come broken over several lines.
  const std::string der = b64decode(public_key_b64);
  const unsigned char* p = bytes(der);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())),
                                                          EVP_PKEY_free);
  // d2i_PUBKEY moves `p` past what it read, so a `p` short of the end means extra bytes after the
  // key, which are refused.
  if (!key || p != bytes(der) + der.size() || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
    throw std::invalid_argument("not an RSA public key");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  // The first encrypt call, without an output buffer, only asks for the size; the second writes
  // and sets the real length. OAEP with SHA-256 takes 66 bytes of the block, so a 2048-bit key
  // wraps at most 190.
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, bytes(data), data.size()) != 1)
    throw std::invalid_argument("the RSA key cannot wrap this");
  std::string out(len, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), bytes(out), &len, bytes(data), data.size()) != 1)
    throw std::invalid_argument("the RSA key cannot wrap this");
  out.resize(len);
  return b64encode(out);
}

}  // namespace executor::brokers::kit
