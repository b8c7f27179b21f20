#include "executor/server/setup.h"

#include <optional>

#include "executor/core/cipher.h"
#include "executor/core/signing.h"
#include "executor/core/util.h"

namespace executor {

namespace {

constexpr const char* WRONG_PASSPHRASE = "Wrong passphrase for this file";
constexpr const char* DAMAGED = "The file's sealed keys are damaged";

bool b64_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// A box field as bytes: characters outside the alphabet are skipped (a file
// folded by a mail program still opens); length and padding are checked.
std::string box_bytes(const Json& box, const char* name) {
  const auto it = box.find(name);
  if (it == box.end() || !it->is_string()) throw BackupError(DAMAGED);
  std::string text;
  for (const char c : it->get_ref<const std::string&>())
    if (b64_alphabet(c)) text += c;
  try {
    return b64_std_dec(text);
  } catch (const std::invalid_argument&) {
    throw BackupError(DAMAGED);
  }
}

}  // namespace

std::string _key(std::string_view passphrase, std::string_view salt) {
  return scrypt(passphrase, salt, SETUP_SCRYPT_N, SETUP_SCRYPT_R, SETUP_SCRYPT_P, SETUP_SCRYPT_MAX_MEMORY, 32);
}

Json _seal_with(const Json& obj, std::string_view passphrase, std::string_view salt, std::string_view nonce) {
  const GcmSealed out = aes256_gcm_seal(_key(passphrase, salt), nonce, dumps(obj), SETUP_FORMAT);
  return object_of("kdf", "scrypt-n32768-r8-p1", "cipher", "aes-256-gcm", "salt", b64_std(salt), "nonce",
                   b64_std(nonce), "data", b64_std(out.ciphertext + out.tag));
}

Json seal(const Json& obj, std::string_view passphrase) {
  const std::string salt = random_bytes(SETUP_SALT_BYTES);
  const std::string nonce = random_bytes(SETUP_NONCE_BYTES);
  return _seal_with(obj, passphrase, salt, nonce);
}

Json unseal(const Json& box, std::string_view passphrase) {
  if (!box.is_object()) throw BackupError(DAMAGED);
  const std::string salt = box_bytes(box, "salt");
  const std::string nonce = box_bytes(box, "nonce");
  const std::string data = box_bytes(box, "data");
  // An empty nonce is one the cipher refuses; data shorter than its tag
  // cannot be a sealed text at all.
  if (nonce.empty() || data.size() < GCM_TAG_BYTES) throw BackupError(DAMAGED);
  const std::string_view cipher(data.data(), data.size() - GCM_TAG_BYTES);
  const std::string_view tag(data.data() + cipher.size(), GCM_TAG_BYTES);
  const std::optional<std::string> plain = aes256_gcm_open(_key(passphrase, salt), nonce, cipher, tag, SETUP_FORMAT);
  if (!plain) throw BackupError(WRONG_PASSPHRASE);
  try {
    return loads(*plain);
  } catch (const JsonError&) {
    throw BackupError(DAMAGED);
  }
}

}  // namespace executor
