/*
 * Wraps OpenSSL's EVP interface for authenticated encryption and key derivation. Sealing and
 * opening share one context setup and one step for the associated data, and a flag picks the
 * encrypting or decrypting calls, which must stay the same throughout one context. A text that
 * fails authentication comes back as an absent value, while a library call that fails during
 * setup, sealing or derivation throws. No state outlives a call.
 */
#include "executor/core/cipher.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>
#include <stdexcept>

namespace executor {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Both overloads only reinterpret the caller's memory, so the string must outlive the OpenSSL call
// that uses the pointer.
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Initialises in two stages, because the IV length must be set after the cipher is chosen and
// before the IV itself is handed over.
CipherCtx gcm_context(std::string_view key, std::string_view iv, bool seal) {
  if (key.size() != 32) throw std::invalid_argument("an AES-256 key is 32 bytes");
  if (iv.empty()) throw std::invalid_argument("a GCM IV is at least one byte");
  // The smart pointer frees the context on each throw below.
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  auto init = seal ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  if (!ctx || init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
      init(ctx.get(), nullptr, nullptr, bytes(key), bytes(iv)) != 1)
    throw std::runtime_error("AES-GCM could not be set up");
  return ctx;
}

// Feeds the associated data, which produces no output.
bool add_aad(EVP_CIPHER_CTX* ctx, std::string_view aad, bool seal) {
  if (aad.empty()) return true;
  int len = 0;
  auto update = seal ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  return update(ctx, nullptr, &len, bytes(aad), static_cast<int>(aad.size())) == 1;
}

}  // namespace

GcmSealed aes256_gcm_seal(std::string_view key, std::string_view iv, std::string_view plain, std::string_view aad) {
  CipherCtx ctx = gcm_context(key, iv, true);
  // GCM adds no block padding, so the ciphertext is as long as the plaintext.
  GcmSealed out{std::string(plain.size(), '\0'), std::string(GCM_TAG_BYTES, '\0')};
  int len = 0, tail = 0;
  // The order is fixed: associated data, then text, then the final step, and only after that does
  // the tag exist to be read.
  if (!add_aad(ctx.get(), aad, true) ||
      EVP_EncryptUpdate(ctx.get(), bytes(out.ciphertext), &len, bytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes(out.ciphertext) + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, GCM_TAG_BYTES, out.tag.data()) != 1)
    throw std::runtime_error("AES-GCM sealing failed");
  out.ciphertext.resize(static_cast<std::size_t>(len + tail));
  return out;
}

std::optional<std::string> aes256_gcm_open(std::string_view key, std::string_view iv, std::string_view ciphertext,
                                           std::string_view tag, std::string_view aad) {
  // Checked before gcm_context, which would throw for a wrong key or IV size; here such input is
  // simply a failed opening.
  if (tag.size() != GCM_TAG_BYTES || key.size() != 32 || iv.empty()) return std::nullopt;
  CipherCtx ctx = gcm_context(key, iv, false);
  std::string plain(ciphertext.size(), '\0');
  // The control call takes a non-const pointer, so the tag is copied.
  std::string want(tag);
  int len = 0, tail = 0;
  // DecryptUpdate writes plaintext before anything is verified. The final step compares the tag,
  // so the tag must be set before it, and `plain` may be returned only when that step succeeds.
  if (!add_aad(ctx.get(), aad, false) ||
      EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, bytes(ciphertext), static_cast<int>(ciphertext.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, GCM_TAG_BYTES, want.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &tail) != 1)
    return std::nullopt;
  plain.resize(static_cast<std::size_t>(len + tail));
  return plain;
}

std::string scrypt(std::string_view passphrase, std::string_view salt, std::uint64_t n, std::uint64_t r,
                   std::uint64_t p, std::uint64_t max_memory, std::size_t length) {
  std::string key(length, '\0');
  // OpenSSL refuses an `n` that is not a power of two above 1, and parameters that need more than
  // `max_memory`.
  if (EVP_PBE_scrypt(passphrase.data(), passphrase.size(), bytes(salt), salt.size(), n, r, p, max_memory,
                     bytes(key), key.size()) != 1)
    throw std::runtime_error("the scrypt derivation refused its parameters");
  return key;
}

std::string hkdf_sha256(std::string_view ikm, std::string_view info, std::size_t length) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                   EVP_PKEY_CTX_free);
  std::string key(length, '\0');
  // Goes in as the room available and comes back as the bytes written; the last check below
  // insists on the full length.
  size_t len = key.size();
  // These calls report failure as zero or a negative number, hence <= 0 rather than a plain truth
  // test.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), bytes(ikm), static_cast<int>(ikm.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), bytes(info), static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), bytes(key), &len) <= 0 || len != key.size())
    throw std::runtime_error("HKDF failed");
  return key;
}

}  // namespace executor
